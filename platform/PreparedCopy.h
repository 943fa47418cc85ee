#pragma once
// Files the guest reads to tell whether what stands at a path already is the file a
// restore would write: an existing file opened for reading, and the prepared copy, an
// unnamed file (O_TMPFILE, mode 0600) beside it holding the start of its bytes, which a
// restore can then build its file in. The copy has no name: it vanishes with its
// descriptor unless the disk writer gives it one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/FsCommon.h"

namespace filesys {

// A regular file opened for reading; `path` names it in error texts only.
class CReadableFile {
public:
    CReadableFile() = default;
    CReadableFile(util::fsdetail::unique_fd fd, std::string path) : _fd(std::move(fd)), _path(std::move(path)) {}
    bool IsOpen() const { return static_cast<bool>(_fd); }
    int Fd() const { return _fd.get(); }
    const std::string& Path() const { return _path; }
    // Reads `size` bytes at `offset`; fewer only at the file's end. Throws on an error.
    std::size_t ReadAt(std::int64_t offset, void* data, std::size_t size) const;

private:
    util::fsdetail::unique_fd _fd;
    std::string _path;
};

class CPreparedCopy {
public:
    // An unnamed file in the folder held by `folder` (an O_PATH descriptor of the folder
    // whose device and inode are `dev` and `ino`). Throws when the file system has no
    // unnamed files or refuses one.
    CPreparedCopy(std::shared_ptr<const util::fsdetail::unique_fd> folder, dev_t dev, ino_t ino, std::string path);

    // Copies `length` bytes of `source` from `offset` to the same offset of the copy
    // (a shared range where the file system has them, copy_file_range else, read and
    // write last). Throws when the source cannot be read to there.
    void CopyFrom(const CReadableFile& source, std::int64_t offset, std::int64_t length);
    // Reads the copy back, as CReadableFile::ReadAt.
    std::size_t ReadAt(std::int64_t offset, void* data, std::size_t size) const;

    // Bytes the file system of the copy's folder has free for this process, and its size;
    // -1 each when it does not tell.
    void SpaceOfFolder(std::int64_t& available, std::int64_t& size) const;

    dev_t FolderDev() const { return _dev; }
    ino_t FolderIno() const { return _ino; }
    const std::string& Path() const { return _path; }
    // The copy's descriptor, for the writer that adopts it.
    util::fsdetail::unique_fd TakeFd() { return std::move(_fd); }

private:
    std::shared_ptr<const util::fsdetail::unique_fd> _folder;
    dev_t _dev;
    ino_t _ino;
    std::string _path;
    util::fsdetail::unique_fd _fd;
    bool _reflink = true;  // FICLONERANGE is tried while it may work
};

}  // namespace filesys
