/*
 * Stores the five values exactly as passed, so a rule on the sign or range of the size and offset
 * is up to the code around it.
 */
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"

namespace filerestore::linuxflr {

CLinuxFlrDataBlockDescriptor::CLinuxFlrDataBlockDescriptor(const std::wstring& sourcePath,
                                                           const std::wstring& targetPath, unsigned long offset,
                                                           int size, int tryNumber)
    : _sourcePath(sourcePath), _targetPath(targetPath), _offset(offset), _size(size), _tryNumber(tryNumber) {}

}  // namespace filerestore::linuxflr
