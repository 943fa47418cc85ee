#include "platform/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/BinaryStream.h"
#include "platform/FsCommon.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace util {

using fsdetail::item_handle;
using fsdetail::ThrowErrno;

namespace {

constexpr std::int8_t kFileInfoVersion = 1;
constexpr const char* kRecordName = "file information record";
constexpr int kRaceRetries = 8;
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Namespaces carried by the record. system.* holds views of other metadata (POSIX ACLs
// travel in their own record) that belong to one kind of file system.
bool CarriedName(const std::string& name) {
    return StartsWith(name, "user.") || StartsWith(name, "trusted.") || StartsWith(name, "security.");
}

// Extra attributes on a target that the record lacks are removed in these namespaces;
// security.* labels are the target system's own (SELinux assigns them on creation).
bool RemovableName(const std::string& name) { return StartsWith(name, "user.") || StartsWith(name, "trusted."); }

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

using xattr_target_t = fsdetail::meta_target_t;

// Names of the item's extended attributes, of every namespace, in the order listed;
// empty when the file system has none. `supported` becomes false when the file system
// cannot list them.
std::vector<std::string> ListAllNames(const xattr_target_t& target, const std::string& path, bool* supported = nullptr) {
    if (supported) *supported = true;
    for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
        ssize_t size = target.ListXattr(nullptr, 0);
        if (size < 0) {
            if (Unsupported(errno)) {
                if (supported) *supported = false;
                return {};
            }
            ThrowErrno("list extended attributes of", path, errno);
        }
        if (size == 0) return {};
        std::string buf(static_cast<std::size_t>(size), '\0');
        ssize_t got = target.ListXattr(buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // grew meanwhile
            ThrowErrno("list extended attributes of", path, errno);
        }
        std::vector<std::string> names;
        std::size_t pos = 0;
        while (pos < static_cast<std::size_t>(got)) {
            std::size_t end = buf.find('\0', pos);
            if (end == std::string::npos || end > static_cast<std::size_t>(got)) end = static_cast<std::size_t>(got);
            if (end > pos) names.push_back(buf.substr(pos, end - pos));
            pos = end + 1;
        }
        return names;
    }
    ThrowErrno("list extended attributes of", path, ERANGE);
}

// The carried names among `all`, sorted.
std::vector<std::string> CarriedNames(std::vector<std::string> all) {
    std::vector<std::string> names;
    for (auto& name : all)
        if (CarriedName(name)) names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    return names;
}

// False only when `names`, read from a file system that lists its attributes, name no
// POSIX ACL.
bool MayHoldAcl(const std::vector<std::string>& names, bool supported) {
    if (!supported) return true;
    for (const auto& name : names)
        if (name == "system.posix_acl_access" || name == "system.posix_acl_default") return true;
    return false;
}

// The value of one attribute; false when it vanished meanwhile.
bool GetValue(const xattr_target_t& target, const std::string& path, const std::string& name, std::string& value) {
    for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
        ssize_t size = target.GetXattr(name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return false;
            ThrowErrno("read extended attribute " + name + " of", path, errno);
        }
        if (static_cast<std::size_t>(size) > fsdetail::kMaxXattrValue)
            ThrowErrno("read extended attribute " + name + " of", path, E2BIG);
        value.assign(static_cast<std::size_t>(size), '\0');
        if (size == 0) return true;
        ssize_t got = target.GetXattr(name, value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) continue;
            if (errno == ENODATA) return false;
            ThrowErrno("read extended attribute " + name + " of", path, errno);
        }
        value.resize(static_cast<std::size_t>(got));
        return true;
    }
    ThrowErrno("read extended attribute " + name + " of", path, ERANGE);
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

void CFileInfo::getInfoForFile(const std::string& path, bool followLink, bool* mayHoldAcl) {
    const auto link = followLink ? item_handle::ELink::Followed : item_handle::ELink::Kept;
    item_handle item(path, link, "read file information of");
    Read(fsdetail::meta_target_t::OfHandle(item), mayHoldAcl);
}

void CFileInfo::getInfoFromStat(const std::string& path, const struct stat& st, bool* mayHoldAcl) {
    Read(fsdetail::meta_target_t::OfPath(path, st), mayHoldAcl);
}

