/*
 * Plays fuzz inputs to stream readers from memory, and cuts the process off from changing files
 * outside a scratch folder and the current folder. ConfineWrites does the cutting off in a fixed
 * order: enter a new mount namespace, detach it from the old one, give the current folder its own
 * mount, turn the other mounts read-only, mount the scratch folder, then test the result.
 * ResetScratch is its last mounting step and can be called again later to empty the folder.
 * Failures travel back as false with a text in `why`.
 */
#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace fuzz {

long buffer_stream_t::write(const void* data, long count) {
    if (count > 0) _written.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
    return count;
}

long buffer_stream_t::read(void* data, long count) {
    if (count < 0) throw exc::CRuntimeExc("Invalid byte count: " + std::to_string(count));
    // A read is served whole or not at all. Asking for 4 bytes with 3 left drops those 3 and
    // throws, so Left() is 0 afterwards and any later read of a byte throws too.
    if (static_cast<std::size_t>(count) > Left()) {
        _pos = _size;
        throw exc::CRuntimeExc("Connection closed by peer");
    }
    if (count > 0) std::memcpy(data, _data + _pos, static_cast<std::size_t>(count));
    _pos += static_cast<std::size_t>(count);
    return count;
}

void QuietLog() {
    if (std::getenv("LINUXFLR_FUZZ_LOG")) return;  // to see what an input does
    logging::cli_log.set_min_level(logging::level_t::err);
    logging::cli_log.set_sink([](logging::level_t, const std::string&) {});
}

void Violated(const char* what) {
    std::fprintf(stderr, "linuxflr fuzz: property violated: %s\n", what);
    // Abort raises a signal that libFuzzer reports as a crash, keeping the input that led to it.
    std::abort();
}

namespace {

struct mount_entry_t {
    std::string point;
    std::string options;  // per-mount options: rw/ro, nosuid, nodev, noexec, atime
};

// Mount points are written with \ooo escapes for space, tab, newline and backslash.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Turns `\040` into a space: the three digits are read as octal 32, and i moves past them.
        // A backslash without three octal digits after it is kept as it is.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<mount_entry_t> Mounts() {
    std::vector<mount_entry_t> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Only the first six fields are needed. Splitting at blanks must come before Unescape, or
        // a mount point with a space in it would fall apart.
        std::string id, parent, dev, root, point, options;
        if (fields >> id >> parent >> dev >> root >> point >> options) mounts.push_back({Unescape(point), options});
    }
    return mounts;
}

bool HasOption(const std::string& options, const char* name) {
    std::istringstream in(options);
    std::string item;
    // Compares whole items, so "atime" is not found in "noatime".
    while (std::getline(in, item, ','))
        if (item == name) return true;
    return false;
}

// The flags a read-only remount must repeat: in a user namespace the kernel refuses to
// clear the ones the mount had.
unsigned long KeptFlags(const std::string& options) {
    unsigned long flags = 0;
    if (HasOption(options, "nosuid")) flags |= MS_NOSUID;
    if (HasOption(options, "nodev")) flags |= MS_NODEV;
    if (HasOption(options, "noexec")) flags |= MS_NOEXEC;
    if (HasOption(options, "noatime")) flags |= MS_NOATIME;
    if (HasOption(options, "nodiratime")) flags |= MS_NODIRATIME;
    if (HasOption(options, "relatime")) flags |= MS_RELATIME;
    if (HasOption(options, "strictatime")) flags |= MS_STRICTATIME;
    return flags;
}

bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text has to go out in one write, as the kernel takes an id map only once; a short write
    // counts as failure.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool SingleThreaded() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The number starts after the 8 characters of "Threads:"; atoi skips the blank between.
    // Without such a line the answer is false, so ConfineWrites refuses.
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8) == 1;
    return false;
}

bool Fail(std::string& why, const std::string& what, int err) {
    why = what + ": " + std::strerror(err);
    return false;
}

