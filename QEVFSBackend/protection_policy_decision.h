// Decisions over the protection-policy document (protection_policy.h).
//
// The per-file decision answers, for a file path inside a volume, the volume's
// configuration text (which names the requester) and the service's user id,
// with an action and a protection class. The requester-level decision answers
// with an action over the document's application and user rules.
//
// The document is read in place without building a tree: a key is found by a
// byte search for its quoted name (the first occurrence in the searched range,
// wherever it stands), its value read after the next colon. These reading
// rules are how every key of the document is understood, so they are part of
// its format. The requester ("requesting_bundle_id", "requesting_team_id") is
// read from the configuration text as JSON: keys of its top-level object only.
//
// Nothing is cached and no lock is taken: every loading form reads the whole
// document afresh, into a buffer on the heap (the calls come from mount-loop
// tasks whose stacks are small). Account names come from getpwuid_r, so
// decisions of several volumes run at once.
#pragma once

#include <cstdint>

enum qevfs_protection_action : uint32_t {
    QEVFS_PROTECTION_BYPASS = 0,
    QEVFS_PROTECTION_ENCRYPT = 1,
    QEVFS_PROTECTION_DENY = 2,
};

struct qevfs_protection_decision {
    uint32_t action;  // qevfs_protection_action
    // 0 for a file that is not protected, otherwise the non-zero class its
    // clusters are encrypted under; non-zero exactly when action is encrypt.
    uint32_t protection_class;
};

// The class of files that "default_file_action" encrypts.
inline constexpr uint32_t QEVFS_PROTECTION_DEFAULT_CLASS = 0x51455646;

// Loads the document (qevfs_protection_policy_load); its error unchanged, else
// the result of qevfs_protection_policy_resolve_file_json.
int qevfs_protection_policy_resolve_file(const char *path, const char *config, uint32_t uid,
                                         qevfs_protection_decision *decision);
// 0 or EINVAL (a NULL document, path or decision, a path not beginning with
// "/", a document or configuration nested deeper than QEVFS_JSON_MAX_DEPTH).
// A malformed document otherwise never fails: unreadable values count as
// absent.
int qevfs_protection_policy_resolve_file_json(const char *document, const char *path,
                                              const char *config, uint32_t uid,
                                              qevfs_protection_decision *decision);

int qevfs_protection_policy_resolve(const char *config, uint32_t uid, uint32_t *action);
// 0 or EINVAL (a NULL document or action, a document or configuration nested
// deeper than QEVFS_JSON_MAX_DEPTH).
int qevfs_protection_policy_resolve_json(const char *document, const char *config, uint32_t uid,
                                         uint32_t *action);
