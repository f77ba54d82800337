// Message dictionaries and their framing: every value type survives a round
// trip, getters refuse other types, and hostile bodies are refused without
// leaking the descriptors that came with them.
#include "ipc/ipc_message.h"
#include "ipc/ipc_frame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <functional>

namespace {

// fcntl(F_GETFD) returns -1 for a number that names no open descriptor, so this tells whether a
// descriptor received or replaced earlier has since been closed.
bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Encodes `body` and decodes it again, passing duplicates of the descriptors
// as the socket would.
int round_trip(const ipc_dict &body, ipc_frame *out, ipc_kind kind = ipc_kind::request,
               uint64_t id = 7) {
    std::vector<uint8_t> wire;
    std::vector<int> fds;
    // A nonzero code from encode is passed straight back and nothing is decoded, so the limit
    // tests see encode's own error.
    if (int rc = ipc_frame_encode(kind, id, body, wire, fds))
        return rc;
    uint32_t length = 0;
    // The first four bytes of the wire are the length prefix; reading them back must give exactly
    // the number of bytes that follow them.
    EXPECT_EQ(ipc_frame_body_length(std::span<const uint8_t, 4>(wire.data(), 4), &length), 0);
    EXPECT_EQ(length, wire.size() - 4);
    std::deque<ipc_fd> received;
    // Each number from encode is duplicated into an owned ipc_fd, as the socket would hand over
    // new descriptors, so decoding works on copies and not on the descriptors `body` still holds.
    for (int fd : fds)
        received.push_back(ipc_fd::duplicate(fd));
    // Decode takes only the body, with the four-byte prefix cut off.
    int rc = ipc_frame_decode(std::span<const uint8_t>(wire).subspan(4), received, out);
    // A successful decode must claim every descriptor that arrived, leaving the deque empty.
    EXPECT_TRUE(received.empty());
    return rc;
}

// Builds one dictionary with every value type and the edge values: a negative int64, UINT64_MAX, a
// uint64 with its top bit set, data with zero bytes inside and at the end, empty data, an array
// that mixes a dictionary and a string, and an empty key.
ipc_dict sample_message(int fd) {
    ipc_dict attrs;
    attrs.set_int64("mode", 0755);
    attrs.set_uint64("size", UINT64_MAX);
    ipc_array targets;
    ipc_dict target;
    target.set_string("target_name", "iqn.2026-01.local:disk");
    targets.append_dict(std::move(target));
    targets.append_string("second");
    ipc_dict m;
    m.set_string("method", "write_file");
    m.set_int64("offset", -5);
    m.set_uint64("file_handle", 0x8000000000000001ull);
    m.set_bool("format", true);
    // The zero bytes check that data keeps its full length, unlike strings, which end at a NUL.
    const uint8_t bytes[] = {0, 1, 2, 0xff, 0};
    m.set_data("data", bytes);
    m.set_data("empty", ipc_bytes{});
    // set_fd_dup returns 0 on success and stores its own copy, so the caller still owns `fd`.
    EXPECT_EQ(m.set_fd_dup("image_fd", fd), 0);
    m.set_array("targets", std::move(targets));
    m.set_dict("attrs", std::move(attrs));
    // An empty key must be accepted and must survive the round trip like any other key.
    m.set_string("", "empty key");
    return m;
}

TEST(IpcMessage, EveryValueTypeSurvivesTheFrame) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ipc_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    ipc_dict m = sample_message(write_end.get());

    ipc_frame f;
    // A reply kind and an id other than the defaults prove that both header fields are carried,
    // not filled in by decode.
    ASSERT_EQ(round_trip(m, &f, ipc_kind::reply, 99), 0);
    EXPECT_EQ(f.kind, ipc_kind::reply);
    EXPECT_EQ(f.id, 99u);
    const ipc_dict &d = f.body;
    // Keys are compared by index, so decode must keep the order in which they were inserted, not
    // only the set of keys.
    ASSERT_EQ(d.entry_count(), m.entry_count());
    for (size_t i = 0; i < m.entry_count(); i++)
        EXPECT_EQ(d.key_at(i), m.key_at(i));
    ASSERT_NE(d.get_string("method"), nullptr);
    EXPECT_EQ(*d.get_string("method"), "write_file");
    EXPECT_EQ(d.get_int64("offset"), -5);
    EXPECT_EQ(d.get_uint64("file_handle"), 0x8000000000000001ull);
    EXPECT_TRUE(d.get_bool("format"));
    ASSERT_NE(d.get_data("data"), nullptr);
    EXPECT_EQ(*d.get_data("data"), (ipc_bytes{0, 1, 2, 0xff, 0}));
    ASSERT_NE(d.get_data("empty"), nullptr);
    EXPECT_TRUE(d.get_data("empty")->empty());
    EXPECT_EQ(d.get_string_or("", "?"), "empty key");

