/*
 * Lists what a restore would do and adds up the totals, without writing to the target. RunDryRun
 * has WalkPlan call it for each item; for a local target CTargetPreview::Place then decides the
 * final path and the action, and the item is printed as a text line or a JSON object. The preview
 * remembers the items it has placed in _created and the folders it has renamed in _renamed, so
 * each answer depends on the items before it. A folder therefore has to come before what lies
 * below it.
 */
#include "CliDryRun.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <iostream>

#include <nlohmann/json.hpp>

#include "CliProgress.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/UnixSocket.h"

namespace filerestore::linuxflr::cli {

namespace {

// Takes off one slash at most and leaves "/" alone, which would otherwise become empty.
std::string WithoutTailSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string WithTailSlash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

const char* ActionName(CTargetPreview::EAction action) {
    switch (action) {
        case CTargetPreview::EAction::New: return "new";
        case CTargetPreview::EAction::Overwrite: return "overwrite";
        case CTargetPreview::EAction::Rename: return "rename";
        case CTargetPreview::EAction::UpToDate: return "uptodate";
    }
    return "?";
}

const char* KindName(SPreviewItem::EKind kind) {
    switch (kind) {
        case SPreviewItem::EKind::Folder: return "folder";
        case SPreviewItem::EKind::File: return "file";
        case SPreviewItem::EKind::Symlink: return "symlink";
        case SPreviewItem::EKind::Special: return "special";
    }
    return "?";
}

// Length of the valid UTF-8 sequence at `s[i]`, 0 when it is none.
size_t Utf8Length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x80 matches none of the tests and gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // Each further byte must have 10 as its top bits, which is 2 after the shift.
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

struct STotals {
    long folders = 0, files = 0, bytes = 0, special = 0;
    bool specialRestored = false;  // the extension restores FIFOs, sockets and devices
    long actions[4] = {0, 0, 0, 0};  // by EAction; up to date: left out of the counts above
};

// The line of one item: "ACTION PATH" for a local target, "PATH" for a remote one.
std::string ItemLine(const SPreviewItem& item, const std::string& path, const char* action) {
    std::string line;
    if (action) {
        line = action;
        // Pads the action to a fixed column; "overwrite", the longest with nine letters, still
        // gets one space after it.
        line.resize(10, ' ');
    }
    line += EscapeName(DisplayPath(path));
    if (item.kind == SPreviewItem::EKind::Folder && line.back() != '/') line += '/';
    if (item.kind == SPreviewItem::EKind::Symlink) line += " -> " + EscapeName(item.linkTarget);
    return line;
}

std::string TotalsLine(const STotals& t, bool local) {
    // Special files count as items only when they would be restored; otherwise they appear in the
    // "skipped" part at the end.
    const long special = t.specialRestored ? t.special : 0;
    std::string text = "Dry run: would restore " + std::to_string(t.folders + t.files + special) + " items (" +
                       std::to_string(t.folders) + (t.folders == 1 ? " folder, " : " folders, ") +
                       std::to_string(t.files) + (t.files == 1 ? " file" : " files");
    if (special > 0) text += ", " + std::to_string(special) + (special == 1 ? " special file" : " special files");
    text += "), " + FormatBytes(t.bytes);
    if (local)
        text += ": " + std::to_string(t.actions[0]) + " new, " + std::to_string(t.actions[1]) + " overwritten, " +
                std::to_string(t.actions[2]) + " renamed";
    if (t.actions[3] > 0) text += "; " + std::to_string(t.actions[3]) + " up to date";
    if (t.special > 0 && !t.specialRestored)
        text += "; " + std::to_string(t.special) + (t.special == 1 ? " special file" : " special files") + " skipped";
    return text + "; nothing was written";
}

void PrintJson(const nlohmann::json& object) {
    // File names may hold bytes that are no UTF-8. By default dump() throws on these; with
    // `replace` it writes the replacement character, and one bad name does not end the run.
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

std::string EscapeName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t n = Utf8Length(name, i);
        // The backslash is doubled so that a name holding a real "\n" of two characters differs
        // from one holding a newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (n == 0 || c < 0x20 || c == 0x7f) {
            char code[8];
            // Three octal digits in every case, so a digit that follows in the name is not read as
            // part of the escape: the byte 0x1b becomes "\033".
            std::snprintf(code, sizeof code, "\\%03o", unsigned(c));
            out += code;
        } else {
            // A valid sequence is copied whole and skipped as a whole, so its later bytes are not
            // tested as first bytes.
            out.append(name, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return out;
}

CTargetPreview::CTargetPreview(bool overwrite, std::string pointTime, bool update, bool compareOwners)
    : _overwrite(overwrite), _pointTime(std::move(pointTime)), _update(update), _compareOwners(compareOwners) {}

// Looks at the run's own items first: they are not on the disk, but the real restore would find
// them there.
bool CTargetPreview::Exists(const std::string& path) const {
    return _created.count(LexicalNormal(path)) > 0 ||
           util::fs_probe_item(path).kind != util::item_probe_t::EKind::None;
}

bool CTargetPreview::IsFolder(const std::string& path) const {
    const auto it = _created.find(LexicalNormal(path));
    // The run's own record wins over the disk, where an overwritten item still has its old kind.
    if (it != _created.end()) return it->second;
    return util::fs_probe_item(path).kind == util::item_probe_t::EKind::Folder;
}

std::string CTargetPreview::Redirect(const std::string& path) const {
    // The slash at the end makes the prefix test stop at whole names: with "/r/d/" renamed to
    // "/r/d.RESTORED-T/", "/r/d/x" becomes "/r/d.RESTORED-T/x", while "/r/dx" stays as it is. The
    // map is sorted, so of several matching folders the outermost is used, and only that one.
    const std::string p = WithTailSlash(path);
    for (const auto& [key, value] : _renamed)
        if (p.compare(0, key.size(), key) == 0) return WithoutTailSlash(value + p.substr(key.size()));
    return WithoutTailSlash(p);
}

CTargetPreview::SOutcome CTargetPreview::Place(const SPreviewItem& item) {
    // Redirected before any test, so that an item below a renamed folder is compared with what is
    // at its new place and not with the old folder's content.
    const std::string path = Redirect(item.target);
    if (_update && IsUpToDate(item, path)) return {EAction::UpToDate, path};
    return item.kind == SPreviewItem::EKind::Folder ? PlaceFolder(path)
                                                    : PlaceOther(path, item.kind == SPreviewItem::EKind::File);
}

// The guest's quick check. Only what was there before the run counts: an item this run
// made at the path was not what the source has.
bool CTargetPreview::IsUpToDate(const SPreviewItem& item, const std::string& path) const {
    using EKind = SPreviewItem::EKind;
    // A folder is never up to date; it goes on to PlaceFolder, which merges it into the one there.
    if (item.kind == EKind::Folder || _created.count(LexicalNormal(path)) > 0) return false;
    const util::item_probe_t there = util::fs_probe_item(path);
    // For a link only the target text counts; times, mode and owner are not compared.
    if (item.kind == EKind::Symlink)
        return there.kind == util::item_probe_t::EKind::Symlink &&
               posix::posix_file_t::GetSymbolicLinkTargetPath(path) == item.linkTarget;
    const unsigned kPermissions = 07777, kType = 0170000;
    // The contents are not read. Times must agree to the nanosecond, and the permission mask takes
    // in the setuid, setgid and sticky bits.
    const bool same = there.mtimeSec == item.mtimeSec && there.mtimeNsec == item.mtimeNsec &&
                      (there.mode & kPermissions) == (item.mode & kPermissions) &&
                      (!_compareOwners || (there.uid == item.uid && there.gid == item.gid));
    // The type bits are compared as well, since a FIFO and a socket are both Special and could
    // agree in all the rest.
    if (item.kind == EKind::Special)
        return same && there.kind == util::item_probe_t::EKind::Special && (there.mode & kType) == (item.mode & kType) &&
               there.device == item.device;
    return same && there.kind == util::item_probe_t::EKind::File && long(there.size) == item.size;
}

CTargetPreview::SOutcome CTargetPreview::PlaceFolder(std::string path) {
    SOutcome outcome;
    if (Exists(path)) {
        if (_overwrite || (_update && IsFolder(path))) {
            outcome.action = EAction::Overwrite;  // a folder is merged into, anything else removed
        } else {
            // For "/r/d" and the time T this tries "/r/d.RESTORED-T", then "/r/d.RESTORED-T-1",
            // "-2" and so on until a name is free.
            const std::string base = path + ".RESTORED-" + _pointTime;
            std::string candidate = base;
            for (int n = 1; Exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
            // From here on Redirect sends the items below the old folder to the new one.
            _renamed[WithTailSlash(path)] = WithTailSlash(candidate);
            path = candidate;
            outcome.action = EAction::Rename;
        }
    }
    // Recorded for a merged folder too, so that later items meet it as a folder even where a file
    // was overwritten.
    _created[LexicalNormal(path)] = true;
    outcome.path = path;
    return outcome;
}

CTargetPreview::SOutcome CTargetPreview::PlaceOther(std::string path, bool isFile) {
    SOutcome outcome;
    if (Exists(path)) {
        // A finished file replaces a file or link in one rename, never a folder: it is kept
        // beside one even in overwrite mode. A link takes the place of an empty folder.
        const bool folder = IsFolder(path);
        // So in overwrite mode a file that meets a folder is renamed, while a link or special file
        // is renamed only if that folder has something in it.
        if (_overwrite && (!folder || (!isFile && IsEmptyFolder(path)))) {
            outcome.action = EAction::Overwrite;
        } else {
            // An older copy of that name is replaced; a file meeting a folder there takes
            // the first free "-n" name instead.
            const std::string base = path + ".RESTORED-" + _pointTime;
            path = base;
            // For a file, the first round asks only whether a folder has the base name; if not,
            // that name is used even when taken. If so, the rounds after it look for a free name:
            // "-1", then "-2". For other kinds the loop does not run.
            for (int n = 1; isFile && (n == 1 ? IsFolder(base) : Exists(path)); ++n)
                path = base + "-" + std::to_string(n);
            outcome.action = EAction::Rename;
        }
    }
    // Marks the path as no folder, which replaces an earlier entry for an empty folder that a link
    // has taken over.
    _created[LexicalNormal(path)] = false;
    outcome.path = path;
    return outcome;
}

bool CTargetPreview::IsEmptyFolder(const std::string& path) const {
    const std::string prefix = LexicalNormal(path) + "/";
    // Keys are sorted, so the first one not less than "/r/d/" is an item below "/r/d" if the run
    // has placed one there. Such an item is not on the disk yet, and listing the folder would miss
    // it.
    const auto below = _created.lower_bound(prefix);
    if (below != _created.end() && below->first.compare(0, prefix.size(), prefix) == 0) return false;
    // A folder that cannot be listed was created by this run, with nothing below it.
    return util::fs_folder_is_empty(path);
}

int RunDryRun(const SRestoreOptions& o, const SRestorePlan& plan) {
    const bool local = o.remote.empty();  // as the plan: an agent on a Unix socket writes here too
    // Owners are compared only when running as root, since an ordinary user cannot give files to
    // another owner.
    CTargetPreview preview(o.overwrite, o.pointTime, o.update, posix::effective_uid() == 0);
    STotals totals;
    totals.specialRestored = !o.plainProtocol;
    WalkPlan(plan, FilterOf(o), [&](const SPreviewItem& item) {
        if (item.kind == SPreviewItem::EKind::Special) {
            // Counted before the return below, so that skipped special files still show up in the
            // totals.
            ++totals.special;
            if (!totals.specialRestored) return;
        } else {
            ++(item.kind == SPreviewItem::EKind::Folder ? totals.folders : totals.files);
        }
        std::string path = item.target;
        // Stays null for a remote target, whose state is not examined; the text line and the JSON
        // object then carry no action.
        const char* action = nullptr;
        if (local) {
            const CTargetPreview::SOutcome outcome = preview.Place(item);
            // The enumerators of EAction are the indexes of `actions`, so their order must match
            // what TotalsLine and the summary read.
            ++totals.actions[int(outcome.action)];
            // Neither listed nor counted, as the restore neither sends nor itemizes it.
            if (outcome.action == CTargetPreview::EAction::UpToDate) {
                // Takes back the count made above. Folders need no case here, as IsUpToDate
                // refuses them.
                --(item.kind == SPreviewItem::EKind::Special ? totals.special : totals.files);
                return;
            }
            path = outcome.path;
            action = ActionName(outcome.action);
        }
        // Added only now, so the bytes of skipped and up-to-date items are left out.
        totals.bytes += item.size;
        if (!o.json) {
            std::cout << ItemLine(item, path, action) << '\n';
            return;
        }
        nlohmann::json object = {{"DryRun.Type", KindName(item.kind)},
                                 {"DryRun.Path", DisplayPath(path)},
                                 {"DryRun.Source", item.source}};
        if (action) object["DryRun.Action"] = action;
        if (item.kind == SPreviewItem::EKind::File) object["DryRun.Size"] = item.size;
        if (item.kind == SPreviewItem::EKind::Symlink) object["DryRun.LinkTarget"] = item.linkTarget;
        PrintJson(object);
    });
    if (o.json) {
        nlohmann::json summary = {{"Summary.Status", "ok"},
                                  {"Summary.ExitStatus", 0},
                                  {"Summary.DryRun", true},
                                  {"Summary.DirectoriesToRestore", totals.folders},
                                  {"Summary.FilesToRestore", totals.files},
                                  {"Summary.BytesToRestore", totals.bytes},
                                  {"Summary.SpecialFilesSkipped", totals.specialRestored ? 0 : totals.special}};
        if (totals.specialRestored) summary["Summary.SpecialFilesToRestore"] = totals.special;
        if (local) {
            summary["Summary.New"] = totals.actions[0];
            summary["Summary.Overwritten"] = totals.actions[1];
            summary["Summary.Renamed"] = totals.actions[2];
            summary["Summary.UpToDate"] = totals.actions[3];
        }
        PrintJson(summary);
    }
    // Flushed first so that the totals follow the list when both streams go to one terminal. The
    // totals use stderr, which leaves stdout to the items and JSON objects.
    std::cout << std::flush;
    std::cerr << TotalsLine(totals, local) << "\n";
    return 0;
}

}  // namespace filerestore::linuxflr::cli
