#include "platform/DiskWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/FileInfo.h"
#include "platform/Logging.h"
#include "platform/PosixAcl.h"
#include "platform/PreparedCopy.h"
#include "platform/RuntimeExc.h"
#include "platform/SafeWalk.h"

namespace filesys {

using util::fsdetail::ThrowErrno;
using util::fsdetail::unique_fd;

namespace {

constexpr int kNameAttempts = 16;
constexpr int kFallbackAttempts = 1000;
// Files smaller than one block are left to the final sync: starting their write-back
// one by one costs a system call each and gains nothing.
constexpr std::int64_t kWriteBackFromBytes = 1 << 20;
// The unit of the holes a file is written with: the page size of the file systems in use.
constexpr std::int64_t kHolePage = 4096;
constexpr const char* kRefusal = "Failed to restore item: Path '";

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    std::string shown;
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw exc::CRuntimeExc(kRefusal + shown + "' " + why);
}

// The components of an absolute path as written, empty ones included; a single
// trailing "/" (a folder path) is allowed. "/" has none.
std::vector<std::string> RawParts(const std::string& path) {
    if (path.empty() || path[0] != '/') Refuse(path, "is not absolute");
    if (path.find('\0') != std::string::npos) Refuse(path, "holds a NUL character");
    std::string p = path;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    std::vector<std::string> parts;
    if (p == "/") return parts;
    for (std::size_t start = 1;;) {
        const std::size_t end = p.find('/', start);
        parts.push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Refuses, from `from` on, what could name anything but the item the path spells out.
void CheckBelow(const std::string& path, const std::vector<std::string>& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (parts[i].empty()) Refuse(path, "has an empty component");
        if (parts[i] == ".") Refuse(path, "has a '.' component");
        if (parts[i] == "..") Refuse(path, "has a '..' component");
    }
}

std::string Join(const std::string& base, const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string out = base == "/" ? std::string() : base;
    for (std::size_t i = from; i < to; ++i) out += "/" + parts[i];
    return out.empty() ? std::string("/") : out;
}

unique_fd Dup(int fd, const std::string& path) {
    unique_fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) ThrowErrno("open folder", path, errno);
    return copy;
}

void PWriteAll(int fd, const void* data, int size, std::int64_t offset, const std::string& path) {
    const auto* p = static_cast<const char*>(data);
    auto left = static_cast<std::size_t>(size);
    auto at = static_cast<off_t>(offset);
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("write file", path, errno);
        }
        if (n == 0) ThrowErrno("write file", path, ENOSPC);
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A rename or link that failed because the name is taken by something it may not replace.
bool NameTaken(int err) { return err == EEXIST || err == EISDIR || err == ENOTEMPTY || err == ENOTDIR; }

bool NoTmpFile(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

std::string FolderOf(const std::string& path) {
    std::string folder, name;
    util::fsdetail::SplitPath(path, folder, name);
    return folder;
}

std::string NameOf(const std::string& path) {
    std::string folder, name;
    util::fsdetail::SplitPath(path, folder, name);
    return name;
}

// setxattrat(2) and fchmodat2(2), which the C library may not wrap yet: calls by name on
// a held folder that never follow a link, ENOSYS on kernels without them.
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
struct SXattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

int SetXattrAt(int dir, const char* name, const std::string& key, const std::string& value) {
    SXattrArgs args{reinterpret_cast<std::uint64_t>(value.data()), static_cast<std::uint32_t>(value.size()), 0};
    return static_cast<int>(
        ::syscall(SYS_setxattrat, dir, name, AT_SYMLINK_NOFOLLOW, key.c_str(), &args, sizeof args));
}

int ChmodAtNoFollow(int dir, const char* name, mode_t mode) {
    const long rc = ::syscall(SYS_fchmodat2, dir, name, mode, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    // Without fchmodat2: the name is one this writer has just made in its folder.
    return ::fchmodat(dir, name, mode, 0);
}

bool IsSpecialType(std::uint32_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool IsAllZero(const void* data, std::size_t size) {
    if (size == 0) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Writes `size` bytes at `offset` of a file that holds nothing there yet, leaving out
// every page (kHolePage bytes, aligned on the file's offsets) that holds only zeros:
// those stay holes. The pages with data go out in one write per run. Returns true when
// anything was left out, so that the file's size must be set at its end.
bool WriteAroundZeros(int fd, const void* data, int size, std::int64_t offset, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    const std::int64_t end = offset + size;
    bool skipped = false;
    std::int64_t runStart = -1;  // start of the pending run of data pages
    for (std::int64_t at = offset; at < end;) {
        const std::int64_t next = std::min(end, (at / kHolePage + 1) * kHolePage);
        const bool zero = IsAllZero(bytes + (at - offset), static_cast<std::size_t>(next - at));
        if (zero) {
            skipped = true;
            if (runStart >= 0) {
                PWriteAll(fd, bytes + (runStart - offset), static_cast<int>(at - runStart), runStart, path);
                runStart = -1;
            }
        } else if (runStart < 0) {
            runStart = at;
        }
        at = next;
    }
    if (runStart >= 0) PWriteAll(fd, bytes + (runStart - offset), static_cast<int>(end - runStart), runStart, path);
    return skipped;
}

// Writes `size` bytes at `offset` of a file that may hold other bytes there: the pages of
// zeros become holes (punched; written as zeros where the file system cannot punch) and
// the others are written.
void WriteOverZeros(int fd, const void* data, int size, std::int64_t offset, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    const std::int64_t end = offset + size;
    for (std::int64_t at = offset; at < end;) {
        // A run of pages of the same kind, data or zeros.
        const std::int64_t first = std::min(end, (at / kHolePage + 1) * kHolePage);
        const bool zero = IsAllZero(bytes + (at - offset), static_cast<std::size_t>(first - at));
        std::int64_t runEnd = first;
        while (runEnd < end) {
            const std::int64_t next = std::min(end, runEnd + kHolePage);
            if (IsAllZero(bytes + (runEnd - offset), static_cast<std::size_t>(next - runEnd)) != zero) break;
            runEnd = next;
        }
        if (!zero || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, runEnd - at) != 0)
            PWriteAll(fd, bytes + (at - offset), static_cast<int>(runEnd - at), at, path);
        at = runEnd;
    }
}

// Whether the folder open at `fd` is the one `path` names without a symbolic link.
bool ReachedAsWritten(int fd, const std::string& path) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> text(path.size() + 2);
    const ssize_t n = ::readlink(proc.c_str(), text.data(), text.size());
    return n >= 0 && static_cast<std::size_t>(n) == path.size() && path.compare(0, path.size(), text.data(), path.size()) == 0;
}

// An O_TMPFILE file can take a name: through its descriptor with the privilege to, or
// through /proc, which works without it.
bool CanLinkTmpFiles() {
    static const bool can = ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// The process's umask as /proc tells it (Linux 4.7 and later); -1 when it does not.
int CurrentUmask() {
    unique_fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[4096];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (!line) return -1;
    char* end = nullptr;
    const long mask = std::strtol(line + 7, &end, 8);
    return end == line + 7 ? -1 : static_cast<int>(mask & 0777);
}

// File systems whose close reports no write error of its own (they have no flush
// operation): a file on them needs no trial close before it takes its name.
bool CloseCannotFail(long type) {
    constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
    return type == kExt4 || type == kXfs || type == kTmpfs;
}

bool LinkTmpFile(int fd, int dir, const std::string& name) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}


}  // namespace

struct CDiskWriter::SFile {
    unique_fd fd;
    held_fd parent;
    folder_ptr folder;   // the parent's record; null for the anchor
    std::string hidden;  // the file's temporary name; empty while it has none (O_TMPFILE)
    SPlacement place;
    std::int64_t size = 0;
    std::int64_t end = 0;      // where the next block starts
    std::int64_t written = 0;  // bytes written
    bool holes = false;        // zero blocks were left as holes: the size is set at the end
    bool inCopy = false;       // begun in a prepared copy: its pages of zeros are cleared
    std::int64_t copied = 0;   // of it, the bytes that hold the existing file's
    std::map<std::int64_t, int> awaited;  // blocks asked for again: offset -> size
    std::vector<SWaitingLink> links;      // further names, made once it is committed
};

CDiskWriter::CDiskWriter(SDiskWriterOptions options)
    : _options(options),
      _euid(::geteuid()),
      _privileged(_euid == 0),
      _umaskKeeps0600([] {
          const int mask = CurrentUmask();
          return mask >= 0 && (mask & 0600) == 0;
      }()),
      _random(std::random_device{}()) {}

CDiskWriter::~CDiskWriter() { DiscardAll(); }

// ---------------------------------------------------------------------------------
// Anchor and resolution
// ---------------------------------------------------------------------------------

void CDiskWriter::ClearAnchor() {
    ForgetHeldFolders();
    _lookFolders.clear();
    _anchorHeld = held_fd();
    _anchorFd = unique_fd();
    _anchor.clear();
    _anchorParts.clear();
    _anchorIsItem = false;
}

void CDiskWriter::SetAnchorFor(const std::string& firstItem,
                               const std::function<void(const std::string&)>& beforeCreate) {
    // The folders above the first item are the administrator's, as written.
    const std::vector<std::string> parts = RawParts(firstItem);
    const std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
    CheckBelow(firstItem, parts, depth);
    const std::vector<std::string> anchorParts(parts.begin(), parts.begin() + static_cast<long>(depth));
    const std::string folder = Join("/", anchorParts, 0, anchorParts.size());
    // Every request of the connection into the same folder goes on with the folder
    // resolved for the first of them, whatever has come to stand at its name since.
    held_fd held;
    auto known = std::find_if(_anchors.begin(), _anchors.end(), [&](const auto& a) { return a.first == folder; });
    if (known != _anchors.end()) {
        held = known->second;
    } else {
        held = held_fd{std::make_shared<const unique_fd>(OpenFolderSafely(folder, beforeCreate))};
        RemoveStaleTemporaries(held.get(), folder);
        _anchors.emplace_front(folder, held);
        if (_anchors.size() > kHeldAnchors) _anchors.pop_back();
    }
    unique_fd fd = Dup(held.get(), folder);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", folder, errno);
    ForgetHeldFolders();
    _anchorDev = st.st_dev;
    _anchorIno = st.st_ino;
    _anchorHeld = std::move(held);
    _anchorFd = std::move(fd);
    _anchor = folder;
    _anchorParts = anchorParts;
    _anchorIsItem = parts.empty();
}

CDiskWriter::SResolved CDiskWriter::Resolve(const std::string& path) {
    const std::vector<std::string> parts = RawParts(path);
    if (!_anchorFd) Refuse(path, "comes before the first item of its restore request");
    bool below = parts.size() >= _anchorParts.size();
    for (std::size_t i = 0; below && i < _anchorParts.size(); ++i) below = parts[i] == _anchorParts[i];
    if (!below) Refuse(path, "leaves the restore folder '" + _anchor + "'");
    CheckBelow(path, parts, _anchorParts.size());
    const std::vector<std::string> rel(parts.begin() + static_cast<long>(_anchorParts.size()), parts.end());

    SResolved r;
    r.path = path;
    if (rel.empty()) {
        r.parent = _anchorHeld;
        return r;
    }
    r.folder = FolderBelowAnchor(path, rel, rel.size() - 1);
    r.parent = r.folder ? r.folder->fd : _anchorHeld;
    r.name = rel.back();
    return r;
}

std::string CDiskWriter::RelOf(const std::string& path) {
    const std::vector<std::string> parts = RawParts(path);
    std::string rel;
    for (std::size_t i = _anchorParts.size(); i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + parts[i];
    return rel;
}

bool CDiskWriter::StandsAtItsName(const std::string& path, const folder_ptr& folder) const {
    bool heldBelow = false;  // a folder the request took lies in this one
    for (const SFolder* f = folder.get(); f; f = f->parent.get()) {
        const int parentFd = f->within.get();
        struct stat st {};
        heldBelow = heldBelow || f->pinned.load();
        // In a sealed folder nobody else can have moved it.
        if (f->parent && f->parent->sealed.load() && f->parent->pinned.load()) continue;
        if (::fstatat(parentFd, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == f->dev &&
            st.st_ino == f->ino)
            continue;
        if (!heldBelow) return false;
        Refuse(path, "goes into the folder '" + Join(_anchor, {f->rel}, 0, 1) +
                         "', which was moved or replaced since the restore took it");
    }
    return true;
}

CDiskWriter::folder_ptr CDiskWriter::FolderBelowAnchor(const std::string& path, const std::vector<std::string>& parts,
                                                       std::size_t count) {
    if (count == 0) return nullptr;
    std::vector<std::string> rels(count);
    rels[0] = parts[0];
    for (std::size_t i = 1; i < count; ++i) rels[i] = rels[i - 1] + "/" + parts[i];
    for (int attempt = 0;; ++attempt) {
        // The nearest folder known on the way, and from there one component at a time.
        folder_ptr folder;
        std::size_t known = 0;
        {
            std::lock_guard<std::mutex> lock(_heldMutex);
            for (std::size_t i = count; i > 0 && !folder; --i) {
                auto it = _folders.find(rels[i - 1]);
                if (it != _folders.end()) folder = it->second, known = i;
            }
        }
        if (folder && !StandsAtItsName(path, folder)) {
            // Only a folder the request did not take moved: it is looked up again.
            ForgetFolders(folder->rel);
            if (attempt < 2) continue;
        }
        for (std::size_t i = known; i < count; ++i)
            folder = OpenFolderIn(path, folder, parts[i], rels[i], Join(_anchor, parts, 0, i + 1));
        return folder;
    }
}

CDiskWriter::folder_ptr CDiskWriter::OpenFolderIn(const std::string& path, const folder_ptr& parent,
                                                  const std::string& name, const std::string& rel,
                                                  const std::string& shown) {
    const int parentFd = parent ? parent->fd.get() : _anchorHeld.get();
    unique_fd fd(::openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if ((err == ENOTDIR || err == ELOOP) && ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) Refuse(path, "meets a symbolic link at '" + shown + "'");
            Refuse(path, "meets a non-folder at '" + shown + "'");
        }
        Refuse(path, "cannot be resolved at '" + shown + "': " + util::fsdetail::ErrorText(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", shown, errno);
    auto folder = std::make_shared<SFolder>();
    folder->fd = held_fd{std::make_shared<const unique_fd>(std::move(fd))};
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    folder->parent = parent;
    folder->within = parent ? parent->fd : _anchorHeld;
    folder->name = name;
    folder->rel = rel;
    Keep(folder, false);
    return folder;
}

void CDiskWriter::Keep(const folder_ptr& folder, bool pin) {
    std::lock_guard<std::mutex> lock(_heldMutex);
    auto& slot = _folders[folder->rel];
    if (slot && slot != folder) {
        if (slot->pinned.load()) --_pinnedFolders;
        _recentFolders.remove(slot->rel);
    }
    if (slot != folder) slot = std::const_pointer_cast<SFolder>(folder);
    if (pin) {
        if (_pinnedFolders >= kMaxPinnedFolders) {
            _folders.erase(folder->rel);
            throw exc::CRuntimeExc("Failed to restore folder '" + Join(_anchor, {folder->rel}, 0, 1) + "': " +
                                   std::to_string(_pinnedFolders) + " folders already wait for their metadata");
        }
        if (!folder->pinned.exchange(true)) ++_pinnedFolders;
        _recentFolders.remove(folder->rel);
        return;
    }
    folder->sealed.store(false);
    if (folder->pinned.exchange(false)) --_pinnedFolders;
    _recentFolders.remove(folder->rel);
    _recentFolders.push_front(folder->rel);
    if (_recentFolders.size() > kHeldFolders) {
        _folders.erase(_recentFolders.back());
        _recentFolders.pop_back();
    }
}

void CDiskWriter::ForgetFolders(const std::string& rel) {
    std::lock_guard<std::mutex> lock(_heldMutex);
    for (auto it = _folders.begin(); it != _folders.end();) {
        const std::string& key = it->first;
        const bool under = rel.empty() || key == rel || (key.size() > rel.size() && key.compare(0, rel.size(), rel) == 0 &&
                                                        key[rel.size()] == '/');
        if (!under) {
            ++it;
            continue;
        }
        it->second->sealed.store(false);
        if (it->second->pinned.exchange(false)) --_pinnedFolders;
        _recentFolders.remove(key);
        it = _folders.erase(it);
    }
}

// ---------------------------------------------------------------------------------
// Looks
// ---------------------------------------------------------------------------------

CDiskWriter::SLook CDiskWriter::Look(const std::string& path) {
    SLook look;
    look.path = path;
    try {
        const std::vector<std::string> parts = RawParts(path);
        if (parts.empty()) return look;
        bool below = parts.size() > _anchorParts.size();
        for (std::size_t i = 0; below && i < _anchorParts.size(); ++i) below = parts[i] == _anchorParts[i];
        held_fd folder;
        struct stat folderSt {};
        if (_anchorFd && !below) return look;  // outside the restore folder: nothing the restore could keep
        if (_anchorFd) {
            // The folder's identity is the one its record took when it was opened.
            SResolved r = Resolve(path);
            folder = r.parent;
            look.name = r.name;
            folderSt.st_dev = r.folder ? r.folder->dev : _anchorDev;
            folderSt.st_ino = r.folder ? r.folder->ino : _anchorIno;
        } else {
            // Before the request's first item: the way the anchor would be walked.
            CheckBelow(path, parts, parts.size() - 1);
            const std::string folderPath = Join("/", parts, 0, parts.size() - 1);
            auto known = std::find_if(_lookFolders.begin(), _lookFolders.end(),
                                      [&](const auto& f) { return f.first == folderPath; });
            if (known != _lookFolders.end()) {
                folder = known->second;
            } else {
                unique_fd opened = OpenFolderSafely(folderPath, [](const std::string& f) {
                    throw exc::CRuntimeExc("Failed to look at '" + f + "': No such file or directory");
                });
                // Where the request's anchor will be is not known yet, and below it no
                // link is followed: a folder reached through any link is not looked into.
                if (!ReachedAsWritten(opened.get(), folderPath)) return look;
                folder = held_fd{std::make_shared<const unique_fd>(std::move(opened))};
                _lookFolders.emplace_front(folderPath, folder);
                if (_lookFolders.size() > kLookFolders) _lookFolders.pop_back();
            }
            look.name = parts.back();
            if (::fstat(folder.get(), &folderSt) != 0) return SLook{};
        }
        if (look.name.empty()) return SLook{};
        if (::fstatat(folder.get(), look.name.c_str(), &look.st, AT_SYMLINK_NOFOLLOW) != 0) return SLook{};
        look.folder = folder.fd;
        look.folderDev = folderSt.st_dev;
        look.folderIno = folderSt.st_ino;
        if (S_ISDIR(look.st.st_mode))
            look.kind = EKind::Folder;
        else if (S_ISREG(look.st.st_mode))
            look.kind = EKind::File;
        else if (S_ISLNK(look.st.st_mode))
            look.kind = EKind::Symlink;
        else
            look.kind = EKind::Other;
    } catch (const std::exception&) {
        look = SLook{};
        look.path = path;
    }
    return look;
}

CReadableFile CDiskWriter::OpenLooked(const SLook& look) const {
    if (look.kind != EKind::File || !look.folder) return {};
    unique_fd fd(::openat(look.folder->get(), look.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != look.st.st_dev || st.st_ino != look.st.st_ino)
        return {};
    return CReadableFile(std::move(fd), look.path);
}

std::string CDiskWriter::LinkTextOf(const SLook& look) const {
    if (look.kind != EKind::Symlink || !look.folder) return {};
    std::vector<char> text(static_cast<std::size_t>(std::max<off_t>(look.st.st_size, 0)) + 2);
    const ssize_t n = ::readlinkat(look.folder->get(), look.name.c_str(), text.data(), text.size());
    // A text of another length than the status said is another link.
    if (n < 0 || static_cast<std::size_t>(n) >= text.size() - 1) return {};
    return std::string(text.data(), static_cast<std::size_t>(n));
}

void CDiskWriter::RememberLooked(const SLook& look) {
    if (look.kind == EKind::File) RememberCommitted(look.path, look.st.st_dev, look.st.st_ino, look.st.st_uid);
}

// ---------------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------------

CDiskWriter::EKind CDiskWriter::KindOf(const std::string& path) {
    SResolved r = Resolve(path);
    if (r.name.empty()) return EKind::Folder;
    struct stat st {};
    if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EKind::None;
        ThrowErrno("read the status of", path, errno);
    }
    if (S_ISDIR(st.st_mode)) return EKind::Folder;
    if (S_ISREG(st.st_mode)) return EKind::File;
    if (S_ISLNK(st.st_mode)) return EKind::Symlink;
    return EKind::Other;
}

bool CDiskWriter::InSealedFolder(const std::string& path) {
    const SResolved r = Resolve(path);
    return r.folder && r.folder->sealed.load() && r.folder->pinned.load();
}

void CDiskWriter::MakeFolder(const std::string& path) {
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    if (::mkdirat(r.parent.get(), r.name.c_str(), 0700) != 0) ThrowErrno("create directory", path, errno);
    unique_fd fd(::openat(r.parent.get(), r.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) ThrowErrno("open folder", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", path, errno);
    // Between the mkdir and the open, another user could have put her folder there.
    if (st.st_uid != _euid) Refuse(path, "was replaced by a folder of user " + std::to_string(st.st_uid));
    // The umask may have taken bits away: the folder is 0700 exactly until its metadata.
    if ((st.st_mode & 07777) != 0700) {
        unique_fd real(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!(real ? ::fchmod(real.get(), 0700) == 0
                   : ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), 0700) == 0))
            ThrowErrno("change the mode of", path, errno);
    }
    Hold(r, std::move(fd), st, path, true);
    RecordFileSystemForSync(r, -1);
}

void CDiskWriter::HoldFolder(const std::string& path) {
    SResolved r = Resolve(path);
    if (r.name.empty()) return;  // the anchor is held already
    unique_fd fd(::openat(r.parent.get(), r.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOTDIR || err == ELOOP) Refuse(path, "is not a folder");
        ThrowErrno("open folder", path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", path, errno);
    RemoveStaleTemporaries(fd.get(), path);
    Hold(r, std::move(fd), st, path, false);
}

void CDiskWriter::Hold(const SResolved& r, unique_fd fd, const struct stat& st, const std::string& path, bool made) {
    auto folder = std::make_shared<SFolder>();
    folder->fd = held_fd{std::make_shared<const unique_fd>(std::move(fd))};
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    folder->parent = r.folder;
    folder->within = r.parent;
    folder->name = r.name;
    folder->rel = RelOf(path);
    folder->sealed.store(made);
    Keep(folder, true);
}

void CDiskWriter::RemoveItem(const std::string& path) {
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    // A folder removed here may be one of those held.
    ForgetFolders(RelOf(path));
    if (::unlinkat(r.parent.get(), r.name.c_str(), 0) != 0) {
        if (errno == ENOENT) return;
        if (errno != EISDIR && errno != EPERM) ThrowErrno("delete", path, errno);
        if (::unlinkat(r.parent.get(), r.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            ThrowErrno("delete directory", path, errno);
    }
    RecordFileSystemForSync(r, -1);
}

CDiskWriter::folder_ptr CDiskWriter::HeldFolder(const std::string& rel) const {
    std::lock_guard<std::mutex> lock(_heldMutex);
    auto it = _folders.find(rel);
    return it != _folders.end() && it->second->pinned.load() ? it->second : nullptr;
}

void CDiskWriter::ApplyFolderMeta(const std::string& path, const util::CFileInfo& info,
                                  const util::CPosixAclValue& acl) {
    SResolved r = Resolve(path);
    // The anchor's own metadata is the administrator's, unless the request restores it.
    if (r.name.empty() && !_anchorIsItem) Refuse(path, "is the restore folder itself");
    // The folder the request made or merged, wherever it is now.
    const folder_ptr held = r.name.empty() ? nullptr : HeldFolder(RelOf(path));
    if (held) {
        ApplyFolderMeta(held, path, info, acl);
        return;
    }
    ApplyMetaAt(r.parent.get(), r.name.empty() ? "." : r.name.c_str(), path, info, acl);
}

CDiskWriter::folder_ref CDiskWriter::HeldFolderRef(const std::string& path) {
    if (!_anchorFd) return nullptr;
    try {
        if (Resolve(path).name.empty()) return nullptr;
    } catch (const exc::CRuntimeExc&) {
        return nullptr;
    }
    return HeldFolder(RelOf(path));
}

void CDiskWriter::ApplyFolderMeta(const folder_ref& folder, const std::string& path, const util::CFileInfo& info,
                                  const util::CPosixAclValue& acl) {
    const auto held = std::static_pointer_cast<const SFolder>(folder);
    // Its own mode and owner come now: others may change what it holds from here on.
    held->sealed.store(false);
    ApplyMetaAt(held->fd.get(), ".", path, info, acl);
    // Its items are all in: from now on it is looked up as any other.
    std::lock_guard<std::mutex> lock(_heldMutex);
    if (held->pinned.exchange(false)) --_pinnedFolders;
}

void CDiskWriter::ApplyMetaAt(int at, const char* name, const std::string& path, const util::CFileInfo& info,
                              const util::CPosixAclValue& acl) {
    bool pathOnly = false;
    unique_fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == EACCES) {
        // A folder we may not read still takes its changes through an O_PATH descriptor.
        pathOnly = true;
        fd = unique_fd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw exc::CRuntimeExc("Failed to restore folder metadata: '" + path + "' is " +
                                   (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder"));
        ThrowErrno("open folder", path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", path, errno);
    if (!S_ISDIR(st.st_mode)) throw exc::CRuntimeExc("Failed to restore folder metadata: '" + path + "' is not a folder");
    if (pathOnly) {
        Count(info.applyMetaToFd(fd.get(), path, true));
        linuxacl::CLinuxAcl::SetAclForFd(fd.get(), path, acl, true);
        RecordFileSystemForSync(at, -1, path);
        return;
    }
    util::CFileInfo::SApplied applied;
    Count(info.applyMetaToFd(fd.get(), path, st, _privileged, applied));
    linuxacl::CLinuxAcl::SetAclForFd(fd.get(), path, acl, st, applied.mayHoldAcl);
    RecordDeviceForSync(st.st_dev, fd.get(), -1, path);
}

void CDiskWriter::MakeSymlink(const std::string& path, const std::string& target, bool replace) {
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    if (target.find('\0') != std::string::npos)
        throw exc::CRuntimeExc("Failed to create symbolic link '" + path + "': Link target holds a NUL character");
    if (!replace) {
        if (::symlinkat(target.c_str(), r.parent.get(), r.name.c_str()) != 0)
            ThrowErrno("create symbolic link", path, errno);
        RecordFileSystemForSync(r, -1);
        return;
    }
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = HiddenName();
        if (::symlinkat(target.c_str(), r.parent.get(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt + 1 >= kNameAttempts) ThrowErrno("create symbolic link", path, errno);
    }
    RenameOver(r.parent.get(), temporary, r.name, path, "create symbolic link");
    RecordFileSystemForSync(r, -1);
}

void CDiskWriter::RenameOver(int dir, const std::string& temporary, const std::string& name, const std::string& path,
                             const char* action) {
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(dir, temporary.c_str(), 0);
        ThrowErrno(action, path, err);
    }
    // Renaming over another name of the same inode does nothing: the temporary stays.
    (void)::unlinkat(dir, temporary.c_str(), 0);
}

void CDiskWriter::MakeHardLink(const std::string& path, const std::string& existing, bool replace) {
    SResolved from = Resolve(existing);
    SResolved r = Resolve(path);
    if (from.name.empty()) Refuse(existing, "is the restore folder itself");
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    unique_fd item(::openat(from.parent.get(), from.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!item || ::fstat(item.get(), &st) != 0) ThrowErrno("create hard link to", existing, errno);
    if (S_ISDIR(st.st_mode))
        throw exc::CRuntimeExc("Failed to create hard link '" + path + "': '" + existing + "' is a folder");
    switch (CommittedAs(existing, st)) {
        case ECommitted::Same: break;
        case ECommitted::Other:
            throw exc::CRuntimeExc("Failed to create hard link '" + path + "': '" + existing +
                                   "' is no longer the file the restore wrote there");
        case ECommitted::Unknown:
            throw CUnverifiedFile("Failed to create hard link '" + path + "': '" + existing +
                                   "' is a file the restore did not write, or wrote too long before (more than " +
                                   std::to_string(_options.committedFilesKept) +
                                   " files ago) to tell that it is still that file");
    }
    MakeLinkAt(item.get(), st, from, r, replace);
}

void CDiskWriter::MakeLinkAt(int itemFd, const struct stat& st, const SResolved& from, const SResolved& r,
                             bool replace) {
    const std::string& path = r.path;
    if (r.folder && !StandsAtItsName(path, r.folder))
        Refuse(path, "goes into a folder that was moved or replaced");
    if (!replace) {
        if (!LinkItem(itemFd, st, from, r.parent.get(), r.name)) ThrowErrno("create hard link", path, errno);
        RecordFileSystemForSync(r, -1);
        return;
    }
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = HiddenName();
        if (LinkItem(itemFd, st, from, r.parent.get(), temporary)) break;
        if (errno != EEXIST || attempt + 1 >= kNameAttempts) ThrowErrno("create hard link", path, errno);
    }
    RenameOver(r.parent.get(), temporary, r.name, path, "create hard link");
    RecordFileSystemForSync(r, -1);
}

bool CDiskWriter::LinkItem(int itemFd, const struct stat& st, const SResolved& from, int dir, const std::string& name) {
    // The opened inode itself, so that nothing put at its name meanwhile is linked.
    if (::linkat(itemFd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    if (!S_ISLNK(st.st_mode)) {
        const std::string proc = "/proc/self/fd/" + std::to_string(itemFd);
        if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != ENOENT) return false;
    }
    // Neither is open to this process: by name, once the name still holds that inode.
    // Flags 0: a link at the name is linked itself, never what it points to.
    struct stat now {};
    if (::fstatat(from.parent.get(), from.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = ESTALE;
        return false;
    }
    return ::linkat(from.parent.get(), from.name.c_str(), dir, name.c_str(), 0) == 0;
}

std::size_t CDiskWriter::CommittedKey(const std::string& path) { return std::hash<std::string>{}(path); }

void CDiskWriter::RememberCommitted(const std::string& path, dev_t dev, ino_t ino, uid_t uid) {
    std::lock_guard<std::mutex> lock(_committedMutex);
    const std::size_t key = CommittedKey(path);
    const std::uint64_t seq = ++_commitSeq;
    _committed.insert_or_assign(key, SIdentity{dev, ino, uid, seq});
    _committedOrder.emplace_back(key, seq);
    while (_committedOrder.size() > _options.committedFilesKept) {
        const auto [oldest, oldSeq] = _committedOrder.front();
        _committedOrder.pop_front();
        // A path committed again since stays.
        auto it = _committed.find(oldest);
        if (it != _committed.end() && it->second.seq == oldSeq) _committed.erase(it);
    }
}

CDiskWriter::ECommitted CDiskWriter::CommittedAs(const std::string& path, const struct stat& st) const {
    std::lock_guard<std::mutex> lock(_committedMutex);
    auto it = _committed.find(CommittedKey(path));
    if (it == _committed.end()) {
        // Links and special files hold no data of their own: they are linked as they
        // stand. So is a regular file of root or of the restoring user, which no other
        // user can have put there; anyone else's may be a file its owner planted.
        if (!S_ISREG(st.st_mode) || st.st_uid == 0 || st.st_uid == _euid) return ECommitted::Same;
        return ECommitted::Unknown;
    }
    // The owner too: once the file is removed, a new one may get its inode number, but
    // a user cannot make a file of another user's.
    const bool same = it->second.dev == st.st_dev && it->second.ino == st.st_ino && it->second.uid == st.st_uid;
    return same ? ECommitted::Same : ECommitted::Other;
}

void CDiskWriter::ApplyLinkMeta(const std::string& path, const util::CFileInfo& info) {
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    struct stat st {};
    if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        ThrowErrno("apply link metadata to", path, errno);
    if (!S_ISLNK(st.st_mode))
        throw exc::CRuntimeExc("Failed to restore link metadata: '" + path + "' is not a symbolic link");
    if (st.st_uid != info.uid || st.st_gid != info.gid) ChownLink(r, info);
    // By name on the held folder, never following: no call takes the times through
    // an O_PATH descriptor of a link.
    const struct timespec times[2] = {{static_cast<time_t>(info.atimeSec), static_cast<long>(info.atimeNsec)},
                                      {static_cast<time_t>(info.mtimeSec), static_cast<long>(info.mtimeNsec)}};
    if (::utimensat(r.parent.get(), r.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ThrowErrno("set the times of", path, errno);
    RecordFileSystemForSync(r, -1);
}

void CDiskWriter::ChownLink(const SResolved& r, const util::CFileInfo& info) {
    const std::string& path = r.path;
    // The owner goes onto the link opened, never onto what may have come to its name.
    unique_fd fd(::openat(r.parent.get(), r.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) ThrowErrno("apply link metadata to", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowErrno("read the status of", path, errno);
    if (!S_ISLNK(st.st_mode))
        throw exc::CRuntimeExc("Failed to restore link metadata: '" + path + "' is not a symbolic link");
    if (::fchownat(fd.get(), "", info.uid, info.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return;
    const int err = errno;
    if (err != EPERM || _privileged) ThrowErrno("change the owner of", path, err);
    if (::fchownat(fd.get(), "", static_cast<uid_t>(-1), info.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EPERM)
        ThrowErrno("change the owner of", path, errno);
    util::SMetaNotApplied left;
    left.owner = true;
    Count(left);
}

// ---------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------

namespace {

constexpr char kHiddenPrefix[] = ".linuxflr-";
constexpr char kHiddenSuffix[] = ".tmp";

// Exactly the writer's own pattern: the prefix, 16 lowercase hex digits, the suffix.
bool IsHiddenName(const char* name) {
    const std::size_t prefix = sizeof kHiddenPrefix - 1, suffix = sizeof kHiddenSuffix - 1;
    const std::string text(name);
    if (text.size() != prefix + 16 + suffix || text.compare(0, prefix, kHiddenPrefix) != 0 ||
        text.compare(prefix + 16, suffix, kHiddenSuffix) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

}  // namespace

void CDiskWriter::RemoveStaleTemporaries(int dirFd, const std::string& path) {
    unique_fd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;  // a folder that cannot be read holds nothing of ours to clear
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return;
    fd.release();
    // The fine clock: a file's ctime may be finer, and so later, than time()'s coarse one.
    timespec clock {};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const long now = static_cast<long>(clock.tv_sec);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsHiddenName(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != _euid || now - static_cast<long>(st.st_ctim.tv_sec) < _options.staleTemporarySeconds)
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    if (removed > 0)
        logging::cli_log.info("[LinuxFLR] Removed " + std::to_string(removed) + " stale temporary file" +
                              (removed == 1 ? "" : "s") + " from '" + path + "'");
}

void CDiskWriter::SetXattrsAt(int dir, const std::string& name, const util::CFileInfo& info,
                              const std::string& path) {
    int left = 0;
    for (const auto& x : info.xattrs) {
        if (SetXattrAt(dir, name.c_str(), x.name, x.value) == 0) continue;
        const int err = errno;
        // What the file system or the process may not hold is left out, as rsync does.
        if (err == EPERM || err == EACCES || err == ENOTSUP || err == ENOSYS) {
            ++left;
            continue;
        }
        ThrowErrno("set the extended attribute '" + x.name + "' of", path, err);
    }
    if (left > 0) {
        util::SMetaNotApplied notApplied;
        notApplied.xattrs = left;
        Count(notApplied);
    }
}

void CDiskWriter::ApplyLinkXattrs(const std::string& path, const util::CFileInfo& info) {
    if (info.xattrs.empty()) return;
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    struct stat st {};
    if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        ThrowErrno("apply link metadata to", path, errno);
    if (!S_ISLNK(st.st_mode))
        throw exc::CRuntimeExc("Failed to restore link metadata: '" + path + "' is not a symbolic link");
    SetXattrsAt(r.parent.get(), r.name, info, path);
}

void CDiskWriter::ApplySpecialMetaAt(int dir, const std::string& name, const util::CFileInfo& info,
                                     const std::string& path, const util::CPosixAclValue* acl) {
    util::SMetaNotApplied left;
    std::uint32_t mode = info.mode & 07777;
    if (::fchownat(dir, name.c_str(), info.uid, info.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != EPERM || _privileged) ThrowErrno("change the owner of", path, err);
        left.owner = true;
        if ((mode & (S_ISUID | S_ISGID)) != 0) left.setIdCleared = true;
        mode &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
    }
    if (ChmodAtNoFollow(dir, name.c_str(), mode) != 0) ThrowErrno("change the mode of", path, errno);
    Count(left);
    SetXattrsAt(dir, name, info, path);
    if (acl) {
        // Through an O_PATH descriptor: a FIFO or a device is never opened.
        unique_fd item(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!item) ThrowErrno("set the ACL of", path, errno);
        linuxacl::CLinuxAcl::SetAclForFd(item.get(), path, *acl, true);
    }
    const struct timespec times[2] = {{static_cast<time_t>(info.atimeSec), static_cast<long>(info.atimeNsec)},
                                      {static_cast<time_t>(info.mtimeSec), static_cast<long>(info.mtimeNsec)}};
    if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno("set the times of", path, errno);
}

void CDiskWriter::CountDeviceNotMade() {
    std::lock_guard<std::mutex> lock(_filesMutex);
    ++_notRestored.devices;
}

bool CDiskWriter::MakeSpecial(const std::string& path, const util::CFileInfo& info, std::uint64_t rdev,
                              bool replace, const util::CPosixAclValue* acl) {
    if (!IsSpecialType(info.mode))
        throw exc::CRuntimeExc("Failed to create special file '" + path + "': Not a FIFO, socket or device");
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    const bool device = S_ISCHR(info.mode) || S_ISBLK(info.mode);
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = HiddenName();
        // Nobody but the owner may use it until its own mode is applied.
        const mode_t mode = static_cast<mode_t>((info.mode & S_IFMT) | 0600);
        if (::mknodat(r.parent.get(), temporary.c_str(), mode, device ? static_cast<dev_t>(rdev) : 0) == 0) break;
        const int err = errno;
        // Not root, or root without CAP_MKNOD (in a container): no device can be made.
        if (device && err == EPERM) {
            CountDeviceNotMade();
            return false;
        }
        if (err != EEXIST || attempt + 1 >= kNameAttempts) ThrowErrno("create special file", path, err);
    }
    try {
        ApplySpecialMetaAt(r.parent.get(), temporary, info, path, acl);
    } catch (...) {
        (void)::unlinkat(r.parent.get(), temporary.c_str(), 0);
        throw;
    }
    if (replace) {
        RenameOver(r.parent.get(), temporary, r.name, path, "create special file");
    } else if (::renameat2(r.parent.get(), temporary.c_str(), r.parent.get(), r.name.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        (void)::unlinkat(r.parent.get(), temporary.c_str(), 0);
        ThrowErrno("create special file", path, err);
    }
    RecordFileSystemForSync(r, -1);
    return true;
}

std::string CDiskWriter::HiddenName() {
    std::uint64_t random = 0;
    {
        std::lock_guard<std::mutex> lock(_filesMutex);
        random = _random();
    }
    char text[40];
    std::snprintf(text, sizeof text, "%s%016llx%s", kHiddenPrefix, static_cast<unsigned long long>(random),
                  kHiddenSuffix);
    return text;
}

unique_fd CDiskWriter::CreateTemporary(const SResolved& where, std::string& hiddenName) {
    hiddenName.clear();
    if (_options.useTmpFile && CanLinkTmpFiles()) {
        unique_fd fd(::openat(where.parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (fd) return fd;
        if (!NoTmpFile(errno)) ThrowErrno("create file", where.path, errno);
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = HiddenName();
        unique_fd fd(::openat(where.parent.get(), name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                              0600));
        if (fd) {
            hiddenName = std::move(name);
            return fd;
        }
        if (errno != EEXIST || attempt + 1 >= kNameAttempts) ThrowErrno("create file", where.path, errno);
    }
}

CDiskWriter::file_id CDiskWriter::BeginFile(const SPlacement& place, std::int64_t size) {
    if (size < 0) throw exc::CRuntimeExc("Failed to restore file '" + place.path + "': Negative size");
    if (const std::size_t open = OpenFileCount(); open > _options.maxWaitingFiles)
        throw exc::CRuntimeExc("Failed to restore file '" + place.path + "': " + std::to_string(open) +
                               " files already wait for blocks asked for again");
    SResolved r = Resolve(place.path);
    if (r.name.empty()) Refuse(place.path, "is the restore folder itself");
    auto f = std::make_unique<SFile>();
    f->fd = CreateTemporary(r, f->hidden);
    f->parent = std::move(r.parent);
    f->folder = std::move(r.folder);
    f->place = place;
    f->size = size;
    // 0600 exactly, whatever the umask, until the file's own metadata is applied.
    if (!_umaskKeeps0600 && ::fchmod(f->fd.get(), 0600) != 0) {
        const int err = errno;
        if (!f->hidden.empty()) (void)::unlinkat(f->parent.get(), f->hidden.c_str(), 0);
        ThrowErrno("change the mode of", place.path, err);
    }
    RecordDeviceForSync(f->folder ? f->folder->dev : _anchorDev, f->parent.get(), f->fd.get(), place.path);
    std::lock_guard<std::mutex> lock(_filesMutex);
    const file_id id = _nextFile++;
    _files.emplace(id, std::move(f));
    return id;
}

CDiskWriter::file_id CDiskWriter::BeginFileInCopy(const SPlacement& place, std::int64_t size, CPreparedCopy& copy,
                                                 std::int64_t copied) {
    if (size < 0 || copied < 0) throw exc::CRuntimeExc("Failed to restore file '" + place.path + "': Negative size");
    if (const std::size_t open = OpenFileCount(); open > _options.maxWaitingFiles)
        throw exc::CRuntimeExc("Failed to restore file '" + place.path + "': " + std::to_string(open) +
                               " files already wait for blocks asked for again");
    SResolved r = Resolve(place.path);
    if (r.name.empty()) Refuse(place.path, "is the restore folder itself");
    struct stat st {};
    if (::fstat(r.parent.get(), &st) != 0) ThrowErrno("read the status of the folder of", place.path, errno);
    if (st.st_dev != copy.FolderDev() || st.st_ino != copy.FolderIno())
        throw exc::CRuntimeExc("Failed to restore file '" + place.path +
                               "': Its folder was moved or replaced since the guest looked at the file there");
    auto f = std::make_unique<SFile>();
    f->fd = copy.TakeFd();
    if (!f->fd) throw exc::CRuntimeExc("Failed to restore file '" + place.path + "': The prepared copy is gone");
    f->parent = std::move(r.parent);
    f->folder = std::move(r.folder);
    f->place = place;
    f->size = size;
    f->inCopy = true;
    f->copied = copied;
    f->holes = true;  // the copy's size is not the file's: it is set at the end
    RecordDeviceForSync(f->folder ? f->folder->dev : _anchorDev, f->parent.get(), f->fd.get(), place.path);
    std::lock_guard<std::mutex> lock(_filesMutex);
    const file_id id = _nextFile++;
    _files.emplace(id, std::move(f));
    return id;
}

void CDiskWriter::KeepRange(file_id file, std::int64_t offset, std::int64_t length) {
    SFile& f = FileOf(file);
    if (!f.inCopy || offset != f.end || length <= 0 || length > f.size - offset || length > f.copied - offset)
        throw exc::CRuntimeExc("Failed to keep bytes of '" + f.place.path + "': The range at offset " +
                               std::to_string(offset) + " of " + std::to_string(length) +
                               " bytes does not follow the file's blocks (" + std::to_string(f.end) +
                               ") within its size of " + std::to_string(f.size) + " bytes and the " +
                               std::to_string(f.inCopy ? f.copied : 0) + " bytes of its prepared copy");
    f.end += length;
    f.written += length;
}

std::size_t CDiskWriter::OpenFileCount() const {
    std::lock_guard<std::mutex> lock(_filesMutex);
    return _files.size();
}

SNotRestored CDiskWriter::NotRestored() const {
    std::lock_guard<std::mutex> lock(_filesMutex);
    return _notRestored;
}

CDiskWriter::SFile& CDiskWriter::FileOf(file_id file) {
    std::lock_guard<std::mutex> lock(_filesMutex);
    auto it = _files.find(file);
    if (it == _files.end()) throw exc::CRuntimeExc("Failed to write file: The file is not open");
    return *it->second;
}

const CDiskWriter::SFile& CDiskWriter::FileOf(file_id file) const {
    std::lock_guard<std::mutex> lock(_filesMutex);
    auto it = _files.find(file);
    if (it == _files.end()) throw exc::CRuntimeExc("Failed to write file: The file is not open");
    return *it->second;
}

void CDiskWriter::CheckFits(const SFile& f, std::int64_t offset, int size) const {
    const std::string head = "Failed to write data block into '" + f.place.path + "': The block at offset " +
                             std::to_string(offset) + " of " + std::to_string(size) + " bytes";
    if (offset != f.end) throw exc::CRuntimeExc(head + " does not start where the file's blocks end (" +
                                                std::to_string(f.end) + ")");
    if (size < 0 || size > f.size - offset)
        throw exc::CRuntimeExc(head + " goes past the file's size of " + std::to_string(f.size) + " bytes");
}

void CDiskWriter::WriteBlock(file_id file, std::int64_t offset, const void* data, int size) {
    SFile& f = FileOf(file);
    CheckFits(f, offset, size);
    // A new file holds nothing yet: its pages of zeros stay holes, so that a sparse file
    // takes as little room as it did. A copy holds other bytes there: they are cleared.
    if (f.inCopy)
        WriteOverZeros(f.fd.get(), data, size, offset, f.place.path);
    else if (WriteAroundZeros(f.fd.get(), data, size, offset, f.place.path))
        f.holes = true;
    f.end += size;
    f.written += size;
}

void CDiskWriter::WriteHole(file_id file, std::int64_t offset, std::int64_t length) {
    SFile& f = FileOf(file);
    if (offset != f.end || length < 0 || length > f.size - offset)
        throw exc::CRuntimeExc("Failed to write hole into '" + f.place.path + "': The hole at offset " +
                               std::to_string(offset) + " of " + std::to_string(length) +
                               " bytes does not follow the file's blocks (" + std::to_string(f.end) +
                               ") within its size of " + std::to_string(f.size) + " bytes");
    // A new file holds nothing there; a copy's bytes there are cleared.
    if (f.inCopy && length > 0 && ::fallocate(f.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
        ThrowErrno("clear a hole of", f.place.path, errno);
    f.holes = true;
    f.end += length;
    f.written += length;
}

void CDiskWriter::SkipBlock(file_id file, std::int64_t offset, int size) {
    SFile& f = FileOf(file);
    CheckFits(f, offset, size);
    {
        std::lock_guard<std::mutex> lock(_filesMutex);
        if (_awaitedBlocks >= _options.maxAwaitedBlocks)
            throw exc::CRuntimeExc("Failed to write data block into '" + f.place.path + "': " +
                                   std::to_string(_awaitedBlocks) + " blocks already wait to be sent again");
        ++_awaitedBlocks;
    }
    f.awaited[offset] = size;
    f.end += size;
}

bool CDiskWriter::IsAwaited(file_id file, std::int64_t offset, int size) const {
    const SFile* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(_filesMutex);
        auto it = _files.find(file);
        if (it == _files.end()) return false;
        f = it->second.get();
    }
    auto block = f->awaited.find(offset);
    return block != f->awaited.end() && block->second == size;
}

void CDiskWriter::RewriteBlock(file_id file, std::int64_t offset, const void* data, int size) {
    SFile& f = FileOf(file);
    if (!IsAwaited(file, offset, size))
        throw exc::CRuntimeExc("Failed to rewrite retried block of '" + f.place.path + "': No block at offset " +
                               std::to_string(offset) + " of " + std::to_string(size) + " bytes was asked for");
    // What was skipped for it reads as zeros already, unless it is a copy's.
    if (f.inCopy)
        WriteOverZeros(f.fd.get(), data, size, offset, f.place.path);
    else if (WriteAroundZeros(f.fd.get(), data, size, offset, f.place.path))
        f.holes = true;
    f.awaited.erase(offset);
    {
        std::lock_guard<std::mutex> lock(_filesMutex);
        --_awaitedBlocks;
    }
    f.written += size;
}

bool CDiskWriter::IsOpen(file_id file) const {
    std::lock_guard<std::mutex> lock(_filesMutex);
    return _files.count(file) != 0;
}

bool CDiskWriter::IsComplete(file_id file) const {
    const SFile& f = FileOf(file);
    return f.end == f.size && f.awaited.empty();
}

bool CDiskWriter::AllBlocksArrived(file_id file) const { return FileOf(file).end == FileOf(file).size; }

std::int64_t CDiskWriter::MissingBytes(file_id file) const {
    const SFile& f = FileOf(file);
    return f.size - f.written;
}

void CDiskWriter::Count(const util::SMetaNotApplied& left) {
    if (!left.owner && !left.setIdCleared && left.xattrs == 0) return;
    std::lock_guard<std::mutex> lock(_filesMutex);
    if (left.owner) ++_notRestored.owners;
    if (left.setIdCleared) ++_notRestored.setIdCleared;
    _notRestored.xattrs += left.xattrs;
}

std::string CDiskWriter::CommitFile(file_id file, const util::CFileInfo* info, const util::CPosixAclValue* acl) {
    SFile& f = FileOf(file);
    const std::string& path = f.place.path;
    if (f.end != f.size || !f.awaited.empty())
        throw exc::CRuntimeExc("Failed to finish file '" + path + "': " + std::to_string(f.size - f.written) +
                               " bytes are missing");
    const int fd = f.fd.get();
    // Trailing holes: only the size makes them part of the file.
    if (f.holes && ::ftruncate(fd, f.size) != 0) ThrowErrno("set the size of", path, errno);
    if (_options.fdatasyncPerFile) {
        if (::fdatasync(fd) != 0) ThrowErrno("sync file", path, errno);
    } else if (f.size >= kWriteBackFromBytes && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        // Starting the write-back early is only an optimisation; an I/O error is real.
        if (errno == EIO || errno == ENOSPC) ThrowErrno("start the write-back of", path, errno);
    }
    // One status of the file serves the metadata, the ACL and its identity.
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowErrno("read the status of", path, errno);
    util::CFileInfo::SApplied applied;
    applied.uid = st.st_uid;
    if (info) Count(info->applyMetaToFd(fd, path, st, _privileged, applied));
    if (acl) linuxacl::CLinuxAcl::SetAclForFd(fd, path, *acl, st, applied.mayHoldAcl);
    // File systems that report write errors only when a descriptor is closed (NFS,
    // FUSE) do so on the close of a copy too: the file fails before it takes its name.
    if (CloseMayFail(st.st_dev, fd)) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) ThrowErrno("finish file", path, errno);
        if (::close(copy) != 0 && errno != EINTR) ThrowErrno("close file", path, errno);
    }
    std::string placed = Place(f);
    RememberCommitted(placed, st.st_dev, st.st_ino, static_cast<uid_t>(applied.uid));
    if (_options.fdatasyncPerFile) {
        // The file's name is part of what must last.
        unique_fd folder(::openat(f.parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder || ::fsync(folder.get()) != 0) ThrowErrno("sync the folder of", placed, errno);
    }
    std::vector<SLinkMade> made = MakeWaitingLinks(f, placed);
    std::unique_ptr<SFile> done;  // closed once the lock is released
    std::lock_guard<std::mutex> lock(_filesMutex);
    if (!made.empty()) _madeLinks[file] = std::move(made);
    const auto it = _files.find(file);
    done = std::move(it->second);
    _files.erase(it);
    return placed;
}

void CDiskWriter::LinkOnCommit(file_id file, const std::string& path, bool replace) {
    SFile& f = FileOf(file);
    SResolved r = Resolve(path);
    if (r.name.empty()) Refuse(path, "is the restore folder itself");
    std::lock_guard<std::mutex> lock(_filesMutex);
    if (_waitingLinks >= _options.maxWaitingLinks || _waitingLinkBytes + path.size() > _options.maxWaitingLinkBytes)
        throw exc::CRuntimeExc("Failed to restore hard link '" + path + "': " + std::to_string(_waitingLinks) +
                               " hard links (" + std::to_string(_waitingLinkBytes) +
                               " bytes of paths) already wait for files whose blocks are asked for again");
    ++_waitingLinks;
    _waitingLinkBytes += path.size();
    f.links.push_back(SWaitingLink{std::move(r), replace});
}

std::vector<CDiskWriter::SLinkMade> CDiskWriter::MakeWaitingLinks(SFile& f, const std::string& placed) {
    std::vector<SLinkMade> made;
    if (f.links.empty()) return made;
    struct stat st {};
    const bool known = ::fstat(f.fd.get(), &st) == 0;
    const SResolved self{f.parent, f.folder, NameOf(placed), placed};
    for (const SWaitingLink& link : f.links) {
        SLinkMade result{link.at.path, {}};
        try {
            if (!known) ThrowErrno("create hard link to", placed, EBADF);
            MakeLinkAt(f.fd.get(), st, self, link.at, link.replace);
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        made.push_back(std::move(result));
    }
    ForgetWaitingLinks(f);
    return made;
}

void CDiskWriter::ForgetWaitingLinks(SFile& f) {
    std::lock_guard<std::mutex> lock(_filesMutex);
    for (const SWaitingLink& link : f.links) {
        --_waitingLinks;
        _waitingLinkBytes -= link.at.path.size();
    }
    f.links.clear();
}

std::vector<CDiskWriter::SLinkMade> CDiskWriter::TakeLinks(file_id file) {
    std::lock_guard<std::mutex> lock(_filesMutex);
    std::vector<SLinkMade> made;
    auto it = _madeLinks.find(file);
    if (it == _madeLinks.end()) return made;
    made = std::move(it->second);
    _madeLinks.erase(it);
    return made;
}

std::string CDiskWriter::Place(SFile& f) {
    // Its folder may have been moved while the file was written.
    if (f.folder && !StandsAtItsName(f.place.path, f.folder))
        Refuse(f.place.path, "goes into a folder that was moved or replaced while the file was written");
    if (TryPlace(f, NameOf(f.place.path), f.place.replace)) return f.place.path;
    const std::string folder = FolderOf(f.place.path);
    for (int k = 1; k <= kFallbackAttempts && f.place.fallback; ++k) {
        const std::string candidate = f.place.fallback(k);
        if (candidate.empty()) break;
        if (FolderOf(candidate) != folder)
            throw exc::CRuntimeExc("Failed to restore file '" + f.place.path + "': New name '" + candidate +
                                   "' lies in another folder");
        if (TryPlace(f, NameOf(candidate), false)) return candidate;
    }
    throw exc::CRuntimeExc("Failed to restore file '" + f.place.path + "': No free name for it");
}

bool CDiskWriter::TryPlace(SFile& f, const std::string& name, bool replace) {
    const int dir = f.parent.get();
    const std::string path = Join(FolderOf(f.place.path), {name}, 0, 1);
    if (f.hidden.empty()) {
        if (!replace) {
            if (LinkTmpFile(f.fd.get(), dir, name)) return true;
            if (errno == EEXIST) return false;
            ThrowErrno("create file", path, errno);
        }
        // Replacing needs a name of its own first, then the rename.
        for (int attempt = 0;; ++attempt) {
            std::string hidden = HiddenName();
            if (LinkTmpFile(f.fd.get(), dir, hidden)) {
                f.hidden = std::move(hidden);
                break;
            }
            if (errno != EEXIST || attempt + 1 >= kNameAttempts) ThrowErrno("create file", path, errno);
        }
    }
    if (replace) {
        if (::renameat(dir, f.hidden.c_str(), dir, name.c_str()) == 0) {
            f.hidden.clear();
            return true;
        }
        if (NameTaken(errno)) return false;
        ThrowErrno("rename file into", path, errno);
    }
    if (::renameat2(dir, f.hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        f.hidden.clear();
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL) ThrowErrno("rename file into", path, errno);
    // A file system without RENAME_NOREPLACE: a hard link fails the same way when taken.
    if (::linkat(dir, f.hidden.c_str(), dir, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        ThrowErrno("rename file into", path, errno);
    }
    (void)::unlinkat(dir, f.hidden.c_str(), 0);
    f.hidden.clear();
    return true;
}

void CDiskWriter::DiscardFile(file_id file) {
    std::unique_ptr<SFile> f;
    {
        std::lock_guard<std::mutex> lock(_filesMutex);
        auto it = _files.find(file);
        if (it == _files.end()) return;
        f = std::move(it->second);
        _files.erase(it);
        _awaitedBlocks -= f->awaited.size();
    }
    ForgetWaitingLinks(*f);
    if (!f->hidden.empty() && ::unlinkat(f->parent.get(), f->hidden.c_str(), 0) != 0 && errno != ENOENT)
        ThrowErrno("remove the temporary file of", f->place.path, errno);
}

void CDiskWriter::DiscardAll() noexcept {
    for (;;) {
        file_id first = 0;
        {
            std::lock_guard<std::mutex> lock(_filesMutex);
            if (_files.empty()) return;
            first = _files.begin()->first;
        }
        try {
            DiscardFile(first);
        } catch (...) {
            // Already out of the list; nothing more can be done for it.
        }
    }
}

// ---------------------------------------------------------------------------------
// Durability
// ---------------------------------------------------------------------------------

void CDiskWriter::RecordFileSystemForSync(int dirFd, int itemFd, const std::string& path) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) ThrowErrno("note the file system of", path, errno);
    RecordDeviceForSync(st.st_dev, dirFd, itemFd, path);
}

void CDiskWriter::RecordFileSystemForSync(const SResolved& r, int itemFd) {
    RecordDeviceForSync(r.folder ? r.folder->dev : _anchorDev, r.parent.get(), itemFd, r.path);
}

bool CDiskWriter::CloseMayFail(dev_t dev, int fd) {
    synch::CMutexLock lock(_syncMutex);
    const auto known = _closeMayFail.find(dev);
    if (known != _closeMayFail.end()) return known->second;
    struct statfs fs {};
    const bool mayFail = ::fstatfs(fd, &fs) != 0 || !CloseCannotFail(static_cast<long>(fs.f_type));
    _closeMayFail.emplace(dev, mayFail);
    return mayFail;
}

void CDiskWriter::RecordDeviceForSync(dev_t dev, int dirFd, int itemFd, const std::string& path) {
    synch::CMutexLock lock(_syncMutex);
    if (_written.count(dev)) return;
    // A read-only descriptor of the folder: syncfs needs a real one, and a writable one
    // of a file kept open would make an exec of it fail with ETXTBSY until the sync.
    unique_fd keep(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!keep && itemFd >= 0)
        keep = unique_fd(::open(("/proc/self/fd/" + std::to_string(itemFd)).c_str(),
                                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!keep) ThrowErrno("note the file system of", path, errno);
    _written.emplace(dev, std::move(keep));
}

void CDiskWriter::SyncWritten() {
    // Take the noted set out under the lock and sync outside it: what is noted meanwhile
    // is left for the next call.
    std::map<dev_t, unique_fd> noted;
    {
        synch::CMutexLock lock(_syncMutex);
        noted.swap(_written);
    }
    std::string failures;
    for (auto& [dev, fd] : noted) {
        if (::syncfs(fd.get()) == 0) continue;
        const int err = errno;
        if (!failures.empty()) failures += "; ";
        failures += "device " + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + ": " +
                    util::fsdetail::ErrorText(err);
    }
    if (!failures.empty()) throw exc::CRuntimeExc("Failed to make restored data durable: " + failures);
}

}  // namespace filesys
