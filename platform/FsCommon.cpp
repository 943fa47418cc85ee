/*
 * Gives the file-system layer its error exceptions, owned descriptors, metadata calls aimed at one
 * item, and a length-prefixed binary record codec. An item_handle pins an inode with O_PATH and
 * caches its status; a meta_target_t made from it, or from a plain descriptor, picks for each
 * change between the f* call, the /proc/self/fd name and the link's own path. record_writer builds
 * a record in memory and patches its count in last; ReadRecord bounds that count on the way in and
 * returns a body that record_reader can parse. Metadata calls report through errno, while handles
 * and codec throw.
 */
#include "platform/FsCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/BinaryStream.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace util::fsdetail {

std::string ErrorText(int err) { return str_from_errno(err); }

void ThrowErrno(const std::string& action, const std::string& path, int err) {
    throw exc::CSystemExc("Failed to " + action + " '" + path + "': " + ErrorText(err), err);
}

unique_fd::~unique_fd() {
    if (_fd >= 0) ::close(_fd);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        // Without the self-assignment test, this would close the object's own descriptor and then
        // take the dead number back.
        if (_fd >= 0) ::close(_fd);
        _fd = other.release();
    }
    return *this;
}

item_handle::item_handle(const std::string& path, ELink link, const char* action) : _path(path) {
    // Changes go through /proc/self/fd; without it every one would fail with ENOENT.
    static std::atomic<bool> procSeen{false};
    // The check repeats until it first succeeds. Relaxed order is enough because the flag guards
    // no other data; threads that race here merely repeat the access call.
    if (!procSeen.load(std::memory_order_relaxed)) {
        if (::access("/proc/self/fd", X_OK) != 0)
            throw exc::CRuntimeExc("Failed to " + std::string(action) + " '" + path + "': /proc is not mounted");
        procSeen.store(true, std::memory_order_relaxed);
    }
    // O_PATH needs no read permission on the item itself. Combined with O_NOFOLLOW it opens a
    // final link itself, where a normal open would fail with ELOOP.
    int flags = O_PATH | O_CLOEXEC | (link == ELink::Followed ? 0 : O_NOFOLLOW);
    _fd = unique_fd(::open(path.c_str(), flags));
    if (!_fd) ThrowErrno(action, path, errno);
    _procPath = "/proc/self/fd/" + std::to_string(_fd.get());
    if (::fstat(_fd.get(), &_st) != 0) ThrowErrno(action, path, errno);
}

// A meta_target_t made earlier by OfHandle holds its own copy of the status, so a refresh here
// does not reach it.
void item_handle::Refresh() {
    if (::fstat(_fd.get(), &_st) != 0) ThrowErrno("read the status of", _path, errno);
}

bool Privileged() { return ::geteuid() == 0; }

meta_target_t meta_target_t::OfFd(int fd, bool pathOnly, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno("read the status of", path, errno);
    return OfFd(fd, pathOnly, path, st);
}

meta_target_t meta_target_t::OfFd(int fd, bool pathOnly, const std::string& path, const struct stat& st) {
    meta_target_t t;
    t._fd = fd;
    t._pathOnly = pathOnly;
    t._path = path;
    t._procPath = "/proc/self/fd/" + std::to_string(fd);
    t._st = st;
    t._link = S_ISLNK(t._st.st_mode);
    // An open without O_PATH cannot yield a symbolic link, so this combination means that the
    // caller passed the wrong pathOnly.
    if (t._link && !pathOnly) ThrowErrno("apply file information to", path, ELOOP);
    return t;
}

// Leaves _fd at -1 and _procPath empty, so every method has to test _byPath before it uses either.
meta_target_t meta_target_t::OfPath(const std::string& path, const struct stat& st) {
    meta_target_t t;
    t._byPath = true;
    t._path = path;
    t._st = st;
    t._link = S_ISLNK(st.st_mode);
    return t;
}

bool meta_target_t::RefusesChange() const {
    if (!_byPath) return false;
    errno = EBADF;
    return true;
}

