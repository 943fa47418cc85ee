/*
 * Moves POSIX ACLs between files, lists of plain entries and a binary record. Reading turns
 * libacl's entries into the lists; setting builds a libacl ACL from a list, validates it and
 * applies it through a descriptor or its /proc path. An empty list stands for "no ACL": it is what
 * reading gives when there is none, and setting it removes what the item holds. A file system
 * without ACLs reads as empty and gets a warn line when an ACL should be set, while other failures
 * throw. The record holds the access list before the default list, and both directions must keep
 * that order.
 */
#include "platform/PosixAcl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/BinaryStream.h"
#include "platform/FsCommon.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace util {

namespace {

// Unserialize refuses any other version, so a change to the entry layout needs a new number here.
constexpr std::int8_t kAclVersion = 1;
constexpr const char* kRecordName = "ACL record";
// Must follow the fields that WriteEntries writes (1 + 4 + 1 bytes), because ReadEntries checks
// its count against it.
constexpr std::size_t kEntryBytes = 6;  // tag, id, perm

// Run on the raw byte before it is cast to tag_t, so that the switches over tags see known values
// from a record.
bool ValidTag(std::uint8_t tag) {
    switch (tag) {
        case CPosixAclValue::UserObj:
        case CPosixAclValue::User:
        case CPosixAclValue::GroupObj:
        case CPosixAclValue::Group:
        case CPosixAclValue::Mask:
        case CPosixAclValue::Other:
            return true;
        default:
            return false;
    }
}

std::string TooManyEntries(std::size_t count) {
    return "ACL of " + std::to_string(count) + " entries exceeds the limit of " +
           std::to_string(CPosixAclValue::kMaxEntries) + " entries that Linux file systems can hold";
}

// The limit is the one ReadEntries applies, so no list is written that would be refused for its
// length on the way back.
void WriteEntries(fsdetail::record_writer& w, const std::vector<CPosixAclValue::entry_t>& entries) {
    if (entries.size() > CPosixAclValue::kMaxEntries)
        throw exc::CRuntimeExc("Failed to serialize ACL record: " + TooManyEntries(entries.size()));
    w.U32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.U8(e.tag);
        w.U32(e.id);
        w.U8(e.perm);
    }
}

std::vector<CPosixAclValue::entry_t> ReadEntries(fsdetail::record_reader& r) {
    const std::uint32_t count = r.U32();
    if (count > CPosixAclValue::kMaxEntries) r.Fail(TooManyEntries(count));
    // Checked before reserve(), so a false count cannot ask for memory the record does not back:
    // 20 bytes left allow 3 entries. Dividing also avoids an overflow. For the access list the
    // rest still includes the default list, so this is an upper bound; a shorter shortfall shows
    // while reading.
    if (count > r.Remaining() / kEntryBytes) r.Fail("entry count " + std::to_string(count) + " exceeds the record");
    std::vector<CPosixAclValue::entry_t> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t tag = r.U8();
        const std::uint32_t id = r.U32();
        const std::uint8_t perm = r.U8();
        if (!ValidTag(tag)) r.Fail("unknown entry tag " + std::to_string(tag));
        // Permissions are three bits: 4 read, 2 write, 1 execute.
        if (perm > 7) r.Fail("invalid entry permissions " + std::to_string(perm));
        entries.push_back({static_cast<CPosixAclValue::tag_t>(tag), id, perm});
    }
    return entries;
}

}  // namespace

void CPosixAclValue::Serialize(io::binary_stream_tt& stream) const {
    fsdetail::record_writer w(kAclVersion);
    WriteEntries(w, accessAcl);
    WriteEntries(w, defaultAcl);
    const std::string& record = w.Finish(kRecordName);
    stream.write(record.data(), static_cast<long>(record.size()));
}

CPosixAclValue CPosixAclValue::Unserialize(io::binary_stream_tt& stream) {
    const std::string body = fsdetail::ReadRecord(stream, kRecordName);
    fsdetail::record_reader r(kRecordName, body);
    const std::uint8_t version = r.U8();
    if (version != static_cast<std::uint8_t>(kAclVersion)) r.Fail("unknown format version " + std::to_string(version));
    CPosixAclValue value;
    value.accessAcl = ReadEntries(r);
    value.defaultAcl = ReadEntries(r);
    r.End();
    return value;
}

}  // namespace util

