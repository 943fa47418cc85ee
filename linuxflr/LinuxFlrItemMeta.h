#pragma once
// File information and POSIX ACL of one item, carried from source to target.
#include <memory>
#include <string>

#include "platform/FileInfo.h"
#include "platform/PosixAcl.h"

namespace filerestore::linuxflr {

class CLinuxFlrStream;

class CLinuxFlrItemMeta {
public:
    CLinuxFlrItemMeta(const util::CFileInfo& info, util::CPosixAclValue acl);

    // Collects both records from the item at `path` (UTF-8).
    static std::shared_ptr<CLinuxFlrItemMeta> Collect(const std::string& path);
    // Applies the file information, then the ACL, to the item at `path` (UTF-8). The
    // guest does not use it: its writer applies both through the item's descriptor.
    void Apply(const std::string& path) const;

    void Write(CLinuxFlrStream& stream) const;
    static std::shared_ptr<CLinuxFlrItemMeta> Read(CLinuxFlrStream& stream);

    const util::CFileInfo& FileInfo() const { return _info; }
    const util::CPosixAclValue& Acl() const { return _acl; }

private:
    util::CFileInfo _info;
    util::CPosixAclValue _acl;
};

}  // namespace filerestore::linuxflr
