#pragma once
// An ordinary local user acting beside a restore that root runs: every action runs in
// a forked child that has taken the user's ids (nobody, 65534, unless told otherwise),
// so that it can do exactly what that user could, and the items it makes are hers.
// Tests that use it need root; they skip themselves otherwise.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace guest_test {

class LocalUser {
public:
    static constexpr uid_t kUid = 65534;
    static constexpr gid_t kGid = 65534;

    static bool Available() { return ::geteuid() == 0; }

    // Runs `act` as the user; the text of the first failed call, or "" when it
    // returned true.
    std::string Do(const std::function<bool()>& act) const {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
        const pid_t child = ::fork();
        if (child < 0) return "fork: " + std::string(std::strerror(errno));
        if (child == 0) {
            ::close(pipeFds[0]);
            int err = 0;
            if (::setresgid(kGid, kGid, kGid) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresuid(kUid, kUid, kUid) != 0 || !act())
                err = errno ? errno : EINVAL;
            (void)!::write(pipeFds[1], &err, sizeof err);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        int err = 0;
        const ssize_t n = ::read(pipeFds[0], &err, sizeof err);
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (n != static_cast<ssize_t>(sizeof err)) return "the user's process ended early";
        return err == 0 ? std::string() : std::string(std::strerror(err));
    }

    std::string Rename(const std::string& from, const std::string& to) const {
        return Do([&] { return ::rename(from.c_str(), to.c_str()) == 0; });
    }
    std::string Symlink(const std::string& target, const std::string& link) const {
        return Do([&] { return ::symlink(target.c_str(), link.c_str()) == 0; });
    }
    std::string Mkdir(const std::string& path, mode_t mode = 0755) const {
        return Do([&] { return ::mkdir(path.c_str(), mode) == 0; });
    }
    std::string Unlink(const std::string& path) const {
        return Do([&] { return ::unlink(path.c_str()) == 0; });
    }
    std::string WriteFile(const std::string& path, const std::string& data) const {
        return Do([&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            ::close(fd);
            return ok;
        });
    }
    // A folder of the user's own, made by root for her (as a home folder is).
    static bool Give(const std::string& path) { return ::chown(path.c_str(), kUid, kGid) == 0; }
};

}  // namespace guest_test
