/*
 * Turns one item report into a text line or a JSON object. The text forms pass names through
 * EscapeName, while the JSON form keeps them as they are and leaves quoting to the JSON library.
 * Kinds and outcomes share their words between both forms.
 */
#include "CliItemize.h"

#include "CliDryRun.h"
#include "platform/Util.h"

namespace filerestore::linuxflr::cli {

namespace {

const char* KindName(int kind) {
    switch (kind) {
        case EItemKind::Folder: return "folder";
        case EItemKind::Symlink: return "link";
        case EItemKind::HardLink: return "hardlink";
        case EItemKind::Special: return "special";
        // Any kind without a case of its own reads as "file", just as an unlisted outcome reads as
        // "new".
        default: return "file";
    }
}

const char* OutcomeName(int outcome) {
    switch (outcome) {
        case EItemOutcome::Replaced: return "replaced";
        case EItemOutcome::Renamed: return "renamed";
        case EItemOutcome::Abandoned: return "abandoned";
        case EItemOutcome::UpToDate: return "uptodate";
        default: return "new";
    }
}

}  // namespace

std::string FormatItemLine(const SLinuxFlrItemReport& r) {
    // Names as the dry run shows them: a control character in a name can neither end
    // the line nor reach the terminal.
    auto name = [](const std::wstring& path) { return EscapeName(util::str_w2utf8(path)); };
    std::string line = std::string(OutcomeName(r.outcome)) + " " + KindName(r.kind) + " ";
    // An abandoned item is named by its item path, with the reason after it.
    if (r.outcome == EItemOutcome::Abandoned) return line + name(r.itemPath) + ": " + EscapeName(r.reason);
    if (r.outcome == EItemOutcome::Renamed) return line + name(r.itemPath) + " -> " + name(r.finalPath);
    // Falls back to the item path when the report has no final path, so the line still names the
    // item.
    return line + name(r.finalPath.empty() ? r.itemPath : r.finalPath);
}

std::string FormatVerboseLine(const SLinuxFlrItemReport& r) {
    // The caller has to take an empty result as nothing to print.
    if (r.outcome == EItemOutcome::Abandoned || r.outcome == EItemOutcome::UpToDate) return {};
    return EscapeName(util::str_w2utf8(r.finalPath)) + (r.kind == EItemKind::Folder ? "/" : "");
}

nlohmann::json ItemJson(const SLinuxFlrItemReport& r) {
    nlohmann::json item = {{"Item", util::str_w2utf8(r.itemPath)},
                           {"Path", util::str_w2utf8(r.finalPath)},
                           {"Kind", KindName(r.kind)},
                           {"Outcome", OutcomeName(r.outcome)}};
    if (r.outcome == EItemOutcome::Abandoned) item["Reason"] = r.reason;
    return item;
}

}  // namespace filerestore::linuxflr::cli
