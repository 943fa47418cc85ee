#pragma once
// Texts of the item reports: one line per item for --itemize, one JSON object per item
// for the --json summary.
#include <string>

#include <nlohmann/json.hpp>

#include "linuxflr/wire/LinuxFlrExtension.h"

namespace filerestore::linuxflr::cli {

// "new file /srv/r/a", "renamed folder /srv/r/d -> /srv/r/d.RESTORED-20240101000000",
// "replaced link /srv/r/l", "abandoned file /mnt/b/x: Permission denied", "uptodate file
// /srv/r/b"; names escaped as the dry run escapes them ("a\nb").
std::string FormatItemLine(const SLinuxFlrItemReport& report);
// What -v shows of an item, as rsync -v names it: where it went, a folder with a "/"
// at the end, escaped as -i escapes; "" for an abandoned item (listed at the end) and
// for one left alone as up to date (nothing was sent).
std::string FormatVerboseLine(const SLinuxFlrItemReport& report);
// {"Item": ..., "Path": ..., "Kind": ..., "Outcome": ..., "Reason": ...}; the reason
// only for abandoned items.
nlohmann::json ItemJson(const SLinuxFlrItemReport& report);

}  // namespace filerestore::linuxflr::cli
