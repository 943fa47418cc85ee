/*
 * Carries one retry request through the retry window of the context, which merges requests by file
 * and offset; the constructor sets the values and there are no setters.
 */
#pragma once
// A block that the guest asked to be sent again.
#include <string>

namespace filerestore::linuxflr {

class CLinuxFlrDataBlockDescriptor {
public:
    CLinuxFlrDataBlockDescriptor(const std::wstring& sourcePath, const std::wstring& targetPath, unsigned long offset,
                                 int size, int tryNumber);

    // A copy, which stays usable after the descriptor is gone.
    std::wstring SourcePath() const { return _sourcePath; }
    std::wstring TargetPath() const { return _targetPath; }
    unsigned long Offset() const { return _offset; }
    int Size() const { return _size; }
    int TryNumber() const { return _tryNumber; }

private:
    std::wstring _sourcePath;
    std::wstring _targetPath;
    unsigned long _offset;
    int _size;
    int _tryNumber;
};

}  // namespace filerestore::linuxflr
