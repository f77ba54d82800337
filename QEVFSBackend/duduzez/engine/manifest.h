// The manifest: the stored record of the table set (manifest_format.h), one
// engine file (tag 0) named "%s/manifest" in the table directory, whose object
// id is the database's `lsn`.
//
// Every store is one atomic update: after a crash or a failed write at any
// point, the manifest reads back either as it was before the store or as the
// store left it, never as a mix. Stores and loads run under the table set's
// manifest lock (sst.h), taken by the callers there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct buffer;
struct dbio;
struct sst;
struct sst_version;

struct manifest {
    uint32_t lsn;  // object id
    dbio *file;    // open between stores
    char name[272];
    uint32_t id_taken;  // 1 while the id was taken here and nothing is stored yet
    uint64_t seq;       // sequence number in force; 0: nothing enveloped yet
    uint64_t body_offset;
    uint64_t body_length;
    // Bytes from offset 0 the next change must leave alone: an unenveloped
    // manifest, or the header copy and body of a conversion that no header
    // page names yet.
    uint64_t legacy_length;
};

struct manifest_file_entry {
    uint32_t number;
    uint32_t seq;
    std::string smallest;
    std::string largest;
    int32_t allowed_seeks;
};

struct manifest_state {
    uint32_t immutable_log_id;
    uint32_t active_log_id;
    uint32_t file_counter;
    std::vector<manifest_file_entry> levels[7];
};

// Encodes the body for the given ids, counter and version.
void manifest_body_encode(buffer *out, uint32_t immutable_log_id, uint32_t active_log_id,
                          uint32_t file_counter, const sst_version *v);
// Decodes a body. A body that ends inside a level's file list or a key, or
// holds a level's count without its files, is EBADMSG. Levels missing at the
// end are empty.
int manifest_body_decode(const char *data, uint64_t length, manifest_state *out);

// A record for object id `lsn` with its file handle; NULL when memory runs out.
manifest *manifest_new(sst *set, uint32_t lsn);
void manifest_free(manifest *m);
// Opens the object (tag 0) when not open; -ENOENT (-2) when it does not exist.
int manifest_open(manifest *m);
// Reads the body in force into `body` (either form). EBADMSG when the object
// holds neither a valid enveloped manifest nor an unenveloped one.
int manifest_load(manifest *m, buffer *body);
// Stores a new body with one atomic update.
int manifest_store(manifest *m, const buffer *body);
