/*
 * Implements the owned descriptor, the typed value and the two containers of a message. An
 * ipc_value holds one std::variant whose alternative index maps onto ipc_type through the table in
 * type(); arrays and dictionaries are boxed in unique_ptr so the variant can name those types
 * before they are complete. ipc_dict keeps its entries in a vector searched linearly, and every
 * typed setter funnels through set, which cuts the key at a NUL and replaces an existing entry in
 * place, so keys stay unique and keep their first insertion position. Getters pair find with a
 * type-strict as_ accessor, so a missing key and a mistyped value give the same empty result.
 */
#include "ipc/ipc_message.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

// Keeps the text before the first NUL: "ab\0cd" gives "ab", text without a NUL comes back whole.
// Used for both strings and keys so neither ever carries a NUL.
std::string_view _cut_at_nul(std::string_view text) {
    size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

// ---- ipc_fd ----

ipc_fd &ipc_fd::operator=(ipc_fd &&other) noexcept {
    // Takes the other's descriptor and, through reset, closes the one held before.
    if (this != &other)
        reset(other.release());
    return *this;
}

void ipc_fd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    // Resetting to the number already held must not close it, and closing an empty (-1) slot is
    // skipped.
    if (old >= 0 && old != fd) {
        // errno is preserved because reset runs from destructors, which may fire between a failing
        // call and the caller reading its errno.
        int saved = errno;
        ::close(old);
        errno = saved;
    }
}

// A negative number fails with EBADF without calling fcntl; otherwise fcntl returns the lowest
// free number marked close-on-exec, or -1 with its own errno, which yields an empty ipc_fd.
ipc_fd ipc_fd::duplicate(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return ipc_fd();
    }
    return ipc_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// ---- ipc_value ----

ipc_value::ipc_value(storage &&value) : value_(std::move(value)) {}
// Defaulted here rather than in the header because destroying the unique_ptr alternatives needs
// ipc_array and ipc_dict complete.
ipc_value::ipc_value(ipc_value &&) noexcept = default;
ipc_value &ipc_value::operator=(ipc_value &&) noexcept = default;
ipc_value::~ipc_value() = default;

ipc_value ipc_value::make_string(std::string_view value) {
    // Alternatives are chosen by index, not by type, so int64, uint64 and bool never collide
    // through conversion; each index must match the order of storage and the table in type().
    return ipc_value(storage(std::in_place_index<0>, std::string(_cut_at_nul(value))));
}
ipc_value ipc_value::make_int64(int64_t value) {
    return ipc_value(storage(std::in_place_index<1>, value));
}
ipc_value ipc_value::make_uint64(uint64_t value) {
    return ipc_value(storage(std::in_place_index<2>, value));
}
ipc_value ipc_value::make_bool(bool value) {
    return ipc_value(storage(std::in_place_index<3>, value));
}
ipc_value ipc_value::make_data(std::span<const uint8_t> value) {
    return ipc_value(storage(std::in_place_index<4>, ipc_bytes(value.begin(), value.end())));
}
ipc_value ipc_value::make_data(ipc_bytes &&value) {
    return ipc_value(storage(std::in_place_index<4>, std::move(value)));
}
ipc_value ipc_value::make_fd(ipc_fd &&value) {
    return ipc_value(storage(std::in_place_index<5>, std::move(value)));
}
ipc_value ipc_value::make_array(ipc_array &&value) {
    return ipc_value(
        storage(std::in_place_index<6>, std::make_unique<ipc_array>(std::move(value))));
}
ipc_value ipc_value::make_dict(ipc_dict &&value) {
    return ipc_value(storage(std::in_place_index<7>, std::make_unique<ipc_dict>(std::move(value))));
}

ipc_type ipc_value::type() const {
    // Indexed by value_.index(): slot 0 is string through slot 7 dictionary, so this table,
    // storage and every get_if<N> must keep the same order.
    static constexpr ipc_type types[] = {ipc_type::string,  ipc_type::int64,     ipc_type::uint64,
                                         ipc_type::boolean, ipc_type::data,      ipc_type::fd,
                                         ipc_type::array,   ipc_type::dictionary};
    return types[value_.index()];
}

const std::string *ipc_value::as_string() const {
    return std::get_if<0>(&value_);
}
int64_t ipc_value::as_int64() const {
    // A uint64 stored under the key reads as 0 here, never reinterpreted.
    const int64_t *v = std::get_if<1>(&value_);
    return v ? *v : 0;
}
uint64_t ipc_value::as_uint64() const {
    const uint64_t *v = std::get_if<2>(&value_);
    return v ? *v : 0;
}
bool ipc_value::as_bool() const {
    const bool *v = std::get_if<3>(&value_);
    return v ? *v : false;
}
const ipc_bytes *ipc_value::as_data() const {
    return std::get_if<4>(&value_);
}
int ipc_value::as_fd() const {
    const ipc_fd *v = std::get_if<5>(&value_);
    return v ? v->get() : -1;
}
// Non-const access to the owning ipc_fd, which lets take_fd move the descriptor out.
ipc_fd *ipc_value::as_fd_owner() {
    return std::get_if<5>(&value_);
}
const ipc_array *ipc_value::as_array() const {
    const auto *v = std::get_if<6>(&value_);
    return v ? v->get() : nullptr;
}
ipc_array *ipc_value::as_array() {
    auto *v = std::get_if<6>(&value_);
    return v ? v->get() : nullptr;
}
const ipc_dict *ipc_value::as_dict() const {
    const auto *v = std::get_if<7>(&value_);
    return v ? v->get() : nullptr;
}
ipc_dict *ipc_value::as_dict() {
    auto *v = std::get_if<7>(&value_);
    return v ? v->get() : nullptr;
}

