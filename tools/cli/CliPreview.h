#pragma once
// The restore of a plan as the library will carry it out, seen from the tool before it
// starts: the filter of the options, the requests' selection, which SOURCEs select
// nothing, and the walk of every root with its mapped target paths.
#include <functional>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "CliPlan.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "platform/PathFilter.h"

namespace filerestore::linuxflr::cli {

// --filter and --exclude as the walk's filter.
fslib::lindir::path_filter_t FilterOf(const SRestoreOptions& options);
// --filter and --exclude, and contentsOnly, as a request's selection.
SWalkSelection SelectionOf(const SRestoreOptions& options, bool contentsOnly);

// Drops from `plan` the roots that the filter leaves nothing of: a file or link whose
// name it does not take, a folder it excludes, a folder in which, with --filter, no
// file matches. Returns the SOURCEs (as given) that were dropped.
std::vector<std::string> LeaveOutUnselected(SRestorePlan& plan, const fslib::lindir::path_filter_t& filter);

struct SPreviewItem {
    enum class EKind { Folder, File, Symlink, Special };
    EKind kind = EKind::File;
    std::string source;      // full source path
    std::string target;      // mapped target path, as the guest receives it
    std::string linkTarget;  // of a symbolic link
    long size = 0;           // of a file
    // As the walk read them: what --update compares.
    unsigned mode = 0, uid = 0, gid = 0;
    long mtimeSec = 0, mtimeNsec = 0;
    unsigned long device = 0;  // of a special file
};

// Walks every root of `plan` in order, as the restore walks it (the same enumeration,
// filter and mapping), and calls `visit` with each item; special files, which the
// restore skips, come as EKind::Special. Throws CCliInputError for a root whose source
// cannot be read.
void WalkPlan(const SRestorePlan& plan, const fslib::lindir::path_filter_t& filter,
              const std::function<void(const SPreviewItem&)>& visit);

}  // namespace filerestore::linuxflr::cli
