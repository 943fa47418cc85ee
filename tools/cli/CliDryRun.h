#pragma once
// `linuxflr restore --dry-run`: walks and maps the plan as the restore would, and lists
// each item with its target path; for a local target also what the guest would do with
// it (create it, overwrite what is there, or give it a ".RESTORED-" name). Nothing is
// written and nothing is started.
#include <map>
#include <string>

#include "CliOptions.h"
#include "CliPlan.h"
#include "CliPreview.h"

namespace filerestore::linuxflr::cli {

// Predicts the guest's placement of items on a local target, in restore order: the
// existence tests of the guest, its ".RESTORED-" names and its redirection of what lies
// below a renamed folder, over the target as it is plus what the run itself creates.
// With update, a file already there with the item's size, modification time, permission
// bits (and, with `compareOwners`, owner and group) and a link with the item's target are
// left alone, and a folder there is merged into whatever the mode.
class CTargetPreview {
public:
    enum class EAction { New, Overwrite, Rename, UpToDate };
    struct SOutcome {
        EAction action = EAction::New;
        std::string path;  // where the item would be written
    };

    CTargetPreview(bool overwrite, std::string pointTime, bool update = false, bool compareOwners = true);
    SOutcome Place(const SPreviewItem& item);

private:
    bool IsUpToDate(const SPreviewItem& item, const std::string& path) const;
    bool Exists(const std::string& path) const;
    bool IsFolder(const std::string& path) const;
    std::string Redirect(const std::string& path) const;
    SOutcome PlaceFolder(std::string path);
    SOutcome PlaceOther(std::string path, bool isFile);
    bool IsEmptyFolder(const std::string& path) const;

    bool _overwrite;
    std::string _pointTime;
    bool _update;
    bool _compareOwners;
    std::map<std::string, std::string> _renamed;  // old folder "/" -> new folder "/", as the guest keys them
    std::map<std::string, bool> _created;         // normalized path -> is a folder
};

// Runs the dry run of `plan`; returns the exit status.
int RunDryRun(const SRestoreOptions& options, const SRestorePlan& plan);

// A name as one line: backslash, control characters and bytes that are no UTF-8 as
// backslash escapes (\n, \t, \ooo), as `ls -b` shows them.
std::string EscapeName(const std::string& name);

}  // namespace filerestore::linuxflr::cli
