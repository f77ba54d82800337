// Resource URLs of iSCSI volumes: "qevfs-iscsi://HOST[/PATH]?name=value&...".
//
// The query names the logical unit: initiator_name, target_name and
// target_address (required, not empty), target_port (1..65535, default 3260),
// lun (0..65535, default 0), timeout_ms, reconnect_window_ms and
// max_receive_data_segment_length (0..4294967295; defaults 30000, 120000 and
// 262144 when absent or empty) and chap_username. Numbers are decimal with an
// optional sign. Values that the service would have to cut or wrap are refused
// rather than passed on. A CHAP secret is refused too: the URL is the mount's
// source and shows in the mount table for every user, so a secret travels only
// in a request file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view QEVFS_ISCSI_URL_SCHEME = "qevfs-iscsi";

// The parts of a URL the module looks at. `query` holds the items that have
// a "=" in their order, names and values percent-decoded.
struct qevfs_url_parts {
    std::string scheme;  // lower case
    std::optional<std::string> host;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
};

// Splits a URL of the form scheme://authority/path?query#fragment. A URL
// without "scheme:" gives nothing; a query with a bad percent escape gives no
// items.
std::optional<qevfs_url_parts> qevfs_url_split(std::string_view url);

// True when `text` starts with a scheme equal to "qevfs-iscsi" in any case.
bool qevfs_is_iscsi_url(std::string_view text);

// Builds the "duduzez" volume configuration of an iSCSI URL. 0, or EINVAL for
// any rejected URL (which rule failed is not said: the query is not logged).
int qevfs_iscsi_url_config(std::string_view url, bool read_only, nlohmann::json *out);
