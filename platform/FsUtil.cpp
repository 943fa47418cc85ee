/*
 * Probes, creates and deletes single items on the local file system, mostly with one or two system
 * calls each. The existence and link checks share LStat, which separates a missing item from a
 * real failure and throws only for the latter. The item probe, the path resolvers and the folder
 * tests on UTF-8 paths instead put a failure into their result. The deleting functions count an
 * item that is already gone as success, so a concurrent removal does no harm.
 */
#include "platform/FsUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/FsCommon.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace util {

using fsdetail::ThrowErrno;

namespace {

// Strips trailing slashes, keeping a lone "/".
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// lstat; false when nothing is there, throws on any other failure.
bool LStat(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, as in "/a/file/x", so nothing can
    // exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowErrno("read the status of", path, errno);
}

// Sets the permission bits of a folder or file without following a link.
void ChmodNoFollow(const std::string& path, mode_t mode) {
    // chmod by path would follow a link. Opening the item itself, refusing links and changing the
    // mode through the handle ensures that the inode checked is the inode changed.
    fsdetail::item_handle item(path, fsdetail::item_handle::ELink::Kept, "change the mode of");
    if (item.IsLink()) ThrowErrno("change the mode of", path, ELOOP);
    if (::chmod(item.ProcPath().c_str(), mode) != 0) ThrowErrno("change the mode of", path, errno);
}

}  // namespace

bool fs_short_stat(const std::wstring& path, file_short_stat_t& out) {
    struct stat st {};
    if (!LStat(str_w2utf8(path), st)) return false;
    out.isFile = S_ISREG(st.st_mode);
    out.isDirectory = S_ISDIR(st.st_mode);
    out.isSymlink = S_ISLNK(st.st_mode);
    // For folders and links st_size is not a content length, so they report 0.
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
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free. On failure the caller's canonical string is left untouched.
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
    // An existing folder is an error here, unlike in fs_make_parent_directory.
    if (::mkdir(p.c_str(), 0700) != 0) ThrowErrno("create directory", p, errno);
    // The umask may have taken bits away: the folder is 0700 exactly until its metadata.
    ChmodNoFollow(p, 0700);
}

void fs_make_parent_directory(const std::wstring& path) {
    std::string p = StripTrailingSlashes(str_w2utf8(path));
    if (::mkdir(p.c_str(), 0777) == 0) return;
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // A folder that already exists, perhaps made by another process a moment ago, counts as
    // success. lstat does not follow links, so a link to a folder ends in the ENOTDIR error below.
    if (err == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (err == EEXIST) ThrowErrno("create directory", p, ENOTDIR);
    ThrowErrno("create directory", p, err);
}

void fs_file_delete(const std::wstring& path) {
    std::string p = str_w2utf8(path);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete file", p, errno);
}

void fs_remove_item(const std::wstring& path) {
    // A trailing slash makes the system expect a folder, so unlink would fail on a file or link.
    std::string p = StripTrailingSlashes(str_w2utf8(path));
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return;
    // unlink on a folder gives EISDIR on Linux and EPERM under POSIX; only these two go on to
    // rmdir, which refuses a folder with entries, so contents are never deleted.
    if (errno != EISDIR && errno != EPERM) ThrowErrno("delete", p, errno);
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) ThrowErrno("delete directory", p, errno);
}

item_probe_t fs_probe_item(const std::string& path) {
    item_probe_t probe;
    struct stat st {};
    // On failure kind stays None and the errno value tells a missing item from, say, a denied one;
    // nothing is thrown.
    if (::lstat(path.c_str(), &st) != 0) {
        probe.error = errno;
        return probe;
    }
    using EKind = item_probe_t::EKind;
    // Special is what remains: sockets, FIFOs and device nodes. The device number stored below has
    // meaning only for the last.
    probe.kind = S_ISLNK(st.st_mode)   ? EKind::Symlink
                 : S_ISDIR(st.st_mode) ? EKind::Folder
                 : S_ISREG(st.st_mode) ? EKind::File
                                       : EKind::Special;
    if (probe.kind == EKind::File) probe.size = static_cast<unsigned long>(st.st_size);
    probe.mode = st.st_mode;
    probe.uid = st.st_uid;
    probe.gid = st.st_gid;
    probe.mtimeSec = st.st_mtim.tv_sec;
    probe.mtimeNsec = st.st_mtim.tv_nsec;
    probe.device = st.st_rdev;
    return probe;
}

bool fs_leads_to_directory(const std::string& path) {
    struct stat st {};
    // stat follows links; a dangling link or any other failure gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fs_folder_is_empty(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return true;
    // Stops at the first real entry, so a large folder costs little. The "." and ".." entries do
    // not count as content. A null from readdir means the end or a read error, and both lead to
    // true.
    while (const dirent* entry = ::readdir(dir.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
    return true;
}

std::string fs_real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool fs_is_symlink_exists(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && S_ISLNK(st.st_mode);
}

void fs_remove_symlink(const std::string& path) {
    struct stat st {};
    if (!LStat(path, st)) return;
    // Any other kind of item is refused rather than deleted.
    if (!S_ISLNK(st.st_mode)) throw exc::CRuntimeExc("Failed to remove symbolic link '" + path + "': Not a symbolic link");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("remove symbolic link", path, errno);
}

void fs_create_symlink(const std::string& linkPath, const std::string& target) {
    // The target is not checked, so a dangling link can be made. An item already at linkPath is
    // not replaced: the call fails with EEXIST.
    if (::symlink(target.c_str(), linkPath.c_str()) != 0) ThrowErrno("create symbolic link", linkPath, errno);
}

}  // namespace util
