/*
 * Builds the start of a file in an unnamed O_TMPFILE file and reads it back. The constructor makes
 * that file in the folder it is given, CopyFrom fills it from an open source at equal offsets, and
 * ReadAt returns its bytes. These calls and SpaceOfFolder work on the copy's own descriptor, so
 * they belong before TakeFd hands it over. Failures throw, except in SpaceOfFolder.
 */
#include "platform/PreparedCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/RuntimeExc.h"

namespace filesys {

using util::fsdetail::ThrowErrno;
using util::fsdetail::unique_fd;

namespace {

// Repeats pread until `size` bytes are in, because one call may return fewer. A short result
// therefore means the file ended: asking for 10 bytes of a 6-byte file gives 6, then 0, and
// returns 6. The descriptor's own file position is neither used nor moved.
std::size_t PReadFull(int fd, std::int64_t offset, void* data, std::size_t size, const std::string& path) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("read file", path, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void PWriteFull(int fd, std::int64_t offset, const char* data, std::size_t size, const std::string& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("write file", path, errno);
        }
        // Nothing written for a non-empty request would repeat this loop forever, so it is
        // reported as a full disk.
        if (n == 0) ThrowErrno("write file", path, ENOSPC);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::size_t CReadableFile::ReadAt(std::int64_t offset, void* data, std::size_t size) const {
    return PReadFull(_fd.get(), offset, data, size, _path);
}

CPreparedCopy::CPreparedCopy(std::shared_ptr<const unique_fd> folder, dev_t dev, ino_t ino, std::string path)
    : _folder(std::move(folder)), _dev(dev), _ino(ino), _path(std::move(path)) {
    // The message uses the member, as the parameter has been moved from by now.
    if (!_folder || !*_folder) throw exc::CRuntimeExc("Failed to prepare a copy of '" + _path + "': No folder");
    // Opening "." relative to the held descriptor puts the file in that very folder, even if its
    // path has since been renamed or replaced.
    _fd = unique_fd(::openat(_folder->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!_fd) ThrowErrno("prepare a copy of", _path, errno);
    // 0600 exactly, whatever the umask.
    if (::fchmod(_fd.get(), 0600) != 0) ThrowErrno("change the mode of the copy of", _path, errno);
}

void CPreparedCopy::CopyFrom(const CReadableFile& source, std::int64_t offset, std::int64_t length) {
    // Where the file system shares blocks between files, the copy shares the source's.
    if (_reflink) {
        struct file_clone_range range {};
        range.src_fd = source.Fd();
        range.src_offset = static_cast<std::uint64_t>(offset);
        range.src_length = static_cast<std::uint64_t>(length);
        range.dest_offset = static_cast<std::uint64_t>(offset);
        // A successful call has shared the whole range, so nothing is left to copy. EINVAL is also
        // the answer for a range that does not fit the file system's blocks, so another range may
        // still work and _reflink stays on; other errors turn it off for this object.
        if (::ioctl(_fd.get(), FICLONERANGE, &range) == 0) return;
        // Not on this file system (or a range it cannot share): copied from now on.
        if (errno != EINVAL) _reflink = false;
    }
    // The kernel advances both offsets by what it copied, so they stay equal and a partial copy
    // resumes where it stopped.
    loff_t in = offset, out = offset;
    std::int64_t left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(source.Fd(), &in, _fd.get(), &out, static_cast<std::size_t>(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0) throw exc::CRuntimeExc("Failed to copy file '" + _path + "': It ended before " +
                                           std::to_string(offset + length) + " bytes");
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
            ThrowErrno("copy file", _path, errno);
        // No copy between these files in the kernel: through a buffer.
        std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20)));
        // Starts from what copy_file_range left over, and `in` serves both sides as the offsets
        // are equal. With 2.5 MiB left, the rounds move 1 MiB, 1 MiB and 0.5 MiB; `left` is then
        // 0, which ends the outer loop too.
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
            const std::size_t got = source.ReadAt(in, buffer.data(), want);
            if (got == 0)
                throw exc::CRuntimeExc("Failed to copy file '" + _path + "': It ended before " +
                                       std::to_string(offset + length) + " bytes");
            PWriteFull(_fd.get(), in, buffer.data(), got, _path);
            in += static_cast<loff_t>(got);
            left -= static_cast<std::int64_t>(got);
        }
    }
}

void CPreparedCopy::SpaceOfFolder(std::int64_t& available, std::int64_t& size) const {
    struct statvfs vfs {};
    if (::fstatvfs(_fd.get(), &vfs) != 0) {
        available = size = -1;
        return;
    }
    // f_bavail leaves out blocks reserved for privileged users, and both counts are in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000.
    available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    size = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::size_t CPreparedCopy::ReadAt(std::int64_t offset, void* data, std::size_t size) const {
    return PReadFull(_fd.get(), offset, data, size, _path);
}

}  // namespace filesys
