#include "platform/DirEnum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>

#include "platform/FileObject.h"
#include "platform/FsCommon.h"
#include "platform/FsUtil.h"
#include "platform/Mutex.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace fslib::lindir {

using util::fsdetail::ThrowErrno;

namespace {

struct child_t {
    std::string_view name;
    mode_t type = 0;  // the S_IFMT bits as the listing found them
};

// The names and kinds of one folder, read whole and sorted; never changed once read.
// Held compactly, as a wide folder costs its whole listing while it is walked: the names
// one after the other in one buffer, and per entry 8 bytes (where its name starts, its
// length and its kind).
class listing_t {
public:
    void Add(std::string_view name, mode_t type) {
        if (_names.size() > kMaxNameBytes - name.size())
            throw exc::CRuntimeExc("Failed to list folder: the names of its entries take more than 4 GiB");
        _slots.push_back({static_cast<std::uint32_t>(_names.size()), static_cast<std::uint16_t>(name.size()),
                          static_cast<std::uint16_t>((type & S_IFMT) >> 12)});
        _names.append(name);
    }
    // Puts the entries in byte order of their names and gives back spare room.
    void Finish() {
        std::sort(_slots.begin(), _slots.end(),
                  [this](const SSlot& a, const SSlot& b) { return NameOf(a) < NameOf(b); });
        _slots.shrink_to_fit();
        _names.shrink_to_fit();
    }
    std::size_t size() const { return _slots.size(); }
    child_t operator[](std::size_t i) const {
        const SSlot& slot = _slots[i];
        return {NameOf(slot), static_cast<mode_t>(mode_t(slot.type) << 12)};
    }

private:
    static constexpr std::size_t kMaxNameBytes = 0xffffffffu;
    struct SSlot {
        std::uint32_t offset;
        std::uint16_t length;  // a name has at most NAME_MAX (255) bytes
        std::uint16_t type;    // the S_IFMT bits, shifted down
    };
    std::string_view NameOf(const SSlot& slot) const { return std::string_view(_names).substr(slot.offset, slot.length); }

    std::string _names;
    std::vector<SSlot> _slots;
};

// One folder being walked: its listing and where we are in it.
struct frame_t {
    std::string path;
    // The folder as it was listed, while it is among the deepest kHeldFrames of the
    // walk: its items are looked at through it, not by their whole paths.
    util::fsdetail::unique_fd fd;
    std::shared_ptr<const listing_t> children;
    std::size_t next = 0;
    lin_dir_enum::entry_t pending;  // the folder's own entry while not yet yielded
};

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Reads the stored text of the link at `path`; false when it is gone or no link now
// (`error` then says why), or, with `goOn`, when it cannot be read.
bool ReadLink(int folder, const std::string& name, const std::string& path, std::string& target, bool goOn,
              int& error) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = folder >= 0 ? ::readlinkat(folder, name.c_str(), buf.data(), buf.size())
                                : ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            error = errno;
            if (error == ENOENT || error == EINVAL || goOn) return false;
            ThrowErrno("read symbolic link", path, error);
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buf.size() >= (1u << 20)) ThrowErrno("read symbolic link", path, ENAMETOOLONG);
        buf.resize(buf.size() * 2);
    }
}

// Listings being held by some walk, by the folder's identity and change times: a walk
// that reads a folder another walk (a scan, a restore) holds right now shares its
// listing instead of keeping a second one. An entry leaves with the listing's last holder.
class listing_registry_t {
public:
    struct key_t {
        dev_t dev;
        ino_t ino;
        long mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
        auto operator<=>(const key_t&) const = default;
    };

    static listing_registry_t& Instance() {
        static listing_registry_t* registry = new listing_registry_t;  // outlives every walk
        return *registry;
    }

    std::shared_ptr<const listing_t> Find(const key_t& key) {
        synch::CMutexLock lock(_mutex);
        auto found = _listings.find(key);
        return found == _listings.end() ? nullptr : found->second.lock();
    }

    // Registers `listing` unless another walk registered one for `key` meanwhile, which
    // is returned instead.
    std::shared_ptr<const listing_t> Add(const key_t& key, listing_t listing) {
        synch::CMutexLock lock(_mutex);
        auto& slot = _listings[key];
        if (auto held = slot.lock()) return held;
        std::shared_ptr<const listing_t> shared(new listing_t(std::move(listing)), [this, key](const listing_t* l) {
            delete l;
            Remove(key);
        });
        slot = shared;
        return shared;
    }

private:
    void Remove(const key_t& key) {
        synch::CMutexLock lock(_mutex);
        auto found = _listings.find(key);
        // Only an expired entry: a newer listing may have taken the slot meanwhile.
        if (found != _listings.end() && found->second.expired()) _listings.erase(found);
    }

    synch::CMutex _mutex;
    std::map<key_t, std::weak_ptr<const listing_t>> _listings GUARDED_BY(_mutex);
};