    const ipc_array *targets = d.get_array("targets");
    ASSERT_NE(targets, nullptr);
    ASSERT_EQ(targets->size(), 2u);
    ASSERT_NE(targets->get_dict(0), nullptr);
    EXPECT_EQ(targets->get_dict(0)->get_string_or("target_name", ""), "iqn.2026-01.local:disk");
    // Array getters are type-strict too: element 1 is a string, so asking for a dictionary gives
    // nullptr.
    EXPECT_EQ(targets->get_dict(1), nullptr);
    ASSERT_NE(targets->get_string(1), nullptr);
    EXPECT_EQ(*targets->get_string(1), "second");
    const ipc_dict *attrs = d.get_dict("attrs");
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(attrs->get_int64("mode"), 0755);
    EXPECT_EQ(attrs->get_uint64("size"), UINT64_MAX);

    // The descriptor that arrived is a working copy of the pipe's write end.
    ipc_frame copy;
    // A decoded message, including its received descriptor, must encode again; round_trip
    // duplicates the descriptor once more.
    ASSERT_EQ(round_trip(d, &copy), 0);  // a decoded message encodes again
    // take_fd moves ownership out of the dictionary and removes the key, so `got` alone holds this
    // copy.
    ipc_fd got = f.body.take_fd("image_fd");
    ASSERT_TRUE(got);
    EXPECT_FALSE(f.body.contains("image_fd"));
    // A byte written through the received copy and read from the original read end proves it is
    // the same pipe.
    ASSERT_EQ(write(got.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(read_end.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(IpcMessage, GettersAreTypeStrict) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ipc_fd a(pipe_fds[0]), b(pipe_fds[1]);
    // Here the stored descriptor is the pipe's read end, held by `a`.
    ipc_dict m = sample_message(a.get());
    m.set_int64("i", 1);
    m.set_uint64("u", 1);
    // Every key read through every getter: only the getter of its own type sees it.
    const char *keys[] = {"method", "i", "u", "format", "data", "image_fd", "targets", "attrs"};
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        // find is not checked for null because every key in the list was set by sample_message or
        // just above.
        ipc_type t = m.find(key)->type();
        EXPECT_EQ(m.get_string(key) != nullptr, t == ipc_type::string);
        // The number getters answer 0 for a missing or wrongly typed key, so this check depends on
        // "i" and "u" holding 1; get_bool likewise answers false, and "format" holds true.
        EXPECT_EQ(m.get_int64(key) != 0, t == ipc_type::int64);
        EXPECT_EQ(m.get_uint64(key) != 0, t == ipc_type::uint64);
        EXPECT_EQ(m.get_bool(key), t == ipc_type::boolean);
        EXPECT_EQ(m.get_data(key) != nullptr, t == ipc_type::data);
        EXPECT_EQ(m.get_fd(key) >= 0, t == ipc_type::fd);
        EXPECT_EQ(m.get_array(key) != nullptr, t == ipc_type::array);
        EXPECT_EQ(m.get_dict(key) != nullptr, t == ipc_type::dictionary);
    }
    // On a key that holds no descriptor, dup_fd and take_fd give an empty ipc_fd, and take_fd
    // leaves the entry in place.
    EXPECT_FALSE(m.dup_fd("method"));
    EXPECT_FALSE(m.take_fd("method"));
    EXPECT_TRUE(m.contains("method"));
    EXPECT_EQ(m.get_string("missing"), nullptr);
    EXPECT_EQ(m.get_fd("missing"), -1);

    // Setting a key again replaces the value and its type, in place.
    m.set_uint64("i", 5);
    // After set_uint64 on "i" the key holds an unsigned value, so the int64 getter now sees a
    // wrong type and answers 0.
    EXPECT_EQ(m.get_int64("i"), 0);
    EXPECT_EQ(m.get_uint64("i"), 5u);
    // A replaced descriptor is closed.
    int held = m.get_fd("image_fd");
    m.set_string("image_fd", "7");
    EXPECT_FALSE(fd_open(held));
    EXPECT_EQ(m.get_fd("image_fd"), -1);
    // C-string rules: a NUL ends keys and strings.
    m.set_string(std::string_view("cut\0tail", 8), std::string_view("ab\0cd", 5));
    EXPECT_EQ(m.get_string_or("cut", ""), "ab");
}

TEST(IpcMessage, LimitsOnEncode) {
    std::vector<uint8_t> wire;
    std::vector<int> fds;
    // A 1 MiB write and its keys fit in one frame.
    ipc_dict write;
    write.set_string("method", "write_file");
    write.set_uint64("file_handle", 3);
    write.set_int64("offset", 0);
    // A 1 MiB (1,048,576-byte) payload with the usual keys must stay under the body limit.
    write.set_data("data", ipc_bytes(1u << 20, 0xab));
    ASSERT_EQ(ipc_frame_encode(ipc_kind::request, 1, write, wire, fds), 0);
    ipc_frame f;
    ASSERT_EQ(round_trip(write, &f), 0);
    EXPECT_EQ(f.body.get_data("data")->size(), 1u << 20);

    ipc_dict big;
    // The data alone is IPC_FRAME_MAX_BODY bytes, so with the header and key added the body is
    // over the bound.
    big.set_data("data", ipc_bytes(IPC_FRAME_MAX_BODY, 0));
    size_t before = wire.size();
    EXPECT_EQ(ipc_frame_encode(ipc_kind::request, 1, big, wire, fds), EMSGSIZE);
    // A failed encode must leave `wire` at the size it had after the earlier successful encode.
    EXPECT_EQ(wire.size(), before);

    ipc_dict deep;
    // Each pass wraps the previous dictionary under key "d"; the first pass wraps an empty one.
    // The result has IPC_FRAME_MAX_DEPTH + 1 levels, one more than allowed. With a depth limit of
    // 2 it would be {"d":{"d":{}}}, three levels.
    for (unsigned i = 0; i < IPC_FRAME_MAX_DEPTH; i++) {
        ipc_dict outer;
        outer.set_dict("d", std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_EQ(ipc_frame_encode(ipc_kind::request, 1, deep, wire, fds), E2BIG);
    EXPECT_EQ(wire.size(), before);

    ipc_dict wide;
    // The loop runs from 0 through IPC_FRAME_MAX_DICT_ENTRIES inclusive, giving one distinct key
    // more than the limit.
    for (uint32_t i = 0; i <= IPC_FRAME_MAX_DICT_ENTRIES; i++)
        wide.set_bool(std::to_string(i), true);
    EXPECT_EQ(ipc_frame_encode(ipc_kind::request, 1, wide, wire, fds), E2BIG);
}

// Raw body builder for hostile inputs.
struct body_writer {
    // Raw bytes in host order; put copies the value's bytes with memcpy, so no alignment is
    // needed.
    std::vector<uint8_t> b;
    template <typename T>
    body_writer &put(T v) {
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof v);
        b.insert(b.end(), raw, raw + sizeof v);
        return *this;
    }
    body_writer &text(std::string_view s) {
        // Strings and keys are written as a four-byte length followed by their bytes, with no
        // terminator.
        put<uint32_t>(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    body_writer &header(uint16_t fd_count = 0, uint8_t kind = 1, uint8_t version = 1) {
        // Version, kind and descriptor count come first, then a fixed 64-bit id of 1; the defaults
        // give version 1 and kind 1 with no descriptors.
        return put<uint8_t>(version).put<uint8_t>(kind).put<uint16_t>(fd_count).put<uint64_t>(1);
    }
};

// A body whose last byte is the last one before an unmapped page, so that
// reading a single byte past it ends the process in any build.
class guarded_body {
  public:
    explicit guarded_body(const std::vector<uint8_t> &bytes) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one guard page. With 4096-byte pages and 10
        // bytes, span_ is 8192, the second page becomes PROT_NONE, and the bytes sit at offsets
        // 4086 to 4095.
        span_ = (bytes.size() + page_ - 1) / page_ * page_ + page_;
        void *map =
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // If mmap fails, base_ stays null, so ok() reports false and the destructor unmaps
        // nothing.
        if (map == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t *>(map);
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
        start_ = base_ + span_ - page_ - bytes.size();
        std::memcpy(start_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    // Unmaps the whole span, guard page included.
    ~guarded_body() {
        if (base_)
            munmap(base_, span_);
    }
    bool ok() const { return base_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {start_, size_}; }

  private:
    size_t page_ = 0, span_ = 0, size_ = 0;
    uint8_t *base_ = nullptr, *start_ = nullptr;
};

TEST(IpcMessage, LengthsPastTheEndOfTheBodyAreNeverRead) {
    auto dict_tag = static_cast<uint8_t>(ipc_type::dictionary);
    auto str_tag = static_cast<uint8_t>(ipc_type::string);
    auto data_tag = static_cast<uint8_t>(ipc_type::data);
    struct past_case {
        const char *name;
        std::function<void(body_writer &, uint32_t)> build;
    };
    // Each case ends right after a length field that claims n bytes more than follow: a key
    // length, a string length, a data length, and a data length of n + 3 with only 3 bytes behind
    // it.
    const past_case cases[] = {
        {"key",
         [&](body_writer &w, uint32_t n) { w.header().put(dict_tag).put<uint32_t>(1).put(n); }},
        {"string",
         [&](body_writer &w, uint32_t n) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(str_tag).put(n);
         }},
        {"data",
         [&](body_writer &w, uint32_t n) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(data_tag).put(n);
         }},
        {"data with some bytes",
         [&](body_writer &w, uint32_t n) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(data_tag).put(n + 3);
             w.put<uint8_t>(1).put<uint8_t>(2).put<uint8_t>(3);
         }},
    };
    for (const past_case &c : cases) {
        // The claims run from one byte to 0xfffffff0, close to the uint32 maximum, so position
        // plus claim must be compared without wrapping.
        for (const uint32_t past : {1u, 4096u, IPC_FRAME_MAX_BODY, 0xfffffff0u}) {
            SCOPED_TRACE(std::string(c.name) + " claiming " + std::to_string(past) + " more");
            body_writer w;
            c.build(w, past);
            // The body ends against the guard page, so any read past it faults instead of passing
            // unnoticed; decode must refuse every case with EBADMSG.
            guarded_body body(w.b);
            ASSERT_TRUE(body.ok());
            std::deque<ipc_fd> fds;
            ipc_frame f;
            EXPECT_EQ(ipc_frame_decode(body.bytes(), fds, &f), EBADMSG);
        }
    }
}

TEST(IpcMessage, MalformedBodiesAreRefusedAndCloseTheirDescriptors) {
    auto dict_tag = static_cast<uint8_t>(ipc_type::dictionary);
    auto fd_tag = static_cast<uint8_t>(ipc_type::fd);
    auto str_tag = static_cast<uint8_t>(ipc_type::string);
    auto bool_tag = static_cast<uint8_t>(ipc_type::boolean);
    struct bad_case {
        const char *name;
        uint16_t fds_sent;
        std::function<void(body_writer &)> build;
    };
    const bad_case cases[] = {
        {"bad version", 0,
         [&](body_writer &w) { w.header(0, 1, 2).put(dict_tag).put<uint32_t>(0); }},
        {"bad kind", 0, [&](body_writer &w) { w.header(0, 4).put(dict_tag).put<uint32_t>(0); }},
        {"top not a dictionary", 0, [&](body_writer &w) { w.header().put(str_tag).text("x"); }},
        {"unknown tag", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put<uint8_t>(9);
         }},
        {"bool 2", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(bool_tag).put<uint8_t>(2);
         }},
        {"NUL in key", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1).text(std::string_view("a\0b", 3));
             w.put(bool_tag).put<uint8_t>(1);
         }},
        {"NUL in string", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(str_tag);
             w.text(std::string_view("a\0", 2));
         }},
        {"duplicate key", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(2);
             w.text("k").put(bool_tag).put<uint8_t>(1).text("k").put(bool_tag).put<uint8_t>(0);
         }},
        {"length past the end", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1).text("k").put(str_tag).put<uint32_t>(1000);
         }},
        {"count past the end", 0,
         [&](body_writer &w) { w.header().put(dict_tag).put<uint32_t>(0xffffffff); }},
        {"too many entries", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(IPC_FRAME_MAX_DICT_ENTRIES + 1);
             for (uint32_t i = 0; i <= IPC_FRAME_MAX_DICT_ENTRIES; i++)
                 w.text(std::to_string(i)).put(bool_tag).put<uint8_t>(1);
         }},
        {"trailing byte", 1,
         [&](body_writer &w) {
             // A complete, valid dictionary with one descriptor, followed by a single extra byte.
             w.header(1).put(dict_tag).put<uint32_t>(1).text("f").put(fd_tag).put<uint32_t>(0);
             w.put<uint8_t>(0);
         }},
        {"too deep", 0,
         [&](body_writer &w) {
             w.header().put(dict_tag).put<uint32_t>(1);
             // Nests IPC_FRAME_MAX_DEPTH dictionaries inside the top one, one level past the limit
             // that encode also enforces.
             for (unsigned i = 0; i < IPC_FRAME_MAX_DEPTH; i++)
                 w.text("d").put(dict_tag).put<uint32_t>(1);
             w.text("k").put(bool_tag).put<uint8_t>(1);
         }},
        {"descriptor not sent", 0,
         [&](body_writer &w) {
             // The header announces one descriptor and the body uses index 0, but none arrived
             // with the frame.
             w.header(1).put(dict_tag).put<uint32_t>(1).text("f").put(fd_tag).put<uint32_t>(0);
         }},
        {"descriptor announced but unused", 2,
         [&](body_writer &w) {
             // Two descriptors are announced and sent, but the body uses only index 0.
             w.header(2).put(dict_tag).put<uint32_t>(1).text("f").put(fd_tag).put<uint32_t>(0);
         }},
        {"descriptor out of order", 2,
         [&](body_writer &w) {
             // Indexes must appear in order; here 1 comes before 0.
             w.header(2).put(dict_tag).put<uint32_t>(2).text("a").put(fd_tag).put<uint32_t>(1);
             w.text("b").put(fd_tag).put<uint32_t>(0);
         }},
        {"descriptor used twice", 2,
         [&](body_writer &w) {
             w.header(2).put(dict_tag).put<uint32_t>(2).text("a").put(fd_tag).put<uint32_t>(0);
             w.text("b").put(fd_tag).put<uint32_t>(0);
         }},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        body_writer w;
        c.build(w);
        std::deque<ipc_fd> fds;
        std::vector<int> numbers;
        // Descriptors opened on /dev/null play the part of ones that arrived with the frame; their
        // numbers are kept so their closing can be checked after the deque is emptied.
        for (unsigned i = 0; i < c.fds_sent; i++) {
            fds.push_back(ipc_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
            numbers.push_back(fds.back().get());
        }
        ipc_frame f;
        // A value set beforehand checks that a refused decode leaves *out untouched.
        f.body.set_string("untouched", "yes");
        EXPECT_EQ(ipc_frame_decode(w.b, fds, &f), EBADMSG);
        EXPECT_EQ(f.body.get_string_or("untouched", ""), "yes");
        // Every refusal must take all received descriptors out of the deque and close them.
        EXPECT_TRUE(fds.empty());
        for (int fd : numbers)
            EXPECT_FALSE(fd_open(fd));
    }

    // Every cut of a valid body is refused.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ipc_fd a(pipe_fds[0]), b(pipe_fds[1]);
    std::vector<uint8_t> wire;
    std::vector<int> numbers;
    ASSERT_EQ(ipc_frame_encode(ipc_kind::request, 1, sample_message(a.get()), wire, numbers), 0);
    std::span<const uint8_t> body = std::span<const uint8_t>(wire).subspan(4);
    // Every prefix shorter than the whole body, from empty up to one byte short, is tried with the
    // one descriptor the sample carries, and each must be refused.
    for (size_t cut = 0; cut < body.size(); cut++) {
        std::deque<ipc_fd> fds;
        fds.push_back(ipc_fd::duplicate(a.get()));
        ipc_frame f;
        ASSERT_EQ(ipc_frame_decode(body.first(cut), fds, &f), EBADMSG) << "cut at " << cut;
    }

    uint32_t length = 0;
    // A length prefix one below the header's size cannot hold even a header.
    const uint8_t tiny[4] = {IPC_FRAME_HEADER_BYTES - 1, 0, 0, 0};
    EXPECT_EQ(ipc_frame_body_length(tiny, &length), EMSGSIZE);
    // One past the largest body allowed, written in host byte order as body_writer writes its
    // fields.
    uint32_t huge_value = IPC_FRAME_MAX_BODY + 1;
    uint8_t huge[4];
    std::memcpy(huge, &huge_value, 4);
    EXPECT_EQ(ipc_frame_body_length(huge, &length), EMSGSIZE);
}

}  // namespace