// ---- ipc_array ----

void ipc_array::append_dict(ipc_dict &&value) {
    append(ipc_value::make_dict(std::move(value)));
}

const std::string *ipc_array::get_string(size_t index) const {
    // Out of range and wrong type both give nullptr.
    return index < items_.size() ? items_[index].as_string() : nullptr;
}

const ipc_dict *ipc_array::get_dict(size_t index) const {
    return index < items_.size() ? items_[index].as_dict() : nullptr;
}

// ---- ipc_dict ----

ipc_dict::ipc_dict() = default;
ipc_dict::ipc_dict(ipc_dict &&) noexcept = default;
ipc_dict &ipc_dict::operator=(ipc_dict &&) noexcept = default;
ipc_dict::~ipc_dict() = default;

// Example: setting "a", "b", then "a" again leaves the order a, b with a's new value; each set
// costs a linear scan of the entries.
void ipc_dict::set(std::string_view key, ipc_value &&value) {
    key = _cut_at_nul(key);
    if (ipc_value *existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(entry{std::string(key), std::move(value)});
}

void ipc_dict::set_string(std::string_view key, std::string_view value) {
    set(key, ipc_value::make_string(value));
}
void ipc_dict::set_int64(std::string_view key, int64_t value) {
    set(key, ipc_value::make_int64(value));
}
void ipc_dict::set_uint64(std::string_view key, uint64_t value) {
    set(key, ipc_value::make_uint64(value));
}
void ipc_dict::set_bool(std::string_view key, bool value) {
    set(key, ipc_value::make_bool(value));
}
void ipc_dict::set_data(std::string_view key, std::span<const uint8_t> value) {
    set(key, ipc_value::make_data(value));
}
void ipc_dict::set_data(std::string_view key, ipc_bytes &&value) {
    set(key, ipc_value::make_data(std::move(value)));
}
void ipc_dict::set_fd(std::string_view key, ipc_fd &&fd) {
    // An empty descriptor is dropped without touching the key, so an existing value under it
    // stays.
    if (fd)
        set(key, ipc_value::make_fd(std::move(fd)));
}
int ipc_dict::set_fd_dup(std::string_view key, int fd) {
    ipc_fd copy = ipc_fd::duplicate(fd);
    // errno here is the one left by duplicate: EBADF for a negative number, fcntl's otherwise.
    if (!copy)
        return errno;
    set_fd(key, std::move(copy));
    return 0;
}
void ipc_dict::set_array(std::string_view key, ipc_array &&value) {
    set(key, ipc_value::make_array(std::move(value)));
}
void ipc_dict::set_dict(std::string_view key, ipc_dict &&value) {
    set(key, ipc_value::make_dict(std::move(value)));
}

bool ipc_dict::remove(std::string_view key) {
    // Stops at the first match; set keeps keys unique, so there is at most one.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

const ipc_value *ipc_dict::find(std::string_view key) const {
    for (const entry &e : entries_)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

ipc_value *ipc_dict::find(std::string_view key) {
    for (entry &e : entries_)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

size_t ipc_dict::size() const {
    return entries_.size();
}

const std::string *ipc_dict::get_string(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_string() : nullptr;
}
// The view points into the stored string and is valid only while that entry is neither replaced
// nor removed.
std::string_view ipc_dict::get_string_or(std::string_view key, std::string_view fallback) const {
    const std::string *s = get_string(key);
    return s ? std::string_view(*s) : fallback;
}
int64_t ipc_dict::get_int64(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_int64() : 0;
}
uint64_t ipc_dict::get_uint64(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_uint64() : 0;
}
bool ipc_dict::get_bool(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_bool() : false;
}
const ipc_bytes *ipc_dict::get_data(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_data() : nullptr;
}
int ipc_dict::get_fd(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_fd() : -1;
}
ipc_fd ipc_dict::dup_fd(std::string_view key) const {
    int fd = get_fd(key);
    // The stored descriptor stays owned by the dictionary; the caller owns only the duplicate.
    return fd >= 0 ? ipc_fd::duplicate(fd) : ipc_fd();
}
ipc_fd ipc_dict::take_fd(std::string_view key) {
    ipc_value *v = find(key);
    ipc_fd *owner = v ? v->as_fd_owner() : nullptr;
    if (!owner)
        return ipc_fd();
    // The descriptor is moved out before remove, so the entry's ipc_fd is already empty when it is
    // destroyed; removing first would close it.
    ipc_fd out = std::move(*owner);
    remove(key);
    return out;
}
const ipc_array *ipc_dict::get_array(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_array() : nullptr;
}
const ipc_dict *ipc_dict::get_dict(std::string_view key) const {
    const ipc_value *v = find(key);
    return v ? v->as_dict() : nullptr;
}

// An index past the end throws std::out_of_range through vector::at.
const std::string &ipc_dict::key_at(size_t index) const {
    return entries_.at(index).key;
}
const ipc_value &ipc_dict::value_at(size_t index) const {
    return entries_.at(index).value;
}
ipc_value &ipc_dict::value_at(size_t index) {
    return entries_.at(index).value;
}
