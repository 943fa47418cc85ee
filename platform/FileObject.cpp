#include "platform/FileObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/FsCommon.h"
#include "platform/FsUtil.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

using util::fsdetail::ThrowErrno;

namespace posix {

posix_file_t::posix_file_t(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}

posix_file_t::~posix_file_t() {
    if (_fd >= 0) ::close(_fd);
}

void posix_file_t::Close() {
    if (_fd < 0) return;
    int fd = _fd;
    _fd = -1;
    // The descriptor is released even when close reports an error (EINTR included).
    if (::close(fd) != 0 && errno != EINTR) ThrowErrno("close file", _path, errno);
}

std::shared_ptr<posix_file_t> posix_file_t::OpenOrCreate4Write(const std::wstring& path, bool append, int flags) {
    std::string p = util::str_w2utf8(path);
    int oflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0) | flags;
    util::fsdetail::unique_fd fd(::open(p.c_str(), oflags, 0600));
    if (!fd) ThrowErrno("create file", p, errno);
    // 0600 exactly, whatever the umask, until the file's own metadata is applied.
    if (::fchmod(fd.get(), 0600) != 0) ThrowErrno("change the mode of", p, errno);
    return std::make_shared<posix_file_t>(fd.release(), p);
}

std::string posix_file_t::GetSymbolicLinkTargetPath(const std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) ThrowErrno("read symbolic link", path, errno);
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20)) ThrowErrno("read symbolic link", path, ENAMETOOLONG);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace posix

