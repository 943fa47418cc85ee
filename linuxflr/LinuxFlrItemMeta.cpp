/*
 * Gathers an item's file information and ACL at the source, carries both over the stream and can
 * put them on a target item.
 */
#include "linuxflr/LinuxFlrItemMeta.h"

#include <utility>

#include "linuxflr/LinuxFlrStream.h"

namespace filerestore::linuxflr {

CLinuxFlrItemMeta::CLinuxFlrItemMeta(const util::CFileInfo& info, util::CPosixAclValue acl)
    : _info(info), _acl(std::move(acl)) {}

std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::Collect(const std::string& path) {
    util::CFileInfo info;
    // The item's own attributes: a link at the final component is never followed.
    info.getInfoForFile(path, false);
    return std::make_shared<CLinuxFlrItemMeta>(info, linuxacl::CLinuxAcl::GetAclForFile(path));
}

void CLinuxFlrItemMeta::Apply(const std::string& path) const {
    _info.applyMetaForFile(path);
    linuxacl::CLinuxAcl::SetAclForFile(path, _acl);
}

void CLinuxFlrItemMeta::Write(CLinuxFlrStream& stream) const {
    _info.Serialize(stream.RawStream());
    _acl.Serialize(stream.RawStream());
}

// Must read in the order Write uses, file information and then ACL: this class puts no marker
// between the two records, so swapping them on one side would misread both and whatever follows on
// the stream.
std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::Read(CLinuxFlrStream& stream) {
    util::CFileInfo info;
    info.DeSerialize(stream.RawStream());
    util::CPosixAclValue acl = util::CPosixAclValue::Unserialize(stream.RawStream());
    return std::make_shared<CLinuxFlrItemMeta>(info, std::move(acl));
}

}  // namespace filerestore::linuxflr