int meta_target_t::Chown(uid_t uid, gid_t gid) const {
    if (RefusesChange()) return -1;
    // The empty name with AT_EMPTY_PATH acts on the descriptor itself, real or O_PATH, link or
    // not, so no branch is needed. Linux may clear set-user-ID and set-group-ID bits on a change
    // of owner, so a mode that holds them has to be applied afterwards.
    return ::fchownat(_fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

int meta_target_t::Chmod(mode_t mode) const {
    if (RefusesChange()) return -1;
    if (_link) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // fchmod fails with EBADF on an O_PATH descriptor, hence the detour through /proc. The same
    // split recurs in the attribute and time calls below.
    return _pathOnly ? ::chmod(_procPath.c_str(), mode) : ::fchmod(_fd, mode);
}

ssize_t meta_target_t::ListXattr(char* buf, size_t size) const {
    // Reading is allowed for OfPath targets, which have no descriptor, so they share the by-path
    // call with links.
    if (_link || _byPath) return ::llistxattr(_path.c_str(), buf, size);
    return _pathOnly ? ::listxattr(_procPath.c_str(), buf, size) : ::flistxattr(_fd, buf, size);
}

ssize_t meta_target_t::GetXattr(const std::string& name, void* buf, size_t size) const {
    if (_link || _byPath) return ::lgetxattr(_path.c_str(), name.c_str(), buf, size);
    return _pathOnly ? ::getxattr(_procPath.c_str(), name.c_str(), buf, size)
                     : ::fgetxattr(_fd, name.c_str(), buf, size);
}

int meta_target_t::SetXattr(const std::string& name, const std::string& value) const {
    if (RefusesChange()) return -1;
    if (_link) return ::lsetxattr(_path.c_str(), name.c_str(), value.data(), value.size(), 0);
    return _pathOnly ? ::setxattr(_procPath.c_str(), name.c_str(), value.data(), value.size(), 0)
                     : ::fsetxattr(_fd, name.c_str(), value.data(), value.size(), 0);
}

int meta_target_t::RemoveXattr(const std::string& name) const {
    if (RefusesChange()) return -1;
    if (_link) return ::lremovexattr(_path.c_str(), name.c_str());
    return _pathOnly ? ::removexattr(_procPath.c_str(), name.c_str()) : ::fremovexattr(_fd, name.c_str());
}

int meta_target_t::SetTimes(const struct timespec times[2]) const {
    if (RefusesChange()) return -1;
    if (_link) return ::utimensat(AT_FDCWD, _path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    // Flag 0 matters: the /proc entry is itself a link and must be followed to reach the item.
    return _pathOnly ? ::utimensat(AT_FDCWD, _procPath.c_str(), times, 0) : ::futimens(_fd, times);
}

record_writer::record_writer(std::int8_t version) {
    // Four placeholder bytes for the count, which is unknown until Finish; the version therefore
    // sits at offset 4.
    _buf.assign(4, '\0');
    _buf.push_back(static_cast<char>(version));
}

void record_writer::U32(std::uint32_t v) {
    // Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) _buf.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

void record_writer::I64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) _buf.push_back(static_cast<char>((u >> (8 * i)) & 0xFFu));
}

void record_writer::Bytes(const std::string& s) {
    // Keeps the cast to 32 bits below from losing bits; Finish still checks the total.
    if (s.size() > static_cast<std::size_t>(kMaxRecordBytes))
        throw exc::CRuntimeExc("Failed to serialize record: field of " + std::to_string(s.size()) + " bytes is too long");
    U32(static_cast<std::uint32_t>(s.size()));
    _buf.append(s);
}

const std::string& record_writer::Finish(const char* what) {
    if (_buf.size() > static_cast<std::size_t>(kMaxRecordBytes))
        throw exc::CRuntimeExc(std::string("Failed to serialize ") + what + ": record of " + std::to_string(_buf.size()) +
                               " bytes exceeds the limit of " + std::to_string(kMaxRecordBytes) + " bytes");
    // The count leaves out its own four bytes: a version plus one U32 makes 9 bytes in the buffer
    // and a count of 5. The returned reference points into the writer and lives no longer than it.
    auto count = static_cast<std::uint32_t>(_buf.size() - 4);
    for (int i = 0; i < 4; ++i) _buf[static_cast<std::size_t>(i)] = static_cast<char>((count >> (8 * i)) & 0xFFu);
    return _buf;
}

const void* record_reader::Take(std::size_t n) {
    // _pos never passes the body's size, so Remaining cannot wrap. A failed read leaves the
    // position where it was.
    if (Remaining() < n) Fail("record is truncated");
    const void* p = _body.data() + _pos;
    _pos += n;
    return p;
}

std::uint8_t record_reader::U8() { return *static_cast<const unsigned char*>(Take(1)); }

std::uint32_t record_reader::U32() {
    const auto* p = static_cast<const unsigned char*>(Take(4));
    std::uint32_t v = 0;
    // Starts at the highest byte, so 04 03 02 01 gives back 0x01020304. The bytes must be
    // unsigned, or values from 0x80 up would extend their sign into v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::int64_t record_reader::I64() {
    const auto* p = static_cast<const unsigned char*>(Take(8));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

std::string record_reader::Bytes(std::size_t limit, const char* field) {
    std::uint32_t n = U32();
    // Both checks come before the string is built, so a corrupt length cannot cause a huge
    // allocation.
    if (n > limit) Fail(std::string(field) + " of " + std::to_string(n) + " bytes exceeds the limit of " + std::to_string(limit));
    if (n > Remaining()) Fail("record is truncated");
    const char* p = static_cast<const char*>(Take(n));
    return std::string(p, n);
}

void record_reader::End() {
    if (Remaining() != 0) Fail(std::to_string(Remaining()) + " unexpected bytes at the end of the record");
}

void record_reader::Fail(const std::string& reason) const {
    throw exc::CRuntimeExc(std::string("Failed to read ") + _what + ": " + reason);
}

std::string ReadRecord(io::binary_stream_tt& stream, const char* what) {
    unsigned char head[4];
    stream.read(head, 4);
    std::uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | head[i];
    auto count = static_cast<std::int32_t>(u);
    // As a signed value, a count with its top bit set turns negative and fails the first test: FF
    // FF FF FF reads as -1. The smallest valid body is the version byte alone; the largest is
    // 1048576 - 4 = 1048572 bytes, which matches the limit in Finish.
    if (count < 1 || count > kMaxRecordBytes - 4)
        throw exc::CRuntimeExc(std::string("Failed to read ") + what + ": invalid record length " + std::to_string(count));
    std::string body(static_cast<std::size_t>(count), '\0');
    stream.read(body.data(), count);
    return body;
}

}  // namespace util::fsdetail
