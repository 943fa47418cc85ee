#pragma once
// POSIX ACLs with numeric ids, over libacl.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace io { class binary_stream_tt; }

namespace util {

class CPosixAclValue {
public:
    enum tag_t : std::uint8_t { UserObj = 1, User = 2, GroupObj = 4, Group = 8, Mask = 16, Other = 32 };
    struct entry_t {
        tag_t tag;
        std::uint32_t id;     // uid or gid for User/Group, else 0
        std::uint8_t perm;    // bits: 4 read, 2 write, 1 execute
        bool operator==(const entry_t&) const = default;
    };

    // All entries of an extended access ACL (more than the three base entries); an item
    // whose access ACL has only the base entries carries an empty access list.
    // `defaultAcl` is the whole default ACL of a folder, empty when it has none.
    std::vector<entry_t> accessAcl;
    std::vector<entry_t> defaultAcl;

    // Most entries one list may hold. An ACL reaches the kernel as one extended
    // attribute of at most 64 KiB (XATTR_SIZE_MAX): a 4-byte header and 8 bytes per
    // entry, so no Linux file system can hold more (ext4 about 500 in a 4 KiB block,
    // XFS about 5,400). Longer lists are refused before any ACL is built from them.
    static constexpr std::size_t kMaxEntries = (65536 - 4) / 8;

    bool Empty() const { return accessAcl.empty() && defaultAcl.empty(); }

    // Record: Int32 byte count of the rest, Int8 format version, then the entries.
    // Both refuse a list longer than kMaxEntries.
    void Serialize(io::binary_stream_tt& stream) const;
    static CPosixAclValue Unserialize(io::binary_stream_tt& stream);

    bool operator==(const CPosixAclValue&) const = default;
};

}  // namespace util

namespace linuxacl {

class CLinuxAcl {
public:
    // The access ACL (when extended) and, for a folder, the default ACL of `path` (UTF-8).
    static util::CPosixAclValue GetAclForFile(const std::string& path);
    // Sets them. An empty list leaves the item with its mode alone: an extended ACL the
    // item already holds (inherited from its folder's default ACL) is removed. On a file
    // system without ACL support an extended ACL gives one warn line and no exception.
    static void SetAclForFile(const std::string& path, const util::CPosixAclValue& acl);
    // The same on the item open at `fd`, a descriptor of a file or a folder (with
    // `pathOnly`, an O_PATH one, reached through /proc/self/fd); `path` only names it in
    // messages.
    static void SetAclForFd(int fd, const std::string& path, const util::CPosixAclValue& acl, bool pathOnly = false);
    // The same on a real descriptor `fd` whose fstat `st` the caller has just taken;
    // `mayHoldAcl` false (the item's attribute names, just listed, name no ACL) spares
    // looking for ACLs to remove.
    static void SetAclForFd(int fd, const std::string& path, const util::CPosixAclValue& acl, const struct stat& st,
                            bool mayHoldAcl);
};

}  // namespace linuxacl
