#pragma once
// Helpers for tests on real items: a temporary folder, a byte stream over a string,
// captured log lines and a child process runner.
#include <acl/libacl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BinaryStream.h"
#include "platform/Util.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace fstest {

// The item's access ACL and, for a folder, its default ACL as text (" acl ...",
// " default ..."); nothing for a link or an item without one.
inline std::string AclText(const char* path, mode_t mode) {
    std::string text;
    if (S_ISLNK(mode)) return text;
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        if (type == ACL_TYPE_DEFAULT && !S_ISDIR(mode)) continue;
        acl_t acl = acl_get_file(path, type);
        if (!acl) continue;
        char* t = acl_to_any_text(acl, nullptr, ',', 0);
        text += std::string(type == ACL_TYPE_ACCESS ? " acl " : " default ") + (t ? t : "?");
        acl_free(t);
        acl_free(acl);
    }
    return text;
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/linuxflr-fs-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        if (!p) throw std::runtime_error("mkdtemp failed");
        _path = p;
    }
    ~TempDir() {
        // Make everything writable and searchable first: tests leave read-only folders.
        ::nftw(_path.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
            if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
            return 0;
        }, 64, FTW_PHYS);
        ::nftw(_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
               FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// A byte stream over a string: writes append, reads consume and throw at the end.
class StringStream final : public io::binary_stream_tt {
public:
    StringStream() = default;
    explicit StringStream(std::string data) : data(std::move(data)) {}
    long write(const void* p, long n) override {
        data.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
        ++writes;
        return n;
    }
    long read(void* p, long n) override {
        if (n < 0 || static_cast<std::size_t>(n) > data.size() - pos) throw exc::CRuntimeExc("Connection closed by peer");
        std::memcpy(p, data.data() + pos, static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        maxRead = std::max(maxRead, n);
        return n;
    }
    std::size_t Unread() const { return data.size() - pos; }

    std::string data;
    std::size_t pos = 0;
    int writes = 0;
    long maxRead = 0;
};

// Captures the log section's lines while alive.
class LogCapture {
public:
    LogCapture() {
        logging::cli_log.set_sink([this](logging::level_t level, const std::string& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.emplace_back(level, line);
        });
    }
    ~LogCapture() { logging::cli_log.set_sink({}); }
    std::vector<std::string> Lines(logging::level_t level) {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> out;
        for (auto& [l, text] : _lines)
            if (l == level) out.push_back(text);
        return out;
    }

private:
    std::mutex _mutex;
    std::vector<std::pair<logging::level_t, std::string>> _lines;
};

// Runs `body` in a forked child and returns its exit status (0 when it returned true).
// The child exits with _exit, so no test state is torn down twice.
inline int RunInChild(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

inline struct stat LStat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path + ": " + util::str_from_errno(errno));
    return st;
}

}  // namespace fstest