namespace linuxacl {

using util::CPosixAclValue;
using util::fsdetail::item_handle;
using util::fsdetail::meta_target_t;
using util::fsdetail::ThrowErrno;

namespace {

// acl_t is a pointer to struct __acl_ext, so a unique_ptr to that struct can own an ACL and free
// it on every path, exceptions included.
struct acl_deleter {
    void operator()(void* p) const { ::acl_free(p); }
};
using acl_ptr = std::unique_ptr<struct __acl_ext, acl_deleter>;

// Tells "no ACLs here" from real failures. Callers test errno with it right after the failed call,
// before anything else can change it.
bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

std::vector<CPosixAclValue::entry_t> ToEntries(acl_t acl, const std::string& path) {
    std::vector<CPosixAclValue::entry_t> entries;
    acl_entry_t entry;
    // libacl keeps the position inside the ACL: the first call rewinds it, the later ones move it
    // on.
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (::acl_get_tag_type(entry, &tag) != 0) ThrowErrno("read the ACL of", path, errno);
        CPosixAclValue::entry_t e{};
        e.tag = static_cast<CPosixAclValue::tag_t>(0);
        switch (tag) {
            case ACL_USER_OBJ: e.tag = CPosixAclValue::UserObj; break;
            case ACL_USER: e.tag = CPosixAclValue::User; break;
            case ACL_GROUP_OBJ: e.tag = CPosixAclValue::GroupObj; break;
            case ACL_GROUP: e.tag = CPosixAclValue::Group; break;
            case ACL_MASK: e.tag = CPosixAclValue::Mask; break;
            case ACL_OTHER: e.tag = CPosixAclValue::Other; break;
            default: ThrowErrno("read the ACL of", path, EINVAL);
        }
        // Only named users and groups have an id of their own; for the other tags e.id stays 0.
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // libacl returns an allocated copy, to be freed once the id is read. The tag decides
            // whether it is a uid_t or a gid_t.
            void* q = ::acl_get_qualifier(entry);
            if (!q) ThrowErrno("read the ACL of", path, errno);
            e.id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
            ::acl_free(q);
        }
        acl_permset_t ps;
        if (::acl_get_permset(entry, &ps) != 0) ThrowErrno("read the ACL of", path, errno);
        // Folded into one digit as in chmod: read and execute give 4 + 1 = 5.
        e.perm = static_cast<std::uint8_t>((::acl_get_perm(ps, ACL_READ) == 1 ? 4 : 0) |
                                           (::acl_get_perm(ps, ACL_WRITE) == 1 ? 2 : 0) |
                                           (::acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1 : 0));
        entries.push_back(e);
    }
    return entries;
}

// libacl keeps the entries of an ACL sorted by tag and qualifier and finds the place of
// each new one from the front. Created in descending order, every entry belongs at the
// front, so that building costs linear time rather than quadratic (170,000 entries in
// ascending order took 17 s); the ACL that results is the same in any order.
std::vector<CPosixAclValue::entry_t> InBuildOrder(std::vector<CPosixAclValue::entry_t> entries) {
    // Sorts its own copy, so the caller's list keeps its order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.tag != b.tag ? a.tag > b.tag : a.id > b.id;
    });
    return entries;
}

