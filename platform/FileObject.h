#pragma once
// Source files (read) and target files (write).
#include <memory>
#include <optional>
#include <string>

namespace posix {

// An open file descriptor owned by the object.
class posix_file_t {
public:
    explicit posix_file_t(int fd, std::string path);
    ~posix_file_t();
    posix_file_t(const posix_file_t&) = delete;
    posix_file_t& operator=(const posix_file_t&) = delete;

    // Creates the file for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 until its
    // metadata is applied. The caller has removed any earlier item at the path.
    static std::shared_ptr<posix_file_t> OpenOrCreate4Write(const std::wstring& path, bool append, int flags);
    // The stored target text of the link at `path` (UTF-8), any length.
    static std::string GetSymbolicLinkTargetPath(const std::string& path);

    int Fd() const { return _fd; }
    const std::string& Path() const { return _path; }
    void Close();

private:
    int _fd;
    std::string _path;
};

}  // namespace posix

struct stat;

namespace filesys {

// What tells whether a file changed: its size, modification and change times.
struct file_stamp_t {
    unsigned long size = 0;
    long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    static file_stamp_t Of(const struct stat& st);
    bool operator==(const file_stamp_t&) const = default;
};

class host_file_object_t {
public:
    // (path, true): a source file read whole, sequentially, with read-ahead advice.
    host_file_object_t(const std::wstring& path, bool forRead);
    // (path, true, false, true): a source file read at offsets.
    // (path, false, false, true): an existing target file written at offsets.
    host_file_object_t(const std::wstring& path, bool forRead, bool create, bool randomAccess);
    // A target file object over a file opened by posix_file_t::OpenOrCreate4Write.
    host_file_object_t(const std::wstring& path, std::shared_ptr<posix::posix_file_t> file, bool forWrite);
    ~host_file_object_t();
    host_file_object_t(const host_file_object_t&) = delete;
    host_file_object_t& operator=(const host_file_object_t&) = delete;

    // The size of a source file as the open found it; of a target file, its size now.
    unsigned long GetSize() const;
    // The open file's stamp: as the open found it, and as it is now (fstat).
    file_stamp_t StampAtOpen() const { return _stampAtOpen; }
    file_stamp_t StampNow() const;
    // Reads exactly `count` bytes: the next ones, or those at `offset`. Short files throw.
    void Read(void* buffer, unsigned long count);
    void ReadAt(unsigned long offset, void* buffer, unsigned long count);
    // The source file's layout from `offset` on, up to `end`: whether a hole (bytes the
    // file system holds no data for, read as zeros) or data starts there, and how many
    // bytes of it follow before the other kind, at most up to `end`. A file system that
    // tells nothing of holes shows one run of data, and so does a source file that had as
    // many bytes allocated as its size when it was opened (no system call then).
    struct extent_t {
        bool hole = false;
        unsigned long length = 0;
    };
    extent_t ExtentAt(unsigned long offset, unsigned long end) const;
    // Moves the position of Read past `count` bytes without reading them.
    void Skip(unsigned long count) { _position += count; }
    // Writes exactly `count` bytes at `offset`.
    void WriteAt(unsigned long offset, const void* buffer, int count);
    // Finishes a fully written file: starts its write-back.
    void Finish();
    void Close();

private:
    std::wstring _path;
    std::shared_ptr<posix::posix_file_t> _file;
    unsigned long _position = 0;
    std::optional<unsigned long> _sizeAtOpen;  // source files
    bool _mayHoldHoles = true;                 // fewer bytes allocated than its size
    file_stamp_t _stampAtOpen;
    bool _blockingReads = false;               // O_NONBLOCK cleared after an EAGAIN
};

}  // namespace filesys
