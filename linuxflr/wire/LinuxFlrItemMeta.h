#pragma once
// File information and POSIX ACL of one item, carried from source to target.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/FileInfo.h"
#include "platform/PosixAcl.h"

namespace filerestore::linuxflr {

class CLinuxFlrStream;

class CLinuxFlrItemMeta {
public:
    CLinuxFlrItemMeta(const util::CFileInfo& info, util::CPosixAclValue acl);

    // Collects both records from the item at `path` (UTF-8); the ACL is read only when
    // the item's attribute names list one.
    static std::shared_ptr<CLinuxFlrItemMeta> Collect(const std::string& path);
    // The same with `st`, the item's lstat just taken by the walk, which is not taken
    // again: an item without extended attributes costs one llistxattr.
    static std::shared_ptr<CLinuxFlrItemMeta> Collect(const std::string& path, const struct stat& st);
    // Applies the file information, then the ACL, to the item at `path` (UTF-8). The
    // guest does not use it: its writer applies both through the item's descriptor.
    void Apply(const std::string& path) const;

    void Write(CLinuxFlrStream& stream) const;
    static std::shared_ptr<CLinuxFlrItemMeta> Read(CLinuxFlrStream& stream);

    const util::CFileInfo& FileInfo() const { return _info; }
    const util::CPosixAclValue& Acl() const { return _acl; }

private:
    static std::shared_ptr<CLinuxFlrItemMeta> WithAcl(const std::string& path, const util::CFileInfo& info,
                                                      bool mayHoldAcl);

    util::CFileInfo _info;
    util::CPosixAclValue _acl;
};

}  // namespace filerestore::linuxflr