acl_ptr FromEntries(const std::vector<CPosixAclValue::entry_t>& entries, const std::string& path) {
    // The size is only room reserved ahead; the ACL starts with no entries.
    acl_t raw = ::acl_init(static_cast<int>(entries.size()));
    if (!raw) ThrowErrno("build the ACL of", path, errno);
    acl_ptr acl(raw);
    for (const auto& e : InBuildOrder(entries)) {
        acl_entry_t entry;
        acl_t cur = acl.get();
        // `acl` stays the owner until the call succeeds, so a failure frees the ACL once.
        // Afterwards release() must come before reset(): reset() alone would free the old pointer,
        // which may be the very ACL that `cur` points to.
        if (::acl_create_entry(&cur, &entry) != 0) ThrowErrno("build the ACL of", path, errno);
        (void)acl.release();
        acl.reset(cur);  // acl_create_entry may move the ACL
        // A tag outside the enum leaves this value in place, and acl_set_tag_type refuses it.
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        switch (e.tag) {
            case CPosixAclValue::UserObj: tag = ACL_USER_OBJ; break;
            case CPosixAclValue::User: tag = ACL_USER; break;
            case CPosixAclValue::GroupObj: tag = ACL_GROUP_OBJ; break;
            case CPosixAclValue::Group: tag = ACL_GROUP; break;
            case CPosixAclValue::Mask: tag = ACL_MASK; break;
            case CPosixAclValue::Other: tag = ACL_OTHER; break;
        }
        if (::acl_set_tag_type(entry, tag) != 0) ThrowErrno("build the ACL of", path, errno);
        // The tag has to be set first: acl_set_qualifier accepts only entries already tagged as a
        // named user or group.
        if (tag == ACL_USER || tag == ACL_GROUP) {
            id_t id = e.id;
            if (::acl_set_qualifier(entry, &id) != 0) ThrowErrno("build the ACL of", path, errno);
        }
        acl_permset_t ps;
        // Cleared first, so that the entry ends up with exactly the bits of e.perm.
        if (::acl_get_permset(entry, &ps) != 0 || ::acl_clear_perms(ps) != 0) ThrowErrno("build the ACL of", path, errno);
        if ((e.perm & 4) && ::acl_add_perm(ps, ACL_READ) != 0) ThrowErrno("build the ACL of", path, errno);
        if ((e.perm & 2) && ::acl_add_perm(ps, ACL_WRITE) != 0) ThrowErrno("build the ACL of", path, errno);
        if ((e.perm & 1) && ::acl_add_perm(ps, ACL_EXECUTE) != 0) ThrowErrno("build the ACL of", path, errno);
        if (::acl_set_permset(entry, ps) != 0) ThrowErrno("build the ACL of", path, errno);
    }
    // Some rules hold only for the whole list: one entry each for owner, owning group and others,
    // no user or group named twice, and a mask as soon as one is named. Owner, user 1000, owning
    // group and others without a mask is refused here.
    if (::acl_valid(acl.get()) != 0)
        throw exc::CRuntimeExc("Failed to set the ACL of '" + path + "': the received ACL is not valid");
    return acl;
}

// Reads one ACL of the item; an empty list when the file system has none to give.
std::vector<CPosixAclValue::entry_t> GetAcl(const item_handle& item, acl_type_t type) {
    acl_t raw = ::acl_get_file(item.ProcPath().c_str(), type);
    if (!raw) {
        if (Unsupported(errno) || errno == ENODATA) return {};
        ThrowErrno("read the ACL of", item.Path(), errno);
    }
    acl_ptr acl(raw);
    return ToEntries(acl.get(), item.Path());
}

// True when the item holds the extended attribute `name`.
bool HasXattr(const meta_target_t& item, const char* name) {
    // Size 0 asks only for the length, as with getxattr(2), so an attribute with an empty value
    // counts as held too.
    if (item.GetXattr(name, nullptr, 0) >= 0) return true;
    if (errno == ENODATA || Unsupported(errno)) return false;
    ThrowErrno("read the ACL of", item.Path(), errno);
}

void RemoveXattr(const meta_target_t& item, const char* name) {
    // An attribute that is already gone, or that the file system cannot hold, is the wanted result
    // and no error.
    if (item.RemoveXattr(name) != 0 && errno != ENODATA && !Unsupported(errno))
        ThrowErrno("remove the ACL of", item.Path(), errno);
}

void WarnUnsupported(const std::string& path) {
    logging::cli_log.warn("[LinuxFLR] File system of '" + path + "' does not support POSIX ACLs: the ACL was not restored");
}