namespace filesys {

namespace {

// Below this size a file is read in one request, which read-ahead advice cannot speed up.
constexpr off_t kSequentialAdviceBytes = 1 << 20;

// Of the flags given to open, F_SETFL changes O_NONBLOCK only: this clears it.
int ClearNonBlocking(int fd) { return ::fcntl(fd, F_SETFL, 0); }

// Opens a regular file without following a link and without blocking on a FIFO; `st`
// gets the status of the opened file. A file opened for reading keeps O_NONBLOCK, which
// reads of a regular file ignore (ReadAt clears it should a file system honour it); one
// opened for writing is cleared of it at once.
std::shared_ptr<posix::posix_file_t> OpenRegular(const std::string& path, int access, const char* action,
                                                 struct stat& st) {
    util::fsdetail::unique_fd fd(::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) ThrowErrno(action, path, errno);
    if (::fstat(fd.get(), &st) != 0) ThrowErrno(action, path, errno);
    if (!S_ISREG(st.st_mode)) throw exc::CRuntimeExc("Failed to " + std::string(action) + " '" + path + "': Not a regular file");
    if (access != O_RDONLY && ClearNonBlocking(fd.get()) != 0) ThrowErrno(action, path, errno);
    return std::make_shared<posix::posix_file_t>(fd.release(), path);
}

// A file with as many bytes allocated as its size has no hole (st_blocks counts 512-byte
// units whatever the file system's block size).
bool MayHoldHoles(const struct stat& st) { return static_cast<off_t>(st.st_blocks) * 512 < st.st_size; }

}  // namespace

host_file_object_t::host_file_object_t(const std::wstring& path, bool forRead) : _path(path) {
    std::string p = util::str_w2utf8(path);
    if (!forRead) throw exc::CRuntimeExc("Failed to open file '" + p + "': a whole-file object is for reading only");
    struct stat st {};
    _file = OpenRegular(p, O_RDONLY, "open file for reading", st);
    _sizeAtOpen = static_cast<unsigned long>(st.st_size);
    _mayHoldHoles = MayHoldHoles(st);
    _stampAtOpen = file_stamp_t::Of(st);
    // Read-ahead advice only; a file system that ignores it reads the same bytes.
    if (st.st_size > kSequentialAdviceBytes) (void)::posix_fadvise(_file->Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

host_file_object_t::host_file_object_t(const std::wstring& path, bool forRead, bool create, bool randomAccess)
    : _path(path) {
    (void)randomAccess;
    std::string p = util::str_w2utf8(path);
    struct stat st {};
    if (forRead) {
        _file = OpenRegular(p, O_RDONLY, "open file for reading", st);
        _sizeAtOpen = static_cast<unsigned long>(st.st_size);
        _mayHoldHoles = MayHoldHoles(st);
        _stampAtOpen = file_stamp_t::Of(st);
    } else if (create) {
        _file = posix::posix_file_t::OpenOrCreate4Write(path, false, 0);
    } else {
        _file = OpenRegular(p, O_WRONLY, "open file for writing", st);
    }
}

host_file_object_t::host_file_object_t(const std::wstring& path, std::shared_ptr<posix::posix_file_t> file, bool forWrite)
    : _path(path), _file(std::move(file)) {
    (void)forWrite;
    if (!_file || _file->Fd() < 0)
        throw exc::CRuntimeExc("Failed to open file '" + util::str_w2utf8(path) + "': no open file given");
}

host_file_object_t::~host_file_object_t() = default;

file_stamp_t file_stamp_t::Of(const struct stat& st) {
    file_stamp_t stamp;
    stamp.size = static_cast<unsigned long>(st.st_size);
    stamp.mtimeSec = st.st_mtim.tv_sec;
    stamp.mtimeNsec = st.st_mtim.tv_nsec;
    stamp.ctimeSec = st.st_ctim.tv_sec;
    stamp.ctimeNsec = st.st_ctim.tv_nsec;
    return stamp;
}

file_stamp_t host_file_object_t::StampNow() const {
    struct stat st {};
    if (::fstat(_file->Fd(), &st) != 0) ThrowErrno("read the status of", _file->Path(), errno);
    return file_stamp_t::Of(st);
}

unsigned long host_file_object_t::GetSize() const {
    if (_sizeAtOpen) return *_sizeAtOpen;
    struct stat st {};
    if (::fstat(_file->Fd(), &st) != 0) ThrowErrno("read the size of", _file->Path(), errno);
    return static_cast<unsigned long>(st.st_size);
}

void host_file_object_t::Read(void* buffer, unsigned long count) {
    ReadAt(_position, buffer, count);
    _position += count;
}

void host_file_object_t::ReadAt(unsigned long offset, void* buffer, unsigned long count) {
    if (_file->Fd() < 0) throw exc::CRuntimeExc("Failed to read file '" + _file->Path() + "': file is closed");
    auto* p = static_cast<char*>(buffer);
    while (count > 0) {
        ssize_t n = ::pread(_file->Fd(), p, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A file system that honours O_NONBLOCK on a regular file: read blocking.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !_blockingReads) {
                if (ClearNonBlocking(_file->Fd()) != 0) ThrowErrno("read file", _file->Path(), errno);
                _blockingReads = true;
                continue;
            }
            ThrowErrno("read file", _file->Path(), errno);
        }
        if (n == 0)
            throw exc::CRuntimeExc("Failed to read file '" + _file->Path() + "': unexpected end of file at offset " +
                                   std::to_string(offset));
        p += n;
        offset += static_cast<unsigned long>(n);
        count -= static_cast<unsigned long>(n);
    }
}

host_file_object_t::extent_t host_file_object_t::ExtentAt(unsigned long offset, unsigned long end) const {
    if (offset >= end) return {};
    if (!_mayHoldHoles) return {false, end - offset};
    const int fd = _file->Fd();
    if (fd < 0) throw exc::CRuntimeExc("Failed to read file '" + _file->Path() + "': file is closed");
    const auto at = static_cast<off_t>(offset);
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
        // No data past `offset`: the rest is a hole (or the file has shrunk, which its
        // reader finds out by itself).
        if (errno == ENXIO) return {true, end - offset};
        if (errno == EINVAL || errno == EOPNOTSUPP) return {false, end - offset};
        ThrowErrno("find the data of", _file->Path(), errno);
    }
    if (data > at) return {true, std::min(end, static_cast<unsigned long>(data)) - offset};
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0) {
        if (errno == ENXIO || errno == EINVAL || errno == EOPNOTSUPP) return {false, end - offset};
        ThrowErrno("find the holes of", _file->Path(), errno);
    }
    return {false, std::min(end, std::max(static_cast<unsigned long>(hole), offset + 1)) - offset};
}

void host_file_object_t::WriteAt(unsigned long offset, const void* buffer, int count) {
    if (_file->Fd() < 0) throw exc::CRuntimeExc("Failed to write file '" + _file->Path() + "': file is closed");
    if (count < 0) throw exc::CRuntimeExc("Failed to write file '" + _file->Path() + "': negative byte count");
    const auto* p = static_cast<const char*>(buffer);
    auto left = static_cast<std::size_t>(count);
    while (left > 0) {
        ssize_t n = ::pwrite(_file->Fd(), p, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("write file", _file->Path(), errno);
        }
        if (n == 0) ThrowErrno("write file", _file->Path(), ENOSPC);
        p += n;
        offset += static_cast<unsigned long>(n);
        left -= static_cast<std::size_t>(n);
    }
}

void host_file_object_t::Finish() {
    int fd = _file->Fd();
    if (fd < 0) throw exc::CRuntimeExc("Failed to finish file '" + _file->Path() + "': file is closed");
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        // Starting the write-back early is only an optimisation; an I/O error is real.
        if (errno == EIO || errno == ENOSPC) ThrowErrno("start the write-back of", _file->Path(), errno);
    }
}

void host_file_object_t::Close() { _file->Close(); }

}  // namespace filesys
