/*
 * Gathers the file information and ACL of one item, moves them across a stream and puts them back
 * on a path. Both Collect variants fill a CFileInfo and end in WithAcl, which decides whether the
 * ACL is read from the item or left empty. Write and Read carry the two records through the
 * stream's raw layer.
 */
#include "linuxflr/wire/LinuxFlrItemMeta.h"

#include <utility>

#include "linuxflr/LinuxFlrStream.h"

namespace filerestore::linuxflr {

CLinuxFlrItemMeta::CLinuxFlrItemMeta(const util::CFileInfo& info, util::CPosixAclValue acl)
    : _info(info), _acl(std::move(acl)) {}

std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::Collect(const std::string& path) {
    util::CFileInfo info;
    // Starts as true, so the ACL is still read unless the call below clears the flag.
    bool mayHoldAcl = true;
    // The item's own attributes: a link at the final component is never followed.
    info.getInfoForFile(path, false, &mayHoldAcl);
    return WithAcl(path, info, mayHoldAcl);
}

std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::Collect(const std::string& path, const struct stat& st) {
    util::CFileInfo info;
    bool mayHoldAcl = true;
    info.getInfoFromStat(path, st, &mayHoldAcl);
    return WithAcl(path, info, mayHoldAcl);
}

std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::WithAcl(const std::string& path, const util::CFileInfo& info,
                                                              bool mayHoldAcl) {
    // An item whose attribute names list no ACL has none to read.
    util::CPosixAclValue acl = mayHoldAcl ? linuxacl::CLinuxAcl::GetAclForFile(path) : util::CPosixAclValue();
    return std::make_shared<CLinuxFlrItemMeta>(info, std::move(acl));
}

void CLinuxFlrItemMeta::Apply(const std::string& path) const {
    _info.applyMetaForFile(path);
    // The ACL goes last because a mode change made after it would alter the ACL's mask.
    linuxacl::CLinuxAcl::SetAclForFile(path, _acl);
}

void CLinuxFlrItemMeta::Write(CLinuxFlrStream& stream) const {
    _info.Serialize(stream.RawStream());
    _acl.Serialize(stream.RawStream());
}

std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrItemMeta::Read(CLinuxFlrStream& stream) {
    util::CFileInfo info;
    info.DeSerialize(stream.RawStream());
    // No tag or length separates the two records here, so this order must match Write.
    util::CPosixAclValue acl = util::CPosixAclValue::Unserialize(stream.RawStream());
    return std::make_shared<CLinuxFlrItemMeta>(info, std::move(acl));
}

}  // namespace filerestore::linuxflr
