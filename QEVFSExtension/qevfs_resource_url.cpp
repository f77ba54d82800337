/*
 * Splits generic URLs into scheme, host, path and query items, and turns a qevfs-iscsi URL into
 * the JSON configuration that loadResource passes to the duduzez plugin. qevfs_url_split lowers
 * the scheme and drops any fragment. It takes the host from an authority after "//", skipping user
 * info and any port but keeping IPv6 brackets, and percent-decodes the host and each query item.
 * qevfs_iscsi_url_config then requires three name and address items, refuses a CHAP secret, and
 * range-checks the numeric items through _bounded and _decimal, filling in defaults where they are
 * absent.
 */
#include "qevfs_resource_url.h"

#include <cerrno>
#include <cstdint>
#include <map>

namespace {

std::string _lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The value of one hex digit, or -1 for any other character.
int _hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each "%" needs two hex digits after it, or the whole text is rejected: "a%2Fb" gives "a/b",
// while "50%" or "%zz" give nullopt. "+" stays as it is.
std::optional<std::string> _percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = _hex(text[i + 1]), lo = _hex(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // A decoded byte may take any value, NUL included.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

// An optional sign and one or more ASCII digits whose value fits int64.
std::optional<int64_t> _decimal(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    // Example: "-9223372036854775808" has magnitude INT64_MAX + 1 and yields INT64_MIN; the same
    // digits without a sign are rejected.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty text or a lone sign has no digits and fails.
    if (i == text.size()) {
        return std::nullopt;
    }
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before multiplying, so the uint64 accumulator never wraps; a value past its
        // range fails.
        if (magnitude > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) {
            return std::nullopt;
        }
        // INT64_MIN is handled apart because its magnitude has no positive int64 form to negate.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                 : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(magnitude);
}

// A required-format number with a default: absent or empty gives the
// default; anything else must be a decimal in [low, high].
std::optional<int64_t> _bounded(const std::map<std::string, std::string> &items,
                                const std::string &name, int64_t fallback, int64_t low,
                                int64_t high, bool empty_is_default) {
    auto it = items.find(name);
    // empty_is_default decides whether "name=" means the default or fails, since _decimal rejects
    // an empty text.
    if (it == items.end() || (empty_is_default && it->second.empty())) {
        return fallback;
    }
    auto value = _decimal(it->second);
    if (!value || *value < low || *value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<qevfs_url_parts> qevfs_url_split(std::string_view url) {
    size_t colon = url.find(':');
    // No colon, or a colon first, means no scheme.
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        // The scheme must begin with a letter; digits, '+', '-' and '.' may follow after the first
        // character.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return std::nullopt;
        }
    }
    qevfs_url_parts parts;
    parts.scheme = _lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut first and the query second, so a '?' after '#' is ignored.
    size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    std::string_view query;
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Only an authority after "//" yields a host. "qevfs-iscsi:x" has no host, and its whole rest
    // is the path.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // rfind takes the last '@', so user info that itself contains '@' is skipped whole.
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        // A bracketed IPv6 host keeps its brackets and drops what follows ']'; an unclosed bracket
        // keeps the whole authority. Otherwise the host ends at the first ':', so "host:99" gives
        // "host".
        if (!host.empty() && host.front() == '[') {
            size_t close = host.find(']');
            host = close == std::string_view::npos ? host : host.substr(0, close + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        // An empty host leaves parts.host unset. A bad escape in the host fails the whole parse.
        if (!host.empty()) {
            auto decoded = _percent_decode(host);
            if (!decoded) {
                return std::nullopt;
            }
            parts.host = *decoded;
        }
    }
    parts.path = std::string(rest);
    std::vector<std::pair<std::string, std::string>> items;
    bool valid = true;
    // Items split on '&' and then at the first '=', so "a=b=c" gives name "a" and value "b=c".
    while (!query.empty() && valid) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            continue;  // an item without a value is ignored
        }
        auto name = _percent_decode(item.substr(0, eq));
        auto value = _percent_decode(item.substr(eq + 1));
        // A bad escape in any item stops the item loop and leaves parts.query empty; the scheme,
        // host and path are still returned.
        if (!name || !value) {
            valid = false;
            break;
        }
        items.emplace_back(std::move(*name), std::move(*value));
    }
    if (valid) {
        parts.query = std::move(items);
    }
    return parts;
}

// Checks only the text before the first colon, ignoring case; the rest is not validated.
bool qevfs_is_iscsi_url(std::string_view text) {
    size_t colon = text.find(':');
    return colon != std::string_view::npos &&
           _lower(text.substr(0, colon)) == QEVFS_ISCSI_URL_SCHEME;
}

int qevfs_iscsi_url_config(std::string_view url, bool read_only, nlohmann::json *out) {
    auto parts = qevfs_url_split(url);
    // The host must be present, though the config takes its address from the target_address item.
    if (!parts || parts->scheme != QEVFS_ISCSI_URL_SCHEME || !parts->host) {
        return EINVAL;
    }
    std::map<std::string, std::string> items;
    for (auto &[name, value] : parts->query) {
        items[name] = value;  // the last item of a name wins
    }
    // These three must be present and non-empty, after duplicates have collapsed to their last
    // value.
    for (const char *name : {"initiator_name", "target_name", "target_address"}) {
        auto it = items.find(name);
        if (it == items.end() || it->second.empty()) {
            return EINVAL;
        }
    }
    // A chap_secret item is refused even when empty; only chap_username is carried into the
    // config.
    if (items.count("chap_secret")) {
        return EINVAL;
    }
    // Port and LUN fail on an empty value, while the three later items take their default.
    // Example: "timeout_ms=" gives 30000, and "lun=70000" gives EINVAL.
    auto port = _bounded(items, "target_port", 3260, 1, 65535, false);
    auto lun = _bounded(items, "lun", 0, 0, 65535, false);
    auto timeout = _bounded(items, "timeout_ms", 30000, 0, UINT32_MAX, true);
    auto window = _bounded(items, "reconnect_window_ms", 120000, 0, UINT32_MAX, true);
    auto segment = _bounded(items, "max_receive_data_segment_length", 262144, 0, UINT32_MAX, true);
    if (!port || !lun || !timeout || !window || !segment) {
        return EINVAL;
    }
    nlohmann::json config = nlohmann::json::object();
    config["block_type"] = "iscsi";
    config["initiator_name"] = items["initiator_name"];
    config["target_name"] = items["target_name"];
    config["target_address"] = items["target_address"];
    config["target_port"] = *port;
    config["lun"] = *lun;
    config["read_only"] = read_only;
    config["timeout_ms"] = *timeout;
    config["reconnect_window_ms"] = *window;
    config["max_receive_data_segment_length"] = *segment;
    // An empty chap_username is left out of the config.
    auto user = items.find("chap_username");
    if (user != items.end() && !user->second.empty()) {
        config["chap_username"] = user->second;
    }
    *out = std::move(config);
    return 0;
}
