#pragma once
// The reason listed for a source item that could not be read after the walk saw it, in
// the words of the walk's own reasons ("vanished while the source was walked", "could
// not be read: Permission denied"), without the path the failure text repeats.
#include <exception>
#include <string>

namespace filerestore::linuxflr {

// "vanished before it was read" for an item that is gone (ENOENT, ENOTDIR), "could not
// be read: <error text>" for any other failed system call, else the failure's own text.
std::string SourceFailureReason(const std::exception& failure);

}  // namespace filerestore::linuxflr
