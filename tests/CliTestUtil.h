#pragma once
// Helpers for end-to-end tests of the linuxflr command: running the built binary with a
// time limit, a sample tree with metadata, and a description of a tree that covers
// names, types, bytes, modes, owners, nanosecond times, ACLs and xattrs.
#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FsTestUtil.h"

extern char** environ;

namespace clitest {

inline const std::string kCli = LINUXFLR_CLI_PATH;

struct SRun {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out, err;
    double seconds = 0;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the tool with `args`; stdout and stderr go to files under `scratch`.
class CProcess {
public:
    // stdin comes from `input` (a file), /dev/null when empty. `program` runs instead of
    // the tool when given (for example /bin/sh).
    CProcess(const std::vector<std::string>& args, const std::string& scratch, const std::string& input = "",
             const std::string& program = kCli)
        : _scratch(scratch) {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        _start = std::chrono::steady_clock::now();
    }
    ~CProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return _pid; }
    void Signal(int sig) { ::kill(_pid, sig); }

    // Waits at most `limit` seconds (three times that: sanitizer builds on a loaded machine
    // are slow); a process still running then is killed (status -1).
    SRun Wait(int limit = 60) {
        SRun run;
        const auto end = _start + std::chrono::seconds(3 * limit);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _pid = 0;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        run.out = ReadText(_scratch + "/out");
        run.err = ReadText(_scratch + "/err");
        return run;
    }

private:
    std::string _scratch;
    pid_t _pid = 0;
    std::chrono::steady_clock::time_point _start;
};

// The tool on a pseudo-terminal of `columns` columns, as a user at a terminal runs it:
// stdin, stdout and stderr are the terminal, which is its controlling one, so Ctrl-C
// typed on it and window size changes reach it as SIGINT and SIGWINCH.
class CTerminal {
public:
    CTerminal(const std::vector<std::string>& args, int columns) {
        std::vector<std::string> all = {kCli};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(columns);
        _pid = ::forkpty(&_master, nullptr, nullptr, &size);
        if (_pid < 0) throw std::runtime_error("forkpty failed");
        if (_pid == 0) {
            ::execv(kCli.c_str(), argv.data());
            ::_exit(127);
        }
        _start = std::chrono::steady_clock::now();
    }
    ~CTerminal() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_master >= 0) ::close(_master);
    }

    // Everything the tool wrote to the terminal so far.
    const std::string& Output() const { return _output; }
    // Reads what the tool writes until `text` has come (true) or `seconds` have passed.
    bool WaitFor(const std::string& text, int seconds, size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (_output.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !ReadSome(50)) return _output.find(text, from) != std::string::npos;
        }
        return true;
    }
    void Type(const std::string& keys) { (void)!::write(_master, keys.data(), keys.size()); }
    void Resize(int columns) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(_master, TIOCSWINSZ, &size);
    }
    // Reads to the end and returns the exit status (-1 when it had to be killed after
    // three times `limit` seconds).
    int Wait(int limit = 60) {
        const auto end = _start + std::chrono::seconds(3 * limit);
        while (std::chrono::steady_clock::now() < end && ReadSome(100)) {
        }
        int status = 0;
        // The terminal's end comes as the tool closes it, a moment before it has exited.
        while (::waitpid(_pid, &status, WNOHANG) != _pid) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                _pid = 0;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // False once the terminal has no writer left (the tool and its children ended).
    bool ReadSome(int ms) {
        pollfd fd{_master, POLLIN, 0};
        if (::poll(&fd, 1, ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(_master, buf, sizeof buf);
        if (n <= 0) return false;
        _output.append(buf, size_t(n));
        return true;
    }

    int _master = -1;
    pid_t _pid = 0;
    std::string _output;
    std::chrono::steady_clock::time_point _start;
};

// What a terminal of `columns` columns shows after `output`: its lines, and every state
// a line was in just before the cursor went back to its start (the frames of a line
// drawn again and again, such as a progress bar). Knows CR, LF and erase to the end of
// the line (ESC [ K); a line is not wrapped, so a frame wider than the terminal shows
// as such.
struct SScreen {
    std::vector<std::string> lines;
    std::vector<std::string> frames;
};

// With `columns`, a character written past the last column wraps to a new line, as
// a terminal of that width does.
inline SScreen ShowOnTerminal(const std::string& output, size_t columns = 0) {
    SScreen screen;
    std::string line;
    size_t column = 0;  // in characters; line holds one byte per ASCII character
    auto frame = [&] {
        const size_t end = line.find_last_not_of(' ');
        if (end != std::string::npos) screen.frames.push_back(line.substr(0, end + 1));
    };
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r') {
            frame();
            column = 0;
        } else if (c == '\n') {
            const size_t end = line.find_last_not_of(' ');
            screen.lines.push_back(end == std::string::npos ? std::string() : line.substr(0, end + 1));
            line.clear();
            column = 0;
        } else if (c == '\033' && output.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else {
            if (columns > 0 && column >= columns) {
                screen.lines.push_back(line);
                line.clear();
                column = 0;
            }
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    frame();
    const size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) screen.lines.push_back(line.substr(0, end + 1));
    return screen;
}

inline SRun RunCli(const std::vector<std::string>& args, const std::string& scratch, int limit = 60) {
    return CProcess(args, scratch).Wait(limit);
}

// `s` as one shell word.
inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test setup failed: " + what);
}

// Output of `command` (stdout and stderr) run by the shell, with a line naming it when
// it fails; `scratch` is a folder for the output file.
inline std::string Output(const std::string& command, const std::string& scratch) {
    const std::string out = scratch + "/command.out";
    const int rc = std::system((command + " >" + Quote(out) + " 2>&1").c_str());
    std::string text = ReadText(out);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) text += "\nfailed: " + command;
    return text;
}

