#pragma once
// Helpers shared by the file-system layer: error texts, an owned descriptor, item
// handles that never follow a link at the final component, and the little-endian
// record codec of the file-information and ACL records.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace util::fsdetail {

// util::str_from_errno, for the file-system layer.
std::string ErrorText(int err);
// Throws exc::CSystemExc "Failed to <action> '<path>': <error text>".
[[noreturn]] void ThrowErrno(const std::string& action, const std::string& path, int err);

// Owns one file descriptor; closes it when released.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : _fd(fd) {}
    ~unique_fd();
    unique_fd(unique_fd&& other) noexcept : _fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return _fd; }
    int release() { int fd = _fd; _fd = -1; return fd; }
    explicit operator bool() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// An O_PATH descriptor on the item at a path, opened without following a link at the
// final component, with its lstat. Every change goes through ProcPath(), which names
// exactly that inode, so a later swap of the path for a link cannot redirect it.
class item_handle {
public:
    // Whether a symbolic link at the final component is opened itself or followed.
    enum class ELink { Kept, Followed };
    // Throws "Failed to <action> '<path>': ..." when the item cannot be opened.
    item_handle(const std::string& path, ELink link, const char* action);

    const struct stat& Stat() const { return _st; }
    bool IsLink() const { return S_ISLNK(_st.st_mode); }
    bool IsDirectory() const { return S_ISDIR(_st.st_mode); }
    int Fd() const { return _fd.get(); }
    // "/proc/self/fd/N": resolves to the opened inode itself.
    const std::string& ProcPath() const { return _procPath; }
    const std::string& Path() const { return _path; }
    // Re-reads the lstat of the opened inode.
    void Refresh();

private:
    std::string _path;
    unique_fd _fd;
    std::string _procPath;
    struct stat _st {};
};

// Where metadata changes of one item go: through a descriptor of the item itself (a
// real one through the f* calls, an O_PATH one through /proc/self/fd/N, which names
// exactly that inode), or, for a symbolic link, by its path without following it.
// `path` only names the item in messages (and is the link's own path).
class meta_target_t {
public:
    // `fd` stays owned by the caller and must outlive the target. An O_PATH descriptor
    // (`pathOnly`) may name a symbolic link, which then takes its changes by `path`.
    static meta_target_t OfFd(int fd, bool pathOnly, const std::string& path);
    // An O_PATH descriptor of an item_handle (never a real one).
    static meta_target_t OfHandle(const item_handle& item) { return OfFd(item.Fd(), true, item.Path(), item.Stat()); }
    // The same with `st`, the descriptor's fstat the caller has just taken.
    static meta_target_t OfFd(int fd, bool pathOnly, const std::string& path, const struct stat& st);
    // A target that only reads the attributes of the item at `path`, by path, a link at
    // the final component not followed; `st` is the item's lstat the caller has just
    // taken. Every change through it fails with EBADF.
    static meta_target_t OfPath(const std::string& path, const struct stat& st);

    const struct stat& Stat() const { return _st; }
    bool IsLink() const { return _link; }
    bool IsDirectory() const { return S_ISDIR(_st.st_mode); }
    const std::string& Path() const { return _path; }
    int Fd() const { return _fd; }
    // True when the descriptor is an O_PATH one.
    bool PathOnly() const { return _pathOnly; }
    // "/proc/self/fd/N" of the descriptor.
    const std::string& ProcPath() const { return _procPath; }

    // Each returns what the system call returns, with errno set.
    int Chown(uid_t uid, gid_t gid) const;
    int Chmod(mode_t mode) const;  // not for a link
    ssize_t ListXattr(char* buf, size_t size) const;
    ssize_t GetXattr(const std::string& name, void* buf, size_t size) const;
    int SetXattr(const std::string& name, const std::string& value) const;
    int RemoveXattr(const std::string& name) const;
    int SetTimes(const struct timespec times[2]) const;

private:
    meta_target_t() = default;
    // Refuses a change through a target made by OfPath.
    bool RefusesChange() const;
    int _fd = -1;
    bool _pathOnly = false;
    bool _byPath = false;
    bool _link = false;
    std::string _path;
    std::string _procPath;
    struct stat _st {};
};

// Splits at the last '/', ignoring trailing slashes: "/a/b/" -> "/a", "b";
// "/b" -> "/", "b"; "b" -> "", "b"; "/" -> "/", "".
template <class S>
void SplitPath(const S& path, S& folder, S& name) {
    using C = typename S::value_type;
    const C slash = static_cast<C>('/');
    S p = path;
    while (p.size() > 1 && p.back() == slash) p.pop_back();
    if (p.size() == 1 && p[0] == slash) {
        folder = p;
        name.clear();
        return;
    }
    auto pos = p.rfind(slash);
    if (pos == S::npos) {
        folder.clear();
        name = p;
        return;
    }
    name = p.substr(pos + 1);
    S f = p.substr(0, pos);
    while (!f.empty() && f.back() == slash) f.pop_back();
    folder = f.empty() ? S(1, slash) : f;
}

// True when the process can override ownership checks (runs as root).
bool Privileged();

// Limits of the serialized records.
constexpr std::int32_t kMaxRecordBytes = 1024 * 1024;  // whole record, count included
constexpr std::size_t kMaxXattrName = 255;
constexpr std::size_t kMaxXattrValue = 64 * 1024;

// Appends little-endian values to a record under construction.
class record_writer {
public:
    // Reserves the Int32 count and writes the Int8 version.
    explicit record_writer(std::int8_t version);
    void U8(std::uint8_t v) { _buf.push_back(static_cast<char>(v)); }
    void U32(std::uint32_t v);
    void I64(std::int64_t v);
    void Bytes(const std::string& s);  // Int32 length, then the bytes
    // Fills in the count and returns the whole record; throws when it exceeds the limit.
    const std::string& Finish(const char* what);

private:
    std::string _buf;
};

// Reads a record from memory; every read is bounded by what the record holds.
class record_reader {
public:
    record_reader(const char* what, const std::string& body) : _what(what), _body(body) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::int64_t I64();
    std::string Bytes(std::size_t limit, const char* field);
    std::size_t Remaining() const { return _body.size() - _pos; }
    // Throws unless the whole record was consumed.
    void End();
    [[noreturn]] void Fail(const std::string& reason) const;

private:
    const void* Take(std::size_t n);
    const char* _what;
    const std::string& _body;
    std::size_t _pos = 0;
};

}  // namespace util::fsdetail

namespace io { class binary_stream_tt; }

namespace util::fsdetail {
// Reads one record from the stream: the Int32 count, bounded, then the rest in one read.
// Returns the bytes after the count (version first).
std::string ReadRecord(io::binary_stream_tt& stream, const char* what);
}  // namespace util::fsdetail
