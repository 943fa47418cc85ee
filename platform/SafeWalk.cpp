/*
 * Opens a folder by its absolute path, one name at a time from "/", and returns an O_PATH
 * descriptor of it, creating missing folders on the way. Each name is opened relative to the
 * folder before it with O_NOFOLLOW, so the kernel follows no symbolic link by itself. A link's
 * text is put at the front of the queue of steps instead, and UnsafeTransition compares owners
 * along the way it leads. A refusal or error ends the walk with an exception; folders already
 * created stay.
 */
#include "platform/SafeWalk.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "platform/RuntimeExc.h"

namespace filesys {

using util::fsdetail::ThrowErrno;
using util::fsdetail::unique_fd;

namespace {

// Links followed in one walk before it counts as a loop, as the kernel's limit.
constexpr int kMaxLinks = 40;

// One name still to be walked. Names from a link's text have their owner compared with that of the
// folder before, and are not created when missing.
struct SStep {
    std::string name;
    bool viaLink = false;  // spelled out by a link's text
};

// Used in refusal messages; a uid without a passwd entry, or a failed lookup, still gives the
// number.
std::string UserText(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        text += " (" + std::string(found->pw_name) + ")";
    return text;
}

std::string Child(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string ParentOf(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

// Empty names are dropped, so "/a//b/" gives "a" and "b". "." and ".." are kept for Run to handle.
std::deque<SStep> Steps(const std::string& text, bool viaLink) {
    std::deque<SStep> steps;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) steps.push_back(SStep{text.substr(start, end - start), viaLink});
        start = end + 1;
    }
    return steps;
}

// State of one walk: the queue of names left and the place reached. It keeps references to its
// arguments, so these must outlive it.
class CWalk {
public:
    CWalk(const std::string& path, const std::function<void(const std::string&)>& beforeCreate)
        : _path(path), _beforeCreate(beforeCreate) {}

    unique_fd Run() {
        if (_path.empty() || _path[0] != '/')
            throw exc::CRuntimeExc("Failed to open the restore folder '" + _path + "': The path is not absolute");
        _steps = Steps(_path, false);
        StartAtRoot();
        while (!_steps.empty()) {
            const SStep step = std::move(_steps.front());
            _steps.pop_front();
            if (step.name == ".") continue;
            if (step.name == "..")
                Up(step);
            else
                Down(step);
        }
        // Down opens whatever bears the name, so the last step may have ended on a file.
        if (!S_ISDIR(_st.st_mode)) Fail(_at, ENOTDIR);
        return std::move(_fd);
    }

private:
    [[noreturn]] void Fail(const std::string& at, int err) const {
        if (at == _path) ThrowErrno("open the restore folder", _path, err);
        throw exc::CRuntimeExc("Failed to open the restore folder '" + _path + "': '" + at +
                               "': " + util::fsdetail::ErrorText(err));
    }
    [[noreturn]] void RefuseLink(const struct stat& linkSt, const std::string& leadsTo, const struct stat& to) const {
        throw exc::CRuntimeExc("Failed to open the restore folder '" + _path + "': The symbolic link '" + _link +
                               "' belongs to " + UserText(linkSt.st_uid) + " and leads to '" + leadsTo +
                               "' of " + UserText(to.st_uid) + "; it is not followed");
    }

    // Moves the walk to `fd`. Descriptor, stat and path change together, and only after fstat
    // worked, so _st always describes what _fd holds.
    void Take(unique_fd fd, const std::string& at) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) Fail(at, errno);
        _fd = std::move(fd);
        _st = st;
        _at = at;
    }