// The S_IFMT bits of a directory entry's type, 0 when the file system does not say.
mode_t TypeOf(unsigned char dtype) {
    switch (dtype) {
        case DT_REG: return S_IFREG;
        case DT_DIR: return S_IFDIR;
        case DT_LNK: return S_IFLNK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        default: return 0;
    }
}

// A folder that could not be listed, with the errno; what() is the usual failure text.
class folder_error : public exc::CRuntimeExc {
public:
    folder_error(const std::string& path, int error)
        : exc::CRuntimeExc("Failed to enumerate directory '" + path + "': " + util::fsdetail::ErrorText(error)),
          _error(error) {}
    int Error() const { return _error; }

private:
    int _error;
};

[[noreturn]] void ThrowFolder(const std::string& path, int error) { throw folder_error(path, error); }

// Reads the names and kinds of one folder and closes it again, or takes the listing
// another walk holds of it; `self` gets the folder's own status. Empty when the folder
// is gone or was replaced by something else than a folder since it was listed. Items
// are not looked at: the kind comes with the name (an lstat only where the file system
// does not give it), the status of each item is read as it is yielded. With `held`,
// the folder stays open there as it was listed.
std::shared_ptr<const listing_t> ReadFolder(const std::string& path, bool mustExist, struct stat& self,
                                            util::fsdetail::unique_fd* held = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!mustExist && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return nullptr;
        ThrowFolder(path, errno);
    }
    if (held) {
        *held = util::fsdetail::unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!*held) {
            const int err = errno;
            ::close(fd);
            ThrowFolder(path, err);
        }
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        ThrowFolder(path, err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    if (::fstat(fd, &self) != 0) ThrowFolder(path, errno);
    const listing_registry_t::key_t key{self.st_dev,          self.st_ino,         self.st_mtim.tv_sec,
                                        self.st_mtim.tv_nsec, self.st_ctim.tv_sec, self.st_ctim.tv_nsec};
    if (auto held = listing_registry_t::Instance().Find(key)) return held;

    listing_t out;
    for (;;) {
        errno = 0;
        struct dirent* de = ::readdir(dir);
        if (!de) {
            if (errno != 0) ThrowFolder(path, errno);
            break;
        }
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        mode_t type = TypeOf(de->d_type);
        if (type == 0) {
            struct stat st {};
            if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed meanwhile
                ThrowFolder(path, errno);
            }
            type = st.st_mode & S_IFMT;
        }
        out.Add(de->d_name, type);
    }
    // Byte order of the names, so that a walk is reproducible.
    out.Finish();
    return listing_registry_t::Instance().Add(key, std::move(out));
}

// The status of the item `name` at `path`, a link not followed, looked at in `folder`
// when that is open (-1: by its path); false when it is gone (`error` then says why),
// or, with `goOn`, when it cannot be read.
bool StatItem(int folder, const std::string& name, const std::string& path, struct stat& st, bool goOn,
              int& error) {
    const int rc = folder >= 0 ? ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st);
    if (rc == 0) return true;
    error = errno;
    if (error == ENOENT || error == ENOTDIR || goOn) return false;
    ThrowErrno("read the status of", path, error);
}

lin_dir_enum::entry_t MakeEntry(const std::string& folder, const std::string& name, const struct stat& st) {
    auto e = std::make_shared<lin_dir_enum::SEntryInfo>();
    e->name = name;
    e->folder = folder;
    e->status = st;
    if (S_ISREG(st.st_mode)) e->size = static_cast<unsigned long>(st.st_size);
    e->device = static_cast<unsigned long>(st.st_dev);
    e->inode = static_cast<unsigned long>(st.st_ino);
    e->linkCount = static_cast<unsigned long>(st.st_nlink);
    e->isDirectory = S_ISDIR(st.st_mode);
    e->isSymlink = S_ISLNK(st.st_mode);
    e->isCharDevice = S_ISCHR(st.st_mode);
    e->isBlockDevice = S_ISBLK(st.st_mode);
    e->isFifo = S_ISFIFO(st.st_mode);
    e->isSocket = S_ISSOCK(st.st_mode);
    return e;
}

}  // namespace

struct lin_dir_enum::Impl {
    static constexpr std::size_t kHeldFrames = 16;
    std::vector<frame_t> stack;
    std::deque<entry_t> ready;
    std::string root;
    path_filter_t filter;
    lin_dir_enum::left_out_t leftOut;

    void LeaveOut(const std::string& path, bool isFolder, int error) const {
        if (leftOut) leftOut(path, isFolder, error);
    }

    // The path of `name` in `folder` relative to the root.
    std::string Relative(const std::string& folder, const std::string& name) const {
        if (folder == root) return name;
        return folder.substr(root.size() + (root == "/" ? 0 : 1)) + "/" + name;
    }