inline void Write(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    Check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// A file of `size` bytes holding data only in `extents` (offset, length); the rest is
// holes. The data is a pattern that never holds a zero byte.
inline void WriteSparse(const std::string& path, long size, const std::vector<std::pair<long, long>>& extents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "create " + path);
    for (const auto& [offset, length] : extents) {
        std::string data(static_cast<std::size_t>(length), '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (offset + i) % 23);
        Check(::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()), path);
    }
    Check(::ftruncate(fd, size) == 0, "truncate " + path);
    ::close(fd);
}

// The sparse layouts of real images, in `folder`: 4 KiB of data in every MiB of 256 MiB
// ("every-mib"), 2 GiB with three small extents, one not on a page boundary
// ("three-extents"), a trailing hole ("trailing-hole") and nothing but a hole
// ("only-hole").
inline void WriteSparseLayouts(const std::string& folder) {
    const long mib = 1L << 20;
    std::vector<std::pair<long, long>> everyMib;
    for (long m = 0; m < 256; ++m) everyMib.emplace_back(m * mib, 4096);
    WriteSparse(folder + "/every-mib", 256 * mib, everyMib);
    WriteSparse(folder + "/three-extents", 2048 * mib,
                {{0, 100 * 1024}, {1024 * mib + 12345, 5000}, {2048 * mib - 300 * 1024, 300 * 1024}});
    WriteSparse(folder + "/trailing-hole", 10 * mib + 3, {{0, 64 * 1024}});
    WriteSparse(folder + "/only-hole", 5 * mib, {});
}

inline void SetAcl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    Check(acl && acl_set_file(path.c_str(), type, acl) == 0, std::string("acl ") + text + " on " + path);
    acl_free(acl);
}

inline void SetTimes(const std::string& path, long sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec + 1, nsec / 2}};
    Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// A tree under `root` (which must not exist) with every kind of item and metadata the
