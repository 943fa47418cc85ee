#pragma once
// Recursive directory walk in batches.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/PathFilter.h"

namespace fslib::lindir {

// Walks a tree depth first: the root folder itself first, each folder before what it
// holds, the entries of one folder in byte order of their names. Symbolic links are
// reported, never followed. An item's status (one lstat in its folder, the folder's own fstat for a
// folder) and a link's text are read when its entry is yielded, so an item removed
// since its folder was listed is left out, and one replaced by a folder is walked as a
// folder. Memory: the listing (names and kinds) of each folder on the current path,
// read whole; so a folder of many entries costs its listing while the walk is inside it.
// A listing is held once however many walks (a scan and a restore, say) are in that
// folder at the same time: they share it. Descriptors: the deepest 16 folders of the
// current path stay open, and an item in one of them is looked at through it (fstatat,
// readlinkat) rather than by its whole path; above them, by path. So any depth works.
// The filter selects entries (PathFilter.h); a folder it excludes is not entered. With
// include patterns a folder is yielded only when something selected lies below it (the
// root always).
class lin_dir_enum {
public:
    struct SEntryInfo {
        std::string name;        // last component (UTF-8)
        std::string folder;      // folder holding the entry (UTF-8)
        std::string linkTarget;  // stored text of a symbolic link
        unsigned long size = 0;  // size of a regular file
        // Identity of the item and its number of hard links (st_dev, st_ino, st_nlink).
        unsigned long device = 0;
        unsigned long inode = 0;
        unsigned long linkCount = 0;
        // The item's status as the walk read it when it yielded the entry; all zero
        // (st_mode 0) in an entry that no walk made.
        struct stat status {};
        bool isDirectory = false;
        bool isSymlink = false;
        bool isCharDevice = false;
        bool isBlockDevice = false;
        bool isFifo = false;
        bool isSocket = false;
    };
    using entry_t = std::shared_ptr<SEntryInfo>;
    using batch_t = std::shared_ptr<std::vector<entry_t>>;

    lin_dir_enum();
    ~lin_dir_enum();

    static constexpr std::size_t kBatchSize = 1024;

    // First batch of the walk of `root`; throws exc::CRuntimeExc when it is no folder.
    // `filter` is one include pattern, empty for none.
    batch_t RBegin(const std::wstring& root, const std::wstring& filter);
    // The same with a filter set; without `withRoot` the root folder itself is not
    // yielded, only what it holds.
    batch_t RBegin(const std::wstring& root, const path_filter_t& filter, bool withRoot = true);
    // Next batch; an empty batch ends the walk.
    batch_t RNext();

    // An item below the root that the walk leaves out because it could not read it: its
    // path, whether it was listed as a folder (then nothing below it is walked) and the
    // errno (ENOENT or ENOTDIR: it vanished or was replaced since its folder was
    // listed; EACCES: it may not be read). With a handler the walk goes on past such
    // items; without one a folder or status that cannot be read throws and a vanished
    // item is left out without a word. Set before RBegin; the root itself always throws.
    using left_out_t = std::function<void(const std::string& path, bool isFolder, int error)>;
    void SetLeftOutHandler(left_out_t handler) { _leftOut = std::move(handler); }

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    left_out_t _leftOut;
};

}  // namespace fslib::lindir
