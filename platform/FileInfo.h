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

namespace io { class binary_stream_tt; }

namespace util {

namespace fsdetail { class meta_target_t; }

class CFileInfo {
public:
    struct xattr_t {
        std::string name;
        std::string value;
        bool operator==(const xattr_t&) const = default;
    };

    CFileInfo() = default;

    // Fills the information from the item at `path` (UTF-8). The link at the final
    // component is not followed unless `followLink` is true.
    void getInfoForFile(const std::string& path, bool followLink);
    // Applies owner (an EPERM from an unprivileged process is skipped), then mode, then
    // extended attributes, then the times, without following a link at `path`.
    // user.* and trusted.* attributes on the item that the record lacks are removed;
    // security.* ones the target assigned itself are kept. Attributes the target file
    // system cannot hold give one warn line; trusted.* and security.* that an
    // unprivileged process may not set are skipped, as rsync does.
    void applyMetaForFile(const std::string& path) const;
    // The same on the item open at `fd`, a descriptor of a file or a folder (with
    // `pathOnly`, an O_PATH one, reached through /proc/self/fd); `path` only names it in
    // messages.
    void applyMetaToFd(int fd, const std::string& path, bool pathOnly = false) const;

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
    void ApplyTo(const fsdetail::meta_target_t& item) const;
};

}  // namespace util
