#include "platform/FsUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/FsCommon.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace util {

using fsdetail::ThrowErrno;
using fsdetail::unique_fd;

namespace {

// Strips trailing slashes, keeping a lone "/".
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// lstat; false when nothing is there, throws on any other failure.
bool LStat(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowErrno("read the status of", path, errno);
}

// Sets the permission bits of a folder or file without following a link.
void ChmodNoFollow(const std::string& path, mode_t mode) {
    fsdetail::item_handle item(path, false, "change the mode of");
    if (item.IsLink()) ThrowErrno("change the mode of", path, ELOOP);
    if (::chmod(item.ProcPath().c_str(), mode) != 0) ThrowErrno("change the mode of", path, errno);
}

// File systems written to since the last fs_sync_written(), by device, each with one
// descriptor of an item on it (kept open only for syncfs).
struct written_registry_t {
    std::mutex mutex;
    std::map<dev_t, unique_fd> fds;
    std::atomic<bool> fdatasyncPerFile{false};
};

written_registry_t& Registry() {
    static written_registry_t registry;
    return registry;
}

bool IsNoted(dev_t dev) {
    auto& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.fds.count(dev) != 0;
}

void Note(dev_t dev, unique_fd fd) {
    auto& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.fds.try_emplace(dev, std::move(fd));  // an earlier entry wins; `fd` closes otherwise
}

// Opens a descriptor for syncfs on the file system of an item: the item itself when it
// is a file or folder we may read (never a device, whose open may act), else its folder.
unique_fd OpenForSync(const std::string& path, const std::string& openPath, mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) {
        unique_fd fd(::open(openPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd) return fd;
    }
    std::string folder, name;
    fsdetail::SplitPath(path, folder, name);
    std::string parent = folder.empty() ? std::string(".") : folder;
    unique_fd fd(::open(parent.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!fd) ThrowErrno("open the file system of", path, errno);
    return fd;
}

// Notes the file system holding the item at `path`.
void NotePath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ThrowErrno("read the status of", path, errno);
    if (IsNoted(st.st_dev)) return;
    unique_fd fd;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) fd = OpenForSync(path, path, 0);  // its folder
    Note(st.st_dev, std::move(fd));
}

}  // namespace

namespace fsdetail {

void NoteChangedItem(const item_handle& item) {
    if (IsNoted(item.Stat().st_dev)) return;
    Note(item.Stat().st_dev, OpenForSync(item.Path(), item.ProcPath(), item.Stat().st_mode));
}

}  // namespace fsdetail

bool fs_short_stat(const std::wstring& path, file_short_stat_t& out) {
    struct stat st {};
    if (!LStat(str_w2utf8(path), st)) return false;
    out.isFile = S_ISREG(st.st_mode);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isSymlink = S_ISLNK(st.st_mode);
    out.size = out.isFile ? static_cast<unsigned long>(st.st_size) : 0;
    return true;
}

bool fs_is_exists(const std::wstring& path) {
    struct stat st {};
    return LStat(str_w2utf8(path), st);
}

bool fs_is_directory(const std::wstring& path) {
    struct stat st {};
    return LStat(str_w2utf8(path), st) && S_ISDIR(st.st_mode);
}

void fs_split_path(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    fsdetail::SplitPath(path, folder, name);
}

bool fs_canonical_path(const std::wstring& path, std::string& canonical, int& error) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(str_w2utf8(path).c_str(), nullptr), std::free);
    if (!resolved) {
        error = errno;
        return false;
    }
    canonical = resolved.get();
    error = 0;
    return true;
}

void fs_make_directory(const std::wstring& path) {
    std::string p = StripTrailingSlashes(str_w2utf8(path));
    if (::mkdir(p.c_str(), 0700) != 0) ThrowErrno("create directory", p, errno);
    // The umask may have taken bits away: the folder is 0700 exactly until its metadata.
    ChmodNoFollow(p, 0700);
}

void fs_make_parent_directory(const std::wstring& path) {
    std::string p = StripTrailingSlashes(str_w2utf8(path));
    if (::mkdir(p.c_str(), 0777) == 0) return;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (err == EEXIST) ThrowErrno("create directory", p, ENOTDIR);
    ThrowErrno("create directory", p, err);
}

void fs_file_delete(const std::wstring& path) {
    std::string p = str_w2utf8(path);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete file", p, errno);
}

void fs_remove_item(const std::wstring& path) {
    std::string p = StripTrailingSlashes(str_w2utf8(path));
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EISDIR && errno != EPERM) ThrowErrno("delete", p, errno);
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete directory", p, errno);
}

bool fs_is_symlink_exists(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && S_ISLNK(st.st_mode);
}

void fs_remove_symlink(const std::string& path) {
    struct stat st {};
    if (!LStat(path, st)) return;
    if (!S_ISLNK(st.st_mode)) throw exc::CRuntimeExc("Failed to remove symbolic link '" + path + "': Not a symbolic link");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("remove symbolic link", path, errno);
}

void fs_create_symlink(const std::string& linkPath, const std::string& target) {
    if (::symlink(target.c_str(), linkPath.c_str()) != 0) ThrowErrno("create symbolic link", linkPath, errno);
    NotePath(linkPath);
}

void fs_set_fdatasync_per_file(bool enabled) { Registry().fdatasyncPerFile.store(enabled); }

bool fs_fdatasync_per_file() { return Registry().fdatasyncPerFile.load(); }

void fs_note_written(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno("note the file system of", "fd " + std::to_string(fd), errno);
    if (IsNoted(st.st_dev)) return;
    // A read-only descriptor of the same file: a writable one kept open would make an
    // exec of the restored file fail with ETXTBSY until the sync.
    unique_fd keep(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!keep) keep = unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!keep) ThrowErrno("note the file system of", "fd " + std::to_string(fd), errno);
    Note(st.st_dev, std::move(keep));
}

void fs_sync_written() {
    // Take the noted set out under the lock and sync outside it: what is noted meanwhile
    // belongs to changes made after this call began and is left for the next one.
    std::map<dev_t, unique_fd> noted;
    {
        auto& reg = Registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        noted.swap(reg.fds);
    }
    std::string failures;
    for (auto& [dev, fd] : noted) {
        if (::syncfs(fd.get()) == 0) continue;
        int err = errno;
        if (!failures.empty()) failures += "; ";
        failures += "device " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + ": " +
                    fsdetail::ErrorText(err);
    }
    if (!failures.empty()) throw exc::CRuntimeExc("Failed to make restored data durable: " + failures);
}

}  // namespace util