    void StartAtRoot() {
        unique_fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) Fail("/", errno);
        Take(std::move(root), "/");
    }

    // Where a step through a link leads; `from` is where it started.
    void CheckLinkStep(const struct stat& from, const std::string& at) const {
        if (UnsafeTransition(from, _st)) RefuseLink(_linkSt, at, _st);
    }

    void Up(const SStep& step) {
        if (!S_ISDIR(_st.st_mode)) Fail(_at, ENOTDIR);
        // The kernel finds the real parent, and at "/" stays there. Cutting the last name off _at
        // matches this because a followed link's name does not remain in _at.
        unique_fd up(::openat(_fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string at = ParentOf(_at);
        if (!up) Fail(at, errno);
        const struct stat from = _st;
        Take(std::move(up), at);
        if (step.viaLink) CheckLinkStep(from, at);
    }

    void Down(const SStep& step) {
        if (!S_ISDIR(_st.st_mode)) Fail(_at, ENOTDIR);
        const std::string at = Child(_at, step.name);
        unique_fd next(::openat(_fd.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // Only names from the caller's path are created; a link whose target is missing fails with
        // ENOENT.
        if (!next && errno == ENOENT && !step.viaLink) next = Create(step.name, at);
        if (!next) Fail(at, errno);
        const struct stat from = _st;
        // Take replaces _fd, so the folder is kept open apart: a relative link needs it as its
        // starting point.
        const int folderFd = _fd.release();
        unique_fd folder(folderFd);
        Take(std::move(next), at);
        if (S_ISLNK(_st.st_mode)) {
            Follow(std::move(folder), from, at);
            return;
        }
        if (step.viaLink) CheckLinkStep(from, at);
    }

    unique_fd Create(const std::string& name, const std::string& at) {
        if (_beforeCreate) _beforeCreate(at);
        // EEXIST means another process made the item first. The open below then takes what stands
        // there, and Down examines it like any other item, links included.
        if (::mkdirat(_fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) ThrowErrno("create directory", at, errno);
        return unique_fd(::openat(_fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }

    // The walk stands on a link in `folder`: its text is read and walked on, when the
    // step onto the link and the step to where its text starts are both safe.
    void Follow(unique_fd folder, const struct stat& folderSt, const std::string& at) {
        // Counts links over the whole walk, so two links that point at each other end in ELOOP.
        if (++_links > kMaxLinks) Fail(at, ELOOP);
        _link = at;
        _linkSt = _st;
        if (UnsafeTransition(folderSt, _linkSt)) {
            throw exc::CRuntimeExc("Failed to open the restore folder '" + _path + "': The symbolic link '" + _link +
                                   "' belongs to " + UserText(_linkSt.st_uid) + " in a folder of " +
                                   UserText(folderSt.st_uid) + "; it is not followed");
        }
        // The extra byte reveals a text longer than expected: a full buffer may be cut short and
        // is refused. A link that reports size 0 gets room for 255 bytes.
        std::vector<char> text(static_cast<std::size_t>(_linkSt.st_size > 0 ? _linkSt.st_size : 255) + 1);
        // An empty name makes readlinkat read the link that _fd itself holds, the one whose owner
        // was just compared, even if the name now stands for something else.
        const ssize_t n = ::readlinkat(_fd.get(), "", text.data(), text.size());
        if (n < 0) Fail(at, errno);
        if (static_cast<std::size_t>(n) >= text.size()) Fail(at, ENAMETOOLONG);
        const std::string target(text.data(), static_cast<std::size_t>(n));
        if (target.empty()) Fail(at, ENOENT);
        if (target[0] == '/') {
            StartAtRoot();
        } else {
            Take(std::move(folder), ParentOf(at));
        }
        // Compares the link's owner with that of the starting folder, "/" or the link's own
        // folder. An absolute link of user 1000 is thus refused where "/" belongs to root.
        CheckLinkStep(_linkSt, _at);
        std::deque<SStep> steps = Steps(target, true);
        // The link's names go before those still waiting. For "/a/l/c" with l leading to "../x",
        // the queue becomes "..", "x", "c" and the walk ends at "/x/c".
        _steps.insert(_steps.begin(), steps.begin(), steps.end());
    }

    const std::string& _path;
    const std::function<void(const std::string&)>& _beforeCreate;
    std::deque<SStep> _steps;
    unique_fd _fd;
    struct stat _st {};
    std::string _at;  // where the walk stands, as the walk went
    int _links = 0;
    std::string _link;  // the link followed last
    // Kept because _st moves on to the starting folder, while a later refusal must still name the
    // link's owner.
    struct stat _linkSt {};
};

}  // namespace

// A step from something root owns is allowed, as is one between items of the same owner. From uid
// 0 to 1000 gives false, from 1000 to 1000 false, from 1000 to 0 or 1001 true.
bool UnsafeTransition(const struct stat& from, const struct stat& to) {
    if (from.st_uid == 0) return false;
    return from.st_uid != to.st_uid;
}

unique_fd OpenFolderSafely(const std::string& path, const std::function<void(const std::string&)>& beforeCreate) {
    return CWalk(path, beforeCreate).Run();
}

}  // namespace filesys