// restore carries, plus a FIFO, which it skips. File contents are deterministic.
inline void MakeSampleTree(const std::string& root) {
    Check(::mkdir(root.c_str(), 0750) == 0, "mkdir " + root);
    for (const char* d : {"/sub", "/sub/deep", "/plain"}) Check(::mkdir((root + d).c_str(), 0755) == 0, d);
    std::string big(2621440 + 17, '\0');
    unsigned x = 12345;
    for (char& c : big) c = char((x = x * 1103515245u + 12345u) >> 24);
    Write(root + "/big.bin", big, 0640);
    Write(root + "/empty", "", 0600);
    Write(root + "/small.txt", "hello, restore\n", 0644);
    Write(root + "/sub/deep/leaf.conf", "x=1\n", 0444);
    Write(root + "/plain/notes.txt", "plain\n", 0664);
    Check(::symlink("small.txt", (root + "/link").c_str()) == 0, "symlink");
    Check(::symlink("/nonexistent/target", (root + "/sub/dangling").c_str()) == 0, "symlink");
    Check(::mkfifo((root + "/fifo").c_str(), 0644) == 0, "mkfifo");
    Check(::chown((root + "/sub").c_str(), 65534, 65534) == 0, "chown");
    Check(::chown((root + "/empty").c_str(), 65534, 0) == 0, "chown");
    Check(::chmod((root + "/sub").c_str(), 0710) == 0, "chmod");
    SetAcl(root + "/small.txt", ACL_TYPE_ACCESS, "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::r--");
    SetAcl(root + "/sub/deep", ACL_TYPE_DEFAULT, "u::rwx,u:nobody:r-x,g::r-x,m::r-x,o::---");
    Check(::setxattr((root + "/big.bin").c_str(), "user.origin", "backup", 6, 0) == 0, "setxattr");
    Check(::setxattr(root.c_str(), "user.folder", "root", 4, 0) == 0, "setxattr");
    long t = 1600000000;
    for (const char* p : {"/big.bin", "/empty", "/small.txt", "/sub/deep/leaf.conf", "/plain/notes.txt", "/sub/deep",
                          "/sub", "/plain", ""}) {
        t += 1000;
        SetTimes(root + p, t, 123456789 + t % 1000);
    }
}

// One line per item below (and including) `root`, sorted by relative path: type, mode,
// owner, size, content, mtime in ns, ACLs and xattrs; for symbolic links the stored
// target only, since links carry no metadata of their own. FIFOs, sockets and devices
// are left out: the restore skips them.
inline std::vector<std::string> DescribeTree(const std::string& root) {
    static thread_local std::vector<std::string>* lines;
    static thread_local std::string base;
    std::vector<std::string> out;
    lines = &out;
    base = root;
    ::nftw(root.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
        const std::string path = p;
        std::string line = "." + path.substr(base.size()) + " ";
        if (S_ISLNK(st->st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(p, target, sizeof target);
            lines->push_back(line + "link -> " + std::string(target, size_t(std::max<ssize_t>(n, 0))));
            return 0;
        }
        if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return 0;
        char head[160];
        std::snprintf(head, sizeof head, "%s mode %o owner %u:%u mtime %ld.%09ld", S_ISDIR(st->st_mode) ? "dir" : "file",
                      unsigned(st->st_mode & 07777), st->st_uid, st->st_gid, long(st->st_mtim.tv_sec),
                      long(st->st_mtim.tv_nsec));
        line += head;
        if (S_ISREG(st->st_mode)) line += " size " + std::to_string(st->st_size) + " hash " +
                                          std::to_string(std::hash<std::string>{}(ReadText(path)));
        line += fstest::AclText(p, st->st_mode);
        char names[4096];
        const ssize_t n = ::llistxattr(p, names, sizeof names);
        std::vector<std::string> attrs;
        for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1) {
            char value[1024];
            const ssize_t v = ::lgetxattr(p, names + i, value, sizeof value);
            attrs.push_back(std::string(names + i) + "=" + std::string(value, size_t(std::max<ssize_t>(v, 0))));
        }
        std::sort(attrs.begin(), attrs.end());
        for (auto& a : attrs) line += " xattr " + a;
        lines->push_back(line);
        return 0;
    }, 32, FTW_PHYS);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace clitest
