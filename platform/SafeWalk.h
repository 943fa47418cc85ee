#pragma once
// Opens a folder named by an absolute path the way a privileged process may trust it,
// whoever owns the folders on the way: the path is walked from "/" one component at a
// time, and a symbolic link on the way is followed only when that cannot let one user
// redirect the walk into what another user owns.
//
// The rule, for each step taken through a symbolic link (onto the link itself, from the
// link to where its text starts, "/" or the link's own folder, and every step the
// link's text spells out): the step is safe when it starts at an item owned by root,
// or ends at an item of the same owner. So a link that root made in a root folder
// (/srv -> /data/srv) is followed, and a link that an ordinary user owns is followed
// only within what she owns herself; /home/alice/restore -> /etc, or a link of alice's
// in her folder that leads out of it through "..", is refused with a text that names
// the link and its owner. Steps the path itself names are taken as the kernel takes
// them (the administrator wrote them), never through a link without the rule.
#include <functional>
#include <string>

#include <sys/stat.h>

#include "platform/FsCommon.h"

namespace filesys {

// True when a step from `from` to `to` would pass from an ordinary user's item to an
// item another user owns.
bool UnsafeTransition(const struct stat& from, const struct stat& to);

// Opens the folder at `path` (O_PATH), creating missing folders the path itself names
// (mode 0777 less the umask, as mkdir -p; `beforeCreate` is called first with each,
// outermost first). Throws exc::CRuntimeExc naming what was refused or failed.
util::fsdetail::unique_fd OpenFolderSafely(const std::string& path,
                                           const std::function<void(const std::string&)>& beforeCreate);

}  // namespace filesys