void CFileInfo::Read(const fsdetail::meta_target_t& target, bool* mayHoldAcl) {
    const std::string& path = target.Path();
    const struct stat& st = target.Stat();
    mode = st.st_mode;
    uid = st.st_uid;
    gid = st.st_gid;
    atimeSec = st.st_atim.tv_sec;
    atimeNsec = st.st_atim.tv_nsec;
    mtimeSec = st.st_mtim.tv_sec;
    mtimeNsec = st.st_mtim.tv_nsec;
    xattrs.clear();
    bool supported = true;
    std::vector<std::string> all = ListAllNames(target, path, &supported);
    if (mayHoldAcl) *mayHoldAcl = MayHoldAcl(all, supported);
    for (const auto& name : CarriedNames(std::move(all))) {
        std::string value;
        if (GetValue(target, path, name, value)) xattrs.push_back({name, std::move(value)});
    }
}

SMetaNotApplied CFileInfo::applyMetaForFile(const std::string& path) const {
    item_handle item(path, item_handle::ELink::Kept, "apply file information to");
    return ApplyTo(fsdetail::meta_target_t::OfHandle(item));
}

SMetaNotApplied CFileInfo::applyMetaToFd(int fd, const std::string& path, bool pathOnly) const {
    return ApplyTo(fsdetail::meta_target_t::OfFd(fd, pathOnly, path));
}

SMetaNotApplied CFileInfo::applyMetaToFd(int fd, const std::string& path, const struct stat& st, bool privileged,
                                         SApplied& applied) const {
    return ApplyTo(fsdetail::meta_target_t::OfFd(fd, false, path, st), privileged, applied);
}

SMetaNotApplied CFileInfo::ApplyTo(const fsdetail::meta_target_t& item) const {
    SApplied applied;
    return ApplyTo(item, fsdetail::Privileged(), applied);
}

SMetaNotApplied CFileInfo::ApplyTo(const fsdetail::meta_target_t& item, bool privileged, SApplied& applied) const {
    const std::string& path = item.Path();
    const bool link = item.IsLink();
    auto perm = static_cast<mode_t>(mode & 07777);
    applied.uid = item.Stat().st_uid;
    applied.gid = item.Stat().st_gid;
    applied.mode = item.Stat().st_mode;
    SMetaNotApplied left;
    bool chowned = false;  // then the item's status no longer tells its mode

    // Owner first: a change of owner clears set-id bits and file capabilities.
    if (item.Stat().st_uid != uid || item.Stat().st_gid != gid) {
        chowned = true;
        if (item.Chown(uid, gid) != 0) {
            int err = errno;
            if (err != EPERM || privileged) ThrowErrno("change the owner of", path, err);
            // Unprivileged: keep our own user, and still take the group when we are in it.
            if (item.Stat().st_gid != gid) {
                if (item.Chown(static_cast<uid_t>(-1), gid) == 0)
                    applied.gid = gid;
                else if (errno != EPERM)
                    ThrowErrno("change the owner of", path, errno);
            }
            left.owner = true;
            // An item whose owner could not be given keeps neither set-id bit, whatever
            // became of its group, as cp -a does: it would run with the restoring user's
            // rights (or those of a group picked by that user).
            const mode_t cleared = S_ISUID | S_ISGID;
            left.setIdCleared = (perm & cleared) != 0;
            perm = static_cast<mode_t>(perm & ~cleared);
        } else {
            applied.uid = uid;
            applied.gid = gid;
        }
    }

    // Which attributes change. An unprivileged owner may write user.* attributes only
    // while it has write permission, so a read-only item gets it for that moment.
    std::vector<std::string> extra;
    std::set<std::string> wanted;
    for (const auto& x : xattrs) wanted.insert(x.name);
    bool supported = true;
    std::vector<std::string> all = ListAllNames(item, path, &supported);
    applied.mayHoldAcl = MayHoldAcl(all, supported);
    for (const auto& name : CarriedNames(std::move(all)))
        if (RemovableName(name) && !wanted.count(name)) extra.push_back(name);
    const bool xattrWork = !xattrs.empty() || !extra.empty();
    const bool tempWrite = !link && !privileged && xattrWork && !(perm & S_IWUSR);

    // The item's status was read just before (the caller's contract): a mode it already
    // has is not set again, as rsync leaves an unchanged item alone.
    const bool modeSame = !chowned && !tempWrite && (item.Stat().st_mode & 07777) == perm;
    if (!link && !modeSame && item.Chmod(tempWrite ? (perm | S_IWUSR) : perm) != 0)
        ThrowErrno("change the mode of", path, errno);
    if (!link) applied.mode = (item.Stat().st_mode & S_IFMT) | perm;

    std::vector<std::string> unsupported;
    for (const auto& name : extra) {
        if (item.RemoveXattr(name) == 0 || errno == ENODATA) continue;
        if (errno == EPERM && !privileged) continue;
        ThrowErrno("remove extended attribute " + name + " of", path, errno);
    }
    for (const auto& x : xattrs) {
        if (item.SetXattr(x.name, x.value) == 0) continue;
        int err = errno;
        // A file system without that namespace, or a link that cannot hold it.
        if (Unsupported(err) || (link && err == EPERM)) {
            unsupported.push_back(x.name);
            continue;
        }
        // trusted.* and security.* need privileges an ordinary user lacks, as in rsync.
        if ((err == EPERM || err == EACCES) && !privileged && !StartsWith(x.name, "user.")) {
            ++left.xattrs;
            continue;
        }
        ThrowErrno("set extended attribute " + x.name + " of", path, err);
    }
    if (!unsupported.empty())
        logging::cli_log.warn("[LinuxFLR] File system of '" + path +
                              "' does not support extended attribute(s) " + JoinNames(unsupported) + ": not restored");

    if (tempWrite && item.Chmod(perm) != 0) ThrowErrno("change the mode of", path, errno);

    // Times last: nothing after this changes them.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(atimeSec);
    times[0].tv_nsec = static_cast<long>(atimeNsec);
    times[1].tv_sec = static_cast<time_t>(mtimeSec);
    times[1].tv_nsec = static_cast<long>(mtimeNsec);
    // Nothing above changes them (an owner, a mode or an attribute changes only the
    // change time): times the item already has are not set again.
    const struct stat& st = item.Stat();
    const bool timesSame = st.st_atim.tv_sec == times[0].tv_sec && st.st_atim.tv_nsec == times[0].tv_nsec &&
                           st.st_mtim.tv_sec == times[1].tv_sec && st.st_mtim.tv_nsec == times[1].tv_nsec;
    if (!timesSame && item.SetTimes(times) != 0) ThrowErrno("set the times of", path, errno);
    return left;
}

