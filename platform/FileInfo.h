#pragma once
// File information of one item: mode (all twelve bits), numeric owner and group,
// access and modification times with nanoseconds, and extended attributes of every
// namespace the process can read, except system.posix_acl_* (see PosixAcl.h).
// Carried namespaces are user, trusted and security; system.* attributes are views of
// other metadata that belong to one kind of file system and are not carried.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct stat;
namespace io { class binary_stream_tt; }

namespace util {

namespace fsdetail { class meta_target_t; }

// What an unprivileged restore could not carry over to one item.
struct SMetaNotApplied {
    bool owner = false;         // the owner or the group stayed the restoring user's
    bool setIdCleared = false;  // so its set-user-ID or set-group-ID bit was left out
    int xattrs = 0;             // trusted.* and security.* attributes not set
};

class CFileInfo {
public:
    struct xattr_t {
        std::string name;
        std::string value;
        bool operator==(const xattr_t&) const = default;
    };

    CFileInfo() = default;

    // Fills the information from the item at `path` (UTF-8), through one O_PATH handle
    // of it. The link at the final component is not followed unless `followLink` is
    // true. With `mayHoldAcl`, tells whether the item's attribute names list a POSIX ACL
    // (true also when the file system cannot list them): when false, the item has none.
    void getInfoForFile(const std::string& path, bool followLink, bool* mayHoldAcl = nullptr);
    // The same from `st`, the lstat of the item at `path` just taken (by a walk, say):
    // only its extended attributes are read, by path, a link at the final component not
    // followed. An item without any costs one llistxattr.
    void getInfoFromStat(const std::string& path, const struct stat& st, bool* mayHoldAcl = nullptr);
    // Applies owner (an EPERM from an unprivileged process is skipped), then mode, then
    // extended attributes, then the times, without following a link at `path`. A mode
    // or times the item already has (by its status as read for this call) are not set
    // again.
    // user.* and trusted.* attributes on the item that the record lacks are removed;
    // security.* ones the target assigned itself are kept. Attributes the target file
    // system cannot hold give one warn line; trusted.* and security.* that an
    // unprivileged process may not set are skipped, as rsync does.
    // Without privileges, an owner or group that cannot be set takes the set-user-ID or
    // set-group-ID bit with it, as cp -a does; the result tells what was left out.
    SMetaNotApplied applyMetaForFile(const std::string& path) const;
    // The same on the item open at `fd`, a descriptor of a file or a folder (with
    // `pathOnly`, an O_PATH one, reached through /proc/self/fd); `path` only names it in
    // messages.
    SMetaNotApplied applyMetaToFd(int fd, const std::string& path, bool pathOnly = false) const;
    // What the descriptor form below tells of the item once it has been applied.
    struct SApplied {
        bool mayHoldAcl = true;  // as for getInfoForFile: false when the item holds no ACL
        std::uint32_t uid = 0, gid = 0, mode = 0;  // its owner, group and st_mode now
    };
    // The same on a real descriptor `fd` (not O_PATH) of a file or folder whose fstat
    // `st` the caller has just taken, for a caller that knows whether it is privileged;
    // costs no status call of its own.
    SMetaNotApplied applyMetaToFd(int fd, const std::string& path, const struct stat& st, bool privileged,
                                  SApplied& applied) const;

    // Record: Int32 byte count of the rest, Int8 format version, then the fields.
    // Written in one write; DeSerialize bounds every length before allocating and
    // refuses an owner or group of 0xFFFFFFFF (chown's "no change").
    void Serialize(io::binary_stream_tt& stream) const;
    void DeSerialize(io::binary_stream_tt& stream);

    std::uint32_t mode = 0;  // st_mode (type and the twelve permission bits)
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t atimeSec = 0, atimeNsec = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    std::vector<xattr_t> xattrs;

    bool operator==(const CFileInfo&) const = default;

private:
    void Read(const fsdetail::meta_target_t& target, bool* mayHoldAcl);
    SMetaNotApplied ApplyTo(const fsdetail::meta_target_t& item) const;
    SMetaNotApplied ApplyTo(const fsdetail::meta_target_t& item, bool privileged, SApplied& applied) const;
};

}  // namespace util
