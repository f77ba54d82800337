// Typed message dictionaries of the local IPC layer.
//
// A message is an `ipc_dict`: string keys (no NUL, unique) mapping to typed
// values (string, int64, uint64, bool, data, file descriptor, array,
// dictionary). Keys keep their insertion order; setting an existing key
// replaces its value in place.
//
// Getters are type-strict: a value stored under another type reads exactly as
// an absent key (nullptr, 0, false or -1). An int64 is never read as a uint64
// and the other way round, so a client that sends the wrong width is treated
// as one that sent nothing.
//
// Ownership: values are owned by their container; descriptors are owned
// `ipc_fd`s and are closed when the message that holds them is destroyed.
// Messages are move-only. None of these types is safe for concurrent writers;
// concurrent const reads are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// An owned file descriptor (-1 when empty); closes on destruction.
class ipc_fd {
  public:
    ipc_fd() = default;
    explicit ipc_fd(int fd) : fd_(fd) {}
    ipc_fd(ipc_fd &&other) noexcept : fd_(other.release()) {}
    ipc_fd &operator=(ipc_fd &&other) noexcept;
    ipc_fd(const ipc_fd &) = delete;
    ipc_fd &operator=(const ipc_fd &) = delete;
    ~ipc_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership; the caller closes the result.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

    // A close-on-exec duplicate of `fd` (empty with errno set on failure).
    static ipc_fd duplicate(int fd);

  private:
    int fd_ = -1;
};

enum class ipc_type : uint8_t {
    string = 1,
    int64 = 2,
    uint64 = 3,
    boolean = 4,
    data = 5,
    fd = 6,
    array = 7,
    dictionary = 8,
};

class ipc_value;
class ipc_array;
class ipc_dict;

using ipc_bytes = std::vector<uint8_t>;

// One typed value. Strings hold no NUL byte: a string given with one is cut
// there, as C strings are.
class ipc_value {
  public:
    static ipc_value make_string(std::string_view value);
    static ipc_value make_int64(int64_t value);
    static ipc_value make_uint64(uint64_t value);
    static ipc_value make_bool(bool value);
    static ipc_value make_data(std::span<const uint8_t> value);
    static ipc_value make_data(ipc_bytes &&value);
    static ipc_value make_fd(ipc_fd &&value);
    static ipc_value make_array(ipc_array &&value);
    static ipc_value make_dict(ipc_dict &&value);

    ipc_value(ipc_value &&) noexcept;
    ipc_value &operator=(ipc_value &&) noexcept;
    ~ipc_value();

    ipc_type type() const;

    // Type-strict views: nullptr / 0 / false / -1 when the value is of another type.
    const std::string *as_string() const;
    int64_t as_int64() const;
    uint64_t as_uint64() const;
    bool as_bool() const;
    const ipc_bytes *as_data() const;
    int as_fd() const;  // borrowed; -1 when not a descriptor
    ipc_fd *as_fd_owner();
    const ipc_array *as_array() const;
    ipc_array *as_array();
    const ipc_dict *as_dict() const;
    ipc_dict *as_dict();

  private:
    using storage = std::variant<std::string, int64_t, uint64_t, bool, ipc_bytes, ipc_fd,
                                 std::unique_ptr<ipc_array>, std::unique_ptr<ipc_dict>>;
    explicit ipc_value(storage &&value);
    storage value_;
};

// An ordered list of values (arrays of strings and of dictionaries in practice).
class ipc_array {
  public:
    ipc_array() = default;
    ipc_array(ipc_array &&) noexcept = default;
    ipc_array &operator=(ipc_array &&) noexcept = default;

    void append(ipc_value &&value) { items_.push_back(std::move(value)); }
    void append_string(std::string_view value) { append(ipc_value::make_string(value)); }
    void append_dict(ipc_dict &&value);

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const ipc_value &at(size_t index) const { return items_.at(index); }
    ipc_value &at(size_t index) { return items_.at(index); }
    // Type-strict element readers (nullptr when out of range or of another type).
    const std::string *get_string(size_t index) const;
    const ipc_dict *get_dict(size_t index) const;

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<ipc_value> items_;
};

// The message dictionary.
class ipc_dict {
  public:
    struct entry;

    ipc_dict();
    ipc_dict(ipc_dict &&) noexcept;
    ipc_dict &operator=(ipc_dict &&) noexcept;
    ~ipc_dict();

    // Setters replace an existing value of any type under the same key. A key
    // with a NUL byte is cut there.
    void set(std::string_view key, ipc_value &&value);
    void set_string(std::string_view key, std::string_view value);
    void set_int64(std::string_view key, int64_t value);
    void set_uint64(std::string_view key, uint64_t value);
    void set_bool(std::string_view key, bool value);
    void set_data(std::string_view key, std::span<const uint8_t> value);
    void set_data(std::string_view key, ipc_bytes &&value);
    // Takes ownership of `fd` (ignored when empty).
    void set_fd(std::string_view key, ipc_fd &&fd);
    // Stores a duplicate of `fd`; returns 0 or the errno of the failed dup.
    int set_fd_dup(std::string_view key, int fd);
    void set_array(std::string_view key, ipc_array &&value);
    void set_dict(std::string_view key, ipc_dict &&value);
    // Removes `key`; returns whether it was there.
    bool remove(std::string_view key);

    const ipc_value *find(std::string_view key) const;
    ipc_value *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    size_t size() const;
    bool empty() const { return size() == 0; }

    // Type-strict getters: absent and other types read as nullptr / 0 / false / -1.
    const std::string *get_string(std::string_view key) const;
    // The string or `fallback` when absent (a view into this dictionary).
    std::string_view get_string_or(std::string_view key, std::string_view fallback) const;
    int64_t get_int64(std::string_view key) const;
    uint64_t get_uint64(std::string_view key) const;
    bool get_bool(std::string_view key) const;
    const ipc_bytes *get_data(std::string_view key) const;
    // Borrowed descriptor number (-1 when absent); it stays owned by the dictionary.
    int get_fd(std::string_view key) const;
    // A close-on-exec duplicate of the stored descriptor (empty when absent).
    ipc_fd dup_fd(std::string_view key) const;
    // Moves the stored descriptor out and removes its key (empty when absent).
    ipc_fd take_fd(std::string_view key);
    const ipc_array *get_array(std::string_view key) const;
    const ipc_dict *get_dict(std::string_view key) const;

    // Entries in insertion order.
    size_t entry_count() const { return size(); }
    const std::string &key_at(size_t index) const;
    const ipc_value &value_at(size_t index) const;
    ipc_value &value_at(size_t index);

  private:
    std::vector<entry> entries_;
};

struct ipc_dict::entry {
    std::string key;
    ipc_value value;
};