void CFileInfo::Serialize(io::binary_stream_tt& stream) const {
    fsdetail::record_writer w(kFileInfoVersion);
    w.U32(mode);
    w.U32(uid);
    w.U32(gid);
    w.I64(atimeSec);
    w.I64(atimeNsec);
    w.I64(mtimeSec);
    w.I64(mtimeNsec);
    w.U32(static_cast<std::uint32_t>(xattrs.size()));
    for (const auto& x : xattrs) {
        if (x.name.empty() || x.name.size() > fsdetail::kMaxXattrName || x.value.size() > fsdetail::kMaxXattrValue)
            throw exc::CRuntimeExc("Failed to serialize file information: extended attribute '" + x.name +
                                   "' is out of bounds");
        w.Bytes(x.name);
        w.Bytes(x.value);
    }
    const std::string& record = w.Finish(kRecordName);
    stream.write(record.data(), static_cast<long>(record.size()));
}

void CFileInfo::DeSerialize(io::binary_stream_tt& stream) {
    const std::string body = fsdetail::ReadRecord(stream, kRecordName);
    fsdetail::record_reader r(kRecordName, body);
    const std::uint8_t version = r.U8();
    if (version != static_cast<std::uint8_t>(kFileInfoVersion))
        r.Fail("unknown format version " + std::to_string(version));
    CFileInfo info;
    info.mode = r.U32();
    info.uid = r.U32();
    info.gid = r.U32();
    // (uid_t)-1 asks chown for no change: as a restored owner it would silently not apply.
    if (info.uid == kNoId) r.Fail("owner id " + std::to_string(info.uid) + " is not a valid id");
    if (info.gid == kNoId) r.Fail("group id " + std::to_string(info.gid) + " is not a valid id");
    info.atimeSec = r.I64();
    info.atimeNsec = r.I64();
    info.mtimeSec = r.I64();
    info.mtimeNsec = r.I64();
    if (info.atimeNsec < 0 || info.atimeNsec > 999999999 || info.mtimeNsec < 0 || info.mtimeNsec > 999999999)
        r.Fail("nanoseconds out of range");
    const std::uint32_t count = r.U32();
    // Each attribute takes at least 9 bytes: two lengths and a name of one byte.
    if (count > r.Remaining() / 9) r.Fail("extended attribute count " + std::to_string(count) + " exceeds the record");
    info.xattrs.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        xattr_t x;
        x.name = r.Bytes(fsdetail::kMaxXattrName, "extended attribute name");
        if (x.name.find('\0') != std::string::npos || !CarriedName(x.name))
            r.Fail("extended attribute name outside the user, trusted and security namespaces");
        x.value = r.Bytes(fsdetail::kMaxXattrValue, "extended attribute value");
        info.xattrs.push_back(std::move(x));
    }
    r.End();
    *this = std::move(info);
}

}  // namespace util