// The access ACL through the descriptor itself; a default ACL through /proc/self/fd/N,
// which names exactly the folder the descriptor holds.
int SetOnItem(const meta_target_t& item, acl_type_t type, acl_t acl) {
    // acl_set_fd sets access ACLs only. Default ACLs and path-only descriptors take the /proc path
    // instead.
    if (type == ACL_TYPE_ACCESS && !item.PathOnly()) return ::acl_set_fd(item.Fd(), acl);
    return ::acl_set_file(item.ProcPath().c_str(), type, acl);
}

// Makes one ACL of the item equal to `entries` (none when empty). False, after the
// warn line, when the file system holds no ACLs.
bool SetOne(const meta_target_t& item, acl_type_t type, const std::vector<CPosixAclValue::entry_t>& entries,
            bool mayHoldAcl) {
    const char* name = type == ACL_TYPE_ACCESS ? "system.posix_acl_access" : "system.posix_acl_default";
    // Removal works on the attribute directly, without libacl. `mayHoldAcl` matters only here:
    // false saves the lookup, but it must be true if the item may have inherited an ACL, or that
    // ACL stays.
    if (entries.empty()) {
        if (mayHoldAcl && HasXattr(item, name)) RemoveXattr(item, name);
        return true;
    }
    acl_ptr a = FromEntries(entries, item.Path());
    if (SetOnItem(item, type, a.get()) == 0) return true;
    if (!Unsupported(errno)) ThrowErrno("set the ACL of", item.Path(), errno);
    WarnUnsupported(item.Path());
    return false;
}

void SetAcl(const meta_target_t& item, const CPosixAclValue& acl, bool mayHoldAcl = true) {
    // Links carry no ACL, so there is nothing to set or remove; the warn line comes only when
    // entries are lost.
    if (item.IsLink()) {
        if (!acl.Empty()) WarnUnsupported(item.Path());
        return;
    }
    // Tested before either ACL is touched, so a refused item is left as it was. After that, a
    // false result for the access ACL skips the default one, which keeps it to one warn line per
    // item.
    if (!acl.defaultAcl.empty() && !item.IsDirectory())
        throw exc::CRuntimeExc("Failed to set the ACL of '" + item.Path() + "': a default ACL needs a folder");
    // An item without an extended ACL ends up without one, also when the target gave it
    // one (inherited from a default ACL of its folder): the mode alone stays.
    if (SetOne(item, ACL_TYPE_ACCESS, acl.accessAcl, mayHoldAcl) && item.IsDirectory())
        SetOne(item, ACL_TYPE_DEFAULT, acl.defaultAcl, mayHoldAcl);
}

}  // namespace

CPosixAclValue CLinuxAcl::GetAclForFile(const std::string& path) {
    item_handle item(path, item_handle::ELink::Kept, "read the ACL of");
    CPosixAclValue value;
    if (item.IsLink()) return value;  // links carry no ACL
    auto access = GetAcl(item, ACL_TYPE_ACCESS);
    // Without an extended ACL, libacl makes up three entries from the mode bits of owner, group
    // and others. They say nothing the mode does not, so they are reported as none. A named user
    // brings a mask along and makes five.
    if (access.size() > 3) value.accessAcl = std::move(access);
    // The mode does not mirror a default ACL, so this one is kept even with just three entries.
    if (item.IsDirectory()) value.defaultAcl = GetAcl(item, ACL_TYPE_DEFAULT);
    return value;
}

void CLinuxAcl::SetAclForFile(const std::string& path, const CPosixAclValue& acl) {
    item_handle item(path, item_handle::ELink::Kept, "set the ACL of");
    SetAcl(meta_target_t::OfHandle(item), acl);
}

void CLinuxAcl::SetAclForFd(int fd, const std::string& path, const CPosixAclValue& acl, bool pathOnly) {
    SetAcl(meta_target_t::OfFd(fd, pathOnly, path), acl);
}

// For callers that already have the item's stat data. The descriptor is taken as not path-only, so
// the access ACL is set through it directly.
void CLinuxAcl::SetAclForFd(int fd, const std::string& path, const CPosixAclValue& acl, const struct stat& st,
                            bool mayHoldAcl) {
    SetAcl(meta_target_t::OfFd(fd, false, path, st), acl, mayHoldAcl);
}

}  // namespace linuxacl
