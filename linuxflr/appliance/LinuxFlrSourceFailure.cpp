/*
 * A dynamic_cast picks out failures that carry an errno, so the reason is built from that code and
 * not from the exception's text, which repeats the path.
 */
#include "linuxflr/appliance/LinuxFlrSourceFailure.h"

#include <cerrno>

#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

std::string SourceFailureReason(const std::exception& failure) {
    const auto* system = dynamic_cast<const exc::CSystemExc*>(&failure);
    if (!system) return failure.what();
    if (system->Error() == ENOENT || system->Error() == ENOTDIR) return "vanished before it was read";
    return "could not be read: " + util::str_from_errno(system->Error());
}

}  // namespace filerestore::linuxflr
