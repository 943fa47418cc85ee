#pragma once
// Single-item probes, path helpers and item operations on the local file system.
// Paths are wide strings (converted with util::str_w2utf8) or UTF-8 as stated.
// Every operation raises exc::CRuntimeExc with the path and the system's error text on
// failure unless it returns a result. No operation follows a symbolic link at the
// final component, except fs_canonical_path, whose purpose is to resolve them.
#include <string>

namespace util {

struct file_short_stat_t {
    unsigned long size = 0;
    bool isFile = false;
    bool isDirectory = false;
    bool isSymlink = false;
};

// lstat of `path`; false when nothing exists there.
bool fs_short_stat(const std::wstring& path, file_short_stat_t& out);
// True when any item exists at `path` (a dangling link included).
bool fs_is_exists(const std::wstring& path);
// True when a real folder (not a link to one) exists at `path`.
bool fs_is_directory(const std::wstring& path);
// Splits at the last '/': "/a/b" -> "/a", "b"; "/b" -> "/", "b"; "b" -> "", "b".
// Trailing slashes are ignored: "/a/b/" -> "/a", "b".
void fs_split_path(const std::wstring& path, std::wstring& folder, std::wstring& name);
// realpath(3) of `path`: absolute, with every link (the final component included), "."
// and ".." resolved. False, with the errno value in `error`, when it cannot be resolved.
bool fs_canonical_path(const std::wstring& path, std::string& canonical, int& error);

// Creates one folder (trailing '/' allowed) with mode 0700; its parent must exist.
void fs_make_directory(const std::wstring& path);
// Creates one folder as `mkdir -p` creates a missing parent: mode 0777 less the umask.
void fs_make_parent_directory(const std::wstring& path);
// Deletes a file (or a symbolic link; never what it points to). Nothing there is fine.
void fs_file_delete(const std::wstring& path);
// Deletes a file, a symbolic link or an empty folder; used to clear a place taken by
// the wrong kind of item.
void fs_remove_item(const std::wstring& path);

// What an lstat of the UTF-8 `path` finds: the item itself, never what a link at the
// final component points to. `error` is the errno value when nothing could be found.
struct item_probe_t {
    enum class EKind { None, File, Folder, Symlink, Special };
    EKind kind = EKind::None;
    unsigned long size = 0;  // of a regular file
    int error = 0;
    // What a quick check compares: st_mode, owner, group, modification time, device.
    unsigned mode = 0, uid = 0, gid = 0;
    long mtimeSec = 0, mtimeNsec = 0;
    unsigned long device = 0;  // st_rdev
};
item_probe_t fs_probe_item(const std::string& path);
// True when `path` is a folder or leads to one through links.
bool fs_leads_to_directory(const std::string& path);
// True when the folder at `path` holds no entry, or cannot be listed.
bool fs_folder_is_empty(const std::string& path);
// fs_canonical_path of a UTF-8 path; "" when it cannot be resolved.
std::string fs_real_path(const std::string& path);

bool fs_is_symlink_exists(const std::string& path);
void fs_remove_symlink(const std::string& path);
// Creates a symbolic link at `linkPath` whose stored text is `target`, unchanged.
void fs_create_symlink(const std::string& linkPath, const std::string& target);

}  // namespace util