bool EnterMountNamespace(std::string& why) {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    if (errno != EPERM) return Fail(why, "unshare(CLONE_NEWNS)", errno);
    // Read before unshare, because inside the new user namespace the ids show as unmapped until
    // the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWUSER | CLONE_NEWNS)", errno);
    // An unprivileged process may write gid_map only after setgroups is denied, hence the order.
    // For uid 1000 the map is "0 1000 1": root inside stands for that one user outside.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return Fail(why, "map the user namespace", errno);
    return true;
}

}  // namespace

bool ConfineWrites(const std::string& scratch, std::string& why) {
    // Unshare moves only the calling thread to a new mount namespace, and a new user namespace is
    // refused to a process with several threads.
    if (!SingleThreaded()) {
        why = "the process already runs several threads";
        return false;
    }
    char cwdBuf[PATH_MAX];
    if (!::getcwd(cwdBuf, sizeof cwdBuf)) return Fail(why, "getcwd", errno);
    const std::string cwd = cwdBuf;
    // Must happen before the remounts, after which the parent folder may be read-only.
    if (::mkdir(scratch.c_str(), 0755) != 0 && errno != EEXIST) return Fail(why, "mkdir " + scratch, errno);
    if (!EnterMountNamespace(why)) return false;
    // Without this, the mounts made below could spread to the namespace the process came from.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail(why, "make mounts private", errno);
    // The current folder becomes a mount of its own, which stays writable; the process
    // moves onto it (the same path).
    if (::mount(cwd.c_str(), cwd.c_str(), nullptr, MS_BIND, nullptr) != 0 || ::chdir(cwd.c_str()) != 0)
        return Fail(why, "bind " + cwd, errno);
    for (const auto& m : Mounts()) {
        if (m.point == cwd || HasOption(m.options, "ro")) continue;
        // With MS_BIND the remount changes this mount alone, not the file system that other
        // namespaces share. Options "rw,nosuid,relatime" add MS_NOSUID and MS_RELATIME.
        const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | KeptFlags(m.options);
        if (::mount("none", m.point.c_str(), nullptr, flags, nullptr) != 0)
            return Fail(why, "remount " + m.point + " read-only", errno);
    }
    // Mounted after the loop, so the fresh tmpfs is not turned read-only with the rest.
    if (!ResetScratch(scratch, why)) return false;
    // Proof: the root and the folder above the scratch folder refuse changes (the mode
    // given is the root's own, so nothing would change even if it were accepted).
    struct stat root {};
    if (::stat("/", &root) != 0) return Fail(why, "stat /", errno);
    // Only EROFS counts as proof; a refusal for lack of rights would say nothing about the mount.
    if (::chmod("/", root.st_mode & 07777) == 0 || errno != EROFS) {
        why = "the root folder still accepts changes";
        return false;
    }
    // For scratch "/tmp/x" this tries "/tmp/linuxflr-fuzz-probe". A scratch folder directly inside
    // the current folder fails here, since that mount stays writable.
    const std::string probe = std::filesystem::path(scratch).parent_path().string() + "/linuxflr-fuzz-probe";
    if (::mkdir(probe.c_str(), 0700) == 0 || errno != EROFS) {
        ::rmdir(probe.c_str());
        why = "the folder above " + scratch + " still accepts new items";
        return false;
    }
    return true;
}

// On the first call nothing is mounted at scratch and EINVAL is accepted; MNT_DETACH lets later
// calls succeed even while files there are still open.
bool ResetScratch(const std::string& scratch, std::string& why) {
    // Whatever the last input left there (read-only folders included) goes with its mount.
    if (::umount2(scratch.c_str(), MNT_DETACH) != 0 && errno != EINVAL) return Fail(why, "unmount " + scratch, errno);
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0)
        return Fail(why, "mount a tmpfs at " + scratch, errno);
    return true;
}

}  // namespace fuzz