    // The link's text; false, once said, when it is gone or cannot be read.
    bool ReadLinkOf(int folder, const std::string& name, const std::string& path, std::string& target) const {
        int error = 0;
        if (ReadLink(folder, name, path, target, static_cast<bool>(leftOut), error)) return true;
        LeaveOut(path, false, error == EINVAL ? ENOENT : error);  // EINVAL: no link any more
        return false;
    }

    // Yields the folders of the stack that still wait for something selected below them.
    void YieldPending() {
        for (auto& f : stack) {
            if (f.pending) {
                ready.push_back(std::move(f.pending));
                f.pending.reset();
            }
        }
    }

    // One step of the walk: takes the next name of the deepest open folder.
    void Step() {
        frame_t& top = stack.back();
        if (top.next == top.children->size()) {
            stack.pop_back();
            return;
        }
        const child_t c = (*top.children)[top.next++];
        const std::string folder = top.path;  // `top` may be invalid after Enter
        const int folderFd = top.fd ? top.fd.get() : -1;
        const std::string name(c.name);
        if (S_ISDIR(c.type)) {
            Enter(folder, name);
            return;
        }
        if (!filter.TakesFile(Relative(folder, name))) return;
        const std::string path = Join(folder, name);
        struct stat st {};
        int error = 0;
        if (!StatItem(folderFd, name, path, st, static_cast<bool>(leftOut), error)) {
            LeaveOut(path, false, error);  // removed meanwhile, or not readable
            return;
        }
        // Replaced by a folder since the listing: walked as the folder it is now.
        if (S_ISDIR(st.st_mode)) {
            Enter(folder, name);
            return;
        }
        entry_t e = MakeEntry(folder, name, st);
        // A link's text is read as it is yielded, not kept with the listing.
        if (e->isSymlink && !ReadLinkOf(folderFd, name, path, e->linkTarget)) return;
        YieldPending();
        ready.push_back(std::move(e));
    }

    // Yields the folder `name` of `folder` (or holds it back for the filter) and opens
    // it as the deepest folder of the walk; nothing when the filter drops it or it is
    // no folder any more.
    void Enter(const std::string& folder, const std::string& name) {
        if (filter.DropsFolder(Relative(folder, name))) return;
        frame_t f;
        f.path = Join(folder, name);
        struct stat self {};
        try {
            f.children = ReadFolder(f.path, false, self, &f.fd);
        } catch (const folder_error& e) {
            if (!leftOut) throw;
            LeaveOut(f.path, true, e.Error());
            return;
        }
        if (!f.children) {
            LeaveOut(f.path, true, ENOENT);  // gone, or no folder any more
            return;
        }
        entry_t e = MakeEntry(folder, name, self);
        if (!filter.HasInclude())
            ready.push_back(std::move(e));
        else
            f.pending = std::move(e);
        stack.push_back(std::move(f));
        // Descriptors for the deepest folders only, whatever the depth of the tree.
        if (stack.size() > kHeldFrames) stack[stack.size() - 1 - kHeldFrames].fd = util::fsdetail::unique_fd();
    }

    batch_t Take() {
        while (ready.size() < kBatchSize && !stack.empty()) Step();
        auto batch = std::make_shared<std::vector<entry_t>>();
        std::size_t n = std::min(ready.size(), kBatchSize);
        batch->reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch->push_back(std::move(ready.front()));
            ready.pop_front();
        }
        return batch;
    }
};

lin_dir_enum::lin_dir_enum() : _impl(std::make_unique<Impl>()) {}

lin_dir_enum::~lin_dir_enum() = default;

lin_dir_enum::batch_t lin_dir_enum::RBegin(const std::wstring& root, const std::wstring& filter) {
    std::vector<std::string> include;
    if (!filter.empty()) include.push_back(util::str_w2utf8(filter));
    return RBegin(root, path_filter_t(std::move(include), {}));
}

lin_dir_enum::batch_t lin_dir_enum::RBegin(const std::wstring& root, const path_filter_t& filter, bool withRoot) {
    _impl = std::make_unique<Impl>();
    _impl->leftOut = _leftOut;
    std::string path = util::str_w2utf8(root);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) throw exc::CRuntimeExc("Failed to enumerate directory '': empty path");
    _impl->filter = filter;
    _impl->root = path;

    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) ThrowErrno("enumerate directory", path, errno);
    if (!S_ISDIR(st.st_mode)) ThrowErrno("enumerate directory", path, ENOTDIR);

    frame_t f;
    f.path = path;
    struct stat self {};
    f.children = ReadFolder(path, true, self, &f.fd);

    std::string folder;
    std::string name;
    util::fsdetail::SplitPath(path, folder, name);
    if (withRoot) _impl->ready.push_back(MakeEntry(folder, name, self));
    _impl->stack.push_back(std::move(f));
    return _impl->Take();
}

lin_dir_enum::batch_t lin_dir_enum::RNext() { return _impl->Take(); }

}  // namespace fslib::lindir
