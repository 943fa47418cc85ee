/*
 * Shows what a plan will restore by reading the sources through the same filter and path mapping
 * settings that the options and plan supply. LeaveOutUnselected first removes roots the filter
 * leaves nothing of; WalkPlan then turns each remaining root back into its source path, enumerates
 * it and passes every item to a callback. That order matters, because WalkPlan reports a root that
 * is not a folder without asking the filter. Both read the file system when called, and a root
 * that cannot be probed ends the call with CCliInputError.
 */
#include "CliPreview.h"


#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/DirEnum.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Util.h"

namespace filerestore::linuxflr::cli {

namespace {

using fslib::lindir::lin_dir_enum;
using fslib::lindir::path_filter_t;

std::vector<std::wstring> Wide(const std::vector<std::string>& values) {
    std::vector<std::wstring> out;
    for (const auto& v : values) out.push_back(util::str_utf82w(v));
    return out;
}

// A path ending in '/' would give an empty name; the plan's source paths are stored without one.
std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An entry's full path as the restore's walk forms it.
std::string Join(const std::string& folder, const std::string& name) {
    // An empty folder stands for the root, and a folder that already ends in '/' gets no second
    // one.
    if (folder.empty()) return "/" + name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

SPreviewItem::EKind KindOf(util::item_probe_t::EKind kind) {
    using EKind = util::item_probe_t::EKind;
    switch (kind) {
        case EKind::Symlink: return SPreviewItem::EKind::Symlink;
        case EKind::Folder: return SPreviewItem::EKind::Folder;
        case EKind::File: return SPreviewItem::EKind::File;
        // None would end up here too, so StatRoot rejects it before converting the kind.
        default: return SPreviewItem::EKind::Special;
    }
}

struct SRootStat {
    SPreviewItem::EKind kind;
    long size;
    util::item_probe_t probe;
};

// The whole probe is kept beside the kind, because WalkPlan takes mode, owner, times and device
// from it.
SRootStat StatRoot(const std::string& source) {
    const util::item_probe_t probe = util::fs_probe_item(source);
    if (probe.kind == util::item_probe_t::EKind::None)
        throw CCliInputError("cannot read '" + source + "': " + util::str_from_errno(probe.error));
    return {KindOf(probe.kind), long(probe.size), probe};
}

// True when the walk of the folder `source` holds a file or link the filter takes.
bool SelectsAFile(const std::string& source, const path_filter_t& filter) {
    lin_dir_enum walk;
    // An empty batch marks the end of the walk. The first match returns at once, so only a folder
    // without a match is walked completely. Symbolic links count as matches; folders and special
    // files do not.
    for (auto batch = walk.RBegin(util::str_utf82w(source), filter, false); !batch->empty(); batch = walk.RNext())
        for (const auto& e : *batch)
            if (!e->isDirectory && !e->isCharDevice && !e->isBlockDevice && !e->isFifo && !e->isSocket) return true;
    return false;
}

bool RootSelected(const std::string& source, bool contentsOnly, const path_filter_t& filter) {
    const SRootStat root = StatRoot(source);
    if (root.kind != SPreviewItem::EKind::Folder) return filter.TakesFile(NameOf(source));
    // With contentsOnly the folder itself is not restored, so its own name cannot exclude it.
    if (!contentsOnly && filter.DropsFolder(NameOf(source))) return false;
    // Without an include filter the folder stays, even if it is empty or the excludes remove all
    // it holds, and no walk is needed.
    return !filter.HasInclude() || SelectsAFile(source, filter);
}

}  // namespace

path_filter_t FilterOf(const SRestoreOptions& o) { return path_filter_t(o.filters, o.excludes); }

// Carries the same two lists as FilterOf; a change to one must be made in the other, or the
// preview and the request select different items.
SWalkSelection SelectionOf(const SRestoreOptions& o, bool contentsOnly) {
    SWalkSelection selection;
    selection.fileFilters = Wide(o.filters);
    selection.excludeFilters = Wide(o.excludes);
    selection.contentsOnly = contentsOnly;
    return selection;
}

std::vector<std::string> LeaveOutUnselected(SRestorePlan& plan, const path_filter_t& filter) {
    std::vector<std::string> dropped;
    // With no filter the sources are not probed here, so an unreadable one goes unnoticed until
    // WalkPlan.
    if (filter.Empty()) return dropped;
    SRestorePlan kept;
    // All rules are kept, even one whose roots are all dropped, so each remaining root still finds
    // the prefix it was built on.
    kept.rules = plan.rules;
    for (size_t i = 0; i < plan.roots.size(); ++i) {
        if (!RootSelected(plan.sources[i], plan.contentsOnly[i], filter)) {
            dropped.push_back(plan.given[i]);
            continue;
        }
        kept.roots.push_back(plan.roots[i]);
        kept.sources.push_back(plan.sources[i]);
        kept.contentsOnly.push_back(plan.contentsOnly[i]);
        kept.given.push_back(plan.given[i]);
    }
    // Replaced only after the loop: indices stay valid during it, and if RootSelected throws, the
    // caller's plan is unchanged.
    plan = std::move(kept);
    return dropped;
}

// The item passed to `visit` lives only for that call, so a callback that needs it later must copy
// it.
void WalkPlan(const SRestorePlan& plan, const path_filter_t& filter,
              const std::function<void(const SPreviewItem&)>& visit) {
    const auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(MappingArgsOf(plan));
    auto target = [&](const std::string& source) {
        return util::str_w2utf8(mapping->ToTargetPath(util::str_utf82w(source)));
    };
    for (size_t i = 0; i < plan.roots.size(); ++i) {
        // Goes back through the mapping instead of using plan.sources: under the rule "/b/" ->
        // "/dst/./", the root "/dst/./y" gives "/b/y".
        const std::string source = util::str_w2utf8(mapping->ToSourcePath(util::str_utf82w(plan.roots[i])));
        const SRootStat root = StatRoot(source);
        if (root.kind != SPreviewItem::EKind::Folder) {
            // A root that is not a folder needs no walk; its single item is filled from the probe.
            SPreviewItem item{root.kind, source, target(source), {}, root.size};
            item.mode = root.probe.mode;
            item.uid = root.probe.uid;
            item.gid = root.probe.gid;
            item.mtimeSec = root.probe.mtimeSec;
            item.mtimeNsec = root.probe.mtimeNsec;
            item.device = root.probe.device;
            if (root.kind == SPreviewItem::EKind::Symlink)
                item.linkTarget = posix::posix_file_t::GetSymbolicLinkTargetPath(source);
            visit(item);
            continue;
        }
        lin_dir_enum walk;
        // False for a contents-only root, whose folder is not itself part of the restore.
        for (auto batch = walk.RBegin(util::str_utf82w(source), filter, !plan.contentsOnly[i]); !batch->empty();
             batch = walk.RNext()) {
            for (const auto& e : *batch) {
                SPreviewItem item;
                item.source = Join(e->folder, e->name);
                item.target = target(item.source);
                // File is what remains once the other kinds are ruled out, so a new kind of entry
                // needs its test before it.
                item.kind = e->isDirectory ? SPreviewItem::EKind::Folder
                            : e->isSymlink ? SPreviewItem::EKind::Symlink
                            : (e->isCharDevice || e->isBlockDevice || e->isFifo || e->isSocket)
                                ? SPreviewItem::EKind::Special
                                : SPreviewItem::EKind::File;
                item.linkTarget = e->linkTarget;
                item.size = item.kind == SPreviewItem::EKind::File ? long(e->size) : 0;
                item.mode = e->status.st_mode;
                item.uid = e->status.st_uid;
                item.gid = e->status.st_gid;
                item.mtimeSec = e->status.st_mtim.tv_sec;
                item.mtimeNsec = e->status.st_mtim.tv_nsec;
                // st_rdev is the device a special file represents; st_dev would be the one holding
                // the file system.
                item.device = e->status.st_rdev;
                visit(item);
            }
        }
    }
}

}  // namespace filerestore::linuxflr::cli
