// The linuxflr command against what a local user or a broken peer can do to it: a
// listener of another user, a listener that never takes the connection, an agent out of
// descriptors or swamped with idle connections, a log path planted as a link, a slow
// login before the agent answers, an agent that will not end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

using clitest::Quote;

sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// A listening socket at `path` (backlog `backlog`) that nothing accepts on.
int Listen(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    clitest::Check(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, backlog) == 0,
                   "listen on " + path);
    return fd;
}

// A client connection to `path`; -1 when the listener refuses one that does not wait.
int ConnectNow(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = Address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Waits up to `seconds` for a socket to appear at `path`.
bool WaitForSocket(const std::string& path, int seconds = 30) {
    struct stat st {};
    for (int i = 0; i < seconds * 100; ++i) {
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// True once `fd` has seen the end of the stream (the peer closed it), within `seconds`.
bool ClosedByPeer(int fd, int seconds) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, seconds * 1000) <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// CPU seconds (user and system) that process `pid` has used.
double CpuSeconds(pid_t pid) {
    const std::string stat = clitest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Reads or writes exactly `n` bytes; false at the end of the stream or on an error.
bool ReadFull(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}
bool WriteFull(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}
bool CopyAll(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        if (!WriteFull(to, buffer, size_t(got))) return false;
    }
}

void PutInt32(std::string& out, int32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((uint32_t(v) >> (8 * i)) & 0xff));
}
void PutWString(std::string& out, const std::string& ascii) {
    PutInt32(out, int32_t(ascii.size()));
    for (const char c : ascii) out.append({c, '\0'});
}
int32_t Int32At(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
    return int32_t(v);
}

// The ItemRestored event (code 65) of the protocol extension.
std::string ItemRestored(const std::string& item, const std::string& final, int kind, int outcome) {
    std::string event;
    PutInt32(event, 65);
    PutWString(event, item);
    PutWString(event, final);
    PutInt32(event, kind);
    PutInt32(event, outcome);
    return event;
}

// A hostile agent on a listening socket: a real `linuxflr agent --stdio` behind a proxy
// that forwards both ways unchanged, except that once the restore side has chosen the
// extension's features (its ExtensionSelect has passed), `flood(fd)` writes events of
// its own to the restore side, right after the agent's answer and before anything else
// the agent says. Serves one connection.
class CFloodingAgent {
public:
    CFloodingAgent(const std::string& path, const std::string& scratch, std::function<void(int)> flood)
        : _listenFd(Listen(path, 4)), _flood(std::move(flood)) {
        _thread = std::thread([this, scratch] { Serve(scratch); });
    }
    ~CFloodingAgent() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ending = true;
            if (_client >= 0) ::shutdown(_client, SHUT_RDWR);
            if (_agent > 0) ::kill(_agent, SIGKILL);
            _changed.notify_all();
        }
        ::shutdown(_listenFd, SHUT_RDWR);
        _thread.join();
        ::close(_listenFd);
    }
    // Whether the restore side's opening, TaskSettings and ExtensionSelect came as expected.
    bool SawSelect() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _selected;
    }

private:
    void Serve(const std::string& scratch) {
        // A write to a peer that has gone fails instead of killing the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        pollfd ready{_listenFd, POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1) return;
        const int client = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int toAgent[2], fromAgent[2];
        if (::pipe2(toAgent, O_CLOEXEC) != 0 || ::pipe2(fromAgent, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toAgent[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromAgent[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (scratch + "/agent.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {kCli, "agent", "--stdio"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t agent = 0;
        const int rc = ::posix_spawn(&agent, kCli.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toAgent[0]);
        ::close(fromAgent[1]);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _client = client;
            _agent = rc == 0 ? agent : 0;
            if (_ending) ::shutdown(client, SHUT_RDWR);
        }
        if (rc == 0) {
            std::thread toward([&] {
                ForwardToAgent(client, toAgent[1]);
                ::close(toAgent[1]);
            });
            ForwardToRestore(fromAgent[0], client);
            ::shutdown(client, SHUT_WR);
            toward.join();
            ::waitpid(agent, nullptr, 0);
        } else {
            ::close(toAgent[1]);
        }
        ::close(fromAgent[0]);
        std::lock_guard<std::mutex> lock(_mutex);
        _client = -1;
        _agent = 0;
        ::close(client);
    }

    // The opening byte, TaskSettings (Int32 7, Int64 flags, WString time stamp) and
    // ExtensionSelect (Int32 64, Int32 version, Int64 features) one by one, then the rest.
    void ForwardToAgent(int client, int agent) {
        std::vector<char> head(1 + 16);
        bool ok = ReadFull(client, head.data(), head.size()) && Int32At(&head[1]) == 7;
        const int32_t chars = ok ? Int32At(&head[13]) : 0;
        ok = ok && chars >= 0 && chars <= 64;
        if (ok) {
            head.resize(head.size() + size_t(chars) * 2);
            ok = ReadFull(client, head.data() + 17, head.size() - 17) && WriteFull(agent, head.data(), head.size());
        }
        // The agent answers the TaskSettings; the choice follows.
        char select[16];
        ok = ok && ReadFull(client, select, sizeof select) && Int32At(select) == 64 &&
             WriteFull(agent, select, sizeof select);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _selected = ok;
            _heard = true;
            _changed.notify_all();
        }
        if (ok) CopyAll(client, agent);
    }

    // The agent's ExtensionAnswer (16 bytes), the flood once the choice has passed, then
    // the rest of the agent's events.
    void ForwardToRestore(int agent, int client) {
        char answer[16];
        if (!ReadFull(agent, answer, sizeof answer) || !WriteFull(client, answer, sizeof answer)) return;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return _heard || _ending; });
            if (!_selected || _ending) return;
        }
        _flood(client);
        CopyAll(agent, client);
    }

    const int _listenFd;
    const std::function<void(int)> _flood;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _heard = false, _selected = false, _ending = false;
    int _client = -1;
    pid_t _agent = 0;
    std::thread _thread;
};

class CliSafety : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/backup", "/dest", "/run", "/agentrun"})
            ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
        clitest::MakeSampleTree(source);
    }
    SRun Run(std::vector<std::string> args, int limit = 60) { return RunCli(args, tmp / "run", limit); }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
};

}  // namespace

// Another user binds the socket path first (the folder is open to everyone, as /tmp
// is): the restore names who listens and sends nothing.
TEST_F(CliSafety, ConnectRefusesAListenerOfAnotherUser) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string shared = tmp / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string path = shared + "/agent.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // As user nobody: listen, take one connection, tell how many bytes came.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = Address(path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            ::_exit(11);
        (void)!::write(ready[1], "x", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        char buf[64];
        const ssize_t n = c < 0 ? -1 : ::read(c, buf, sizeof buf);
        ::_exit(n == 0 ? 0 : 12);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const SRun run = Run({"restore", "--connect", "unix:" + path, source, tmp / "dest"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("refusing unix:" + path + ": it is served by uid 65534"), std::string::npos) << run.err;
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's listener received bytes";
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "dest")) << "something was restored";
}

// A listener whose backlog is full and that never accepts: the attempt ends at the
// stall limit, or at once on Ctrl-C.
TEST_F(CliSafety, ConnectToABacklogThatNeverAccepts) {
    const std::string path = tmp / "full.sock";
    const int listener = Listen(path, 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ConnectNow(path);
        if (fd < 0) break;
        queued.push_back(fd);
    }
    ASSERT_EQ(ConnectNow(path), -1) << "the backlog does not fill";

    const SRun limited = Run({"restore", "--stall-timeout", "1", "--connect", "unix:" + path, source, tmp / "dest"});
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_NE(limited.err.find("the agent took no connection within 1 s"), std::string::npos) << limited.err;

    clitest::CProcess waiting({"restore", "--stall-timeout", "0", "--connect", "unix:" + path, source, tmp / "dest"},
                              tmp / "run");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    waiting.Signal(SIGINT);
    const SRun interrupted = waiting.Wait(30);
    EXPECT_EQ(interrupted.status, 130) << interrupted.err;
    EXPECT_NE(interrupted.err.find("interrupted by SIGINT"), std::string::npos) << interrupted.err;
    for (int fd : queued) ::close(fd);
    ::close(listener);
}

// An agent out of descriptors does not spin on accept; idle connections are ended and
// the agent serves a restore again afterwards.
TEST_F(CliSafety, ListeningAgentOutOfDescriptorsBacksOff) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime checks each virtual call's object through a pipe of its own:
    // out of descriptors, it takes every such call for a fault and ends the agent.
    GTEST_SKIP() << "needs descriptors for the sanitizer runtime";
#endif
    const std::string path = tmp / "agent.sock";
    clitest::CProcess agent({"--nofile=40:40", kCli, "agent", "--listen", "unix:" + path, "--idle-timeout", "2",
                             "--max-connections", "100"},
                            tmp / "agentrun", "", "/usr/bin/prlimit");
    ASSERT_TRUE(WaitForSocket(path));
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
        const int fd = ConnectNow(path);
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = CpuSeconds(agent.Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(CpuSeconds(agent.Pid()) - before, 0.3) << "the agent spins while out of descriptors";
    // Every idle connection is ended by the agent within its bound.
    for (int fd : idle) {
        const bool closed = ClosedByPeer(fd, 30);
        ::close(fd);
        ASSERT_TRUE(closed) << "an idle connection stayed open; the agent said: " << clitest::ReadText(tmp / "agentrun/err");
    }
    const SRun run = Run({"restore", "--connect", "unix:" + path, source, tmp / "dest"});
    EXPECT_EQ(run.status, 0) << run.err;
    agent.Signal(SIGTERM);
    const SRun ended = agent.Wait(30);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.err.find("Too many open files"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("nothing came within 2 s"), std::string::npos) << ended.err;
}

// Beyond --max-connections a connection is closed at once.
TEST_F(CliSafety, ListeningAgentCapsItsConnections) {
    const std::string path = tmp / "agent.sock";
    // The idle limit far away: the first connection, which sends nothing, stays served
    // however slowly a loaded machine runs this.
    clitest::CProcess agent(
        {"agent", "--listen", "unix:" + path, "--max-connections", "1", "--idle-timeout", "600"}, tmp / "agentrun");
    ASSERT_TRUE(WaitForSocket(path));
    const int first = ConnectNow(path);
    ASSERT_GE(first, 0);
    const int second = ConnectNow(path);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(ClosedByPeer(second, 60));
    EXPECT_FALSE(ClosedByPeer(first, 1));
    ::close(first);
    ::close(second);
    agent.Signal(SIGTERM);
    const SRun ended = agent.Wait(30);
    EXPECT_NE(ended.err.find("refused a connection: 1 are served already"), std::string::npos) << ended.err;
}

// A symbolic link planted at the log's name is refused, and its target left alone.
TEST_F(CliSafety, LogRefusesALink) {
    const std::string target = tmp / "precious";
    clitest::Write(target, "keep\n", 0644);
    ASSERT_EQ(::symlink(target.c_str(), (tmp / "log").c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"restore", "--log", tmp / "log", source, tmp / "dest"},
          std::vector<std::string>{"agent", "--stdio", "--log", tmp / "log"}}) {
        const SRun run = Run(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("cannot open log file '" + tmp / "log" + "': it is a symbolic link"), std::string::npos)
            << run.err;
        EXPECT_EQ(clitest::ReadText(target), "keep\n");
    }
}

// A login that takes longer than the stall limit (a password typed slowly): the tool
// waits, says so, and the restore completes with the protocol extension.
TEST_F(CliSafety, SlowLoginIsWaitedFor) {
    const std::string command = "sleep 6; exec " + Quote(kCli) + " agent --stdio";
    const SRun run = Run({"restore", "-i", "--stall-timeout", "1", "--remote", command, source, tmp / "dest"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("waiting for the remote command to read the restore"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("restore failed"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("new file " + tmp / "dest/tree/small.txt"), std::string::npos) << run.out;
}

// A remote command that ignores SIGTERM (an agent stuck, stopped or deaf to it) is
// killed after a short grace when the tool gives up, and reaped: nothing stays behind.
TEST_F(CliSafety, RemoteCommandDeafToSigtermIsKilled) {
    const std::string pidFile = tmp / "remote.pid";
    const std::string command = "trap '' TERM; echo $$ >" + Quote(pidFile) + "; exec sleep 120";
    clitest::CProcess restore({"restore", "--remote", command, source, tmp / "dest"}, tmp / "run");
    pid_t remote = 0;
    for (int i = 0; i < 3000 && remote == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        remote = pid_t(std::atol(clitest::ReadText(pidFile).c_str()));
    }
    ASSERT_GT(remote, 0);
    restore.Signal(SIGTERM);
    const SRun run = restore.Wait(30);
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_LT(run.seconds, 20);
    EXPECT_NE(::kill(remote, 0), 0) << "the remote command is still there, or was never reaped";
}

// -v names each restored item on stdout, as rsync -v does, and nothing of the library's
// threads; -i names are escaped, so that a line break in a name forges no item line.
TEST_F(CliSafety, VerboseAndItemizeLines) {
    clitest::Write(source + "/two\nlines", "x", 0644);
    const SRun verbose = Run({"restore", "-v", source, tmp / "dest"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    const auto lines = clitest::NonEmptyLines(verbose.out);
    EXPECT_EQ(lines.size(), 13u) << verbose.out;  // 4 folders, 7 files and links, the FIFO, the odd name
    EXPECT_NE(std::find(lines.begin(), lines.end(), tmp / "dest/tree/"), lines.end()) << verbose.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), tmp / "dest/tree/sub/deep/leaf.conf"), lines.end()) << verbose.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), tmp / "dest/tree/two\\nlines"), lines.end()) << verbose.out;
    EXPECT_EQ(verbose.err.find("Thread {"), std::string::npos) << verbose.err;

    const SRun itemized = Run({"restore", "-i", "--overwrite", source, tmp / "dest"});
    ASSERT_EQ(itemized.status, 0) << itemized.err;
    EXPECT_NE(itemized.out.find("replaced file " + tmp / "dest/tree/two\\nlines\n"), std::string::npos)
        << itemized.out;
    EXPECT_EQ(itemized.out.find("two\nlines"), std::string::npos) << itemized.out;
}

// -q says nothing when everything was restored, and still names a failure.
TEST_F(CliSafety, QuietIsSilentOnSuccess) {
    const SRun ok = Run({"restore", "-q", source, tmp / "dest"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.out, "");
    const SRun failed = Run({"restore", "-q", "--stall-timeout", "1", "--remote", "true", source, tmp / "dest"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("restore failed"), std::string::npos) << failed.err;
}

// A hostile agent floods the restore with item reports: four hundred for items far
// outside DEST with the longest paths the protocol allows (a quarter of a megabyte
// each on the wire), thousands for items below DEST that were never sent, thousands for
// DEST's folder again. The restore still completes; the tool keeps, lists or prints no
// more reports than items were announced (and a few abandoned ones), says how many it
// left out, and its memory stays far below what the reports would take.
TEST_F(CliSafety, ItemReportFloodKeepsTheToolSmall) {
    const std::string restored = tmp / "dest/tree";
    const std::string longName(65000, 'x');
    constexpr int kLong = 400, kBelow = 3000, kAgain = 3000;
    auto flood = [&](int fd) {
        const std::string far = ItemRestored("/elsewhere/" + longName, "/elsewhere/" + longName, 1, 0);
        std::string many;
        for (int i = 0; i < kBelow; ++i) many += ItemRestored(restored + "/never-" + std::to_string(i), restored, 1, 0);
        for (int i = 0; i < kAgain; ++i) many += ItemRestored(restored, restored, 0, 1);
        for (int i = 0; i < kLong; ++i)
            if (!WriteFull(fd, far.data(), far.size())) return;
        (void)WriteFull(fd, many.data(), many.size());
    };
    const long announced = 12;  // 4 folders, 5 files, 2 links and the FIFO of the sample tree
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "-i --json" : "-i");
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest") + " && mkdir " + Quote(tmp / "dest")).c_str()), 0);
        const std::string socket = tmp / (json ? "json.sock" : "lines.sock");
        CFloodingAgent agent(socket, tmp / "agentrun", flood);
        std::vector<std::string> args = {kCli, "restore", "-i", "--connect", "unix:" + socket, source, tmp / "dest"};
        if (json) args.insert(args.begin() + 2, "--json");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (tmp / "run/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (tmp / "run/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The tool's peak memory comes with its exit status.
        int status = 0;
        rusage usage{};
        pid_t waited = 0;
        for (int i = 0; i < 180 * 100 && (waited = ::wait4(pid, &status, WNOHANG, &usage)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waited != pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the tool did not end";
        }
        const std::string out = clitest::ReadText(tmp / "run/out"), err = clitest::ReadText(tmp / "run/err");
        EXPECT_TRUE(agent.SawSelect());
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_EQ(clitest::DescribeTree(source), clitest::DescribeTree(restored));
        const auto lines = clitest::NonEmptyLines(out);
        long kept = long(lines.size());
        if (json) {
            ASSERT_FALSE(lines.empty()) << err;
            const auto summary = nlohmann::json::parse(lines.back());
            EXPECT_EQ(summary["Summary.Status"], "ok");
            kept = long(summary["Summary.Items"].size());
            std::set<std::string> paths;
            for (const auto& item : summary["Summary.Items"]) paths.insert(item["Item"].get<std::string>());
            EXPECT_EQ(paths.size(), size_t(kept)) << "an item listed twice";
        }
        EXPECT_LE(kept, announced + 16) << out;
        EXPECT_NE(err.find("The guest reports more items than were sent; the further reports are left out"),
                  std::string::npos)
            << err;
        // Four hundred of the long reports alone take 200 MiB as the tool holds paths.
        const long peakMiB = usage.ru_maxrss / 1024;
        RecordProperty(json ? "PeakMiBJson" : "PeakMiBLines", std::to_string(peakMiB));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(peakMiB, 120) << "the tool kept the reports";
#endif
    }
}

// A hostile agent reports thousands of items as failed (ItemFailed, which takes each
// off the totals), far more than were sent: the restore fails at the first one that no
// honest guest could send, the totals never go below what was restored, and the tool
// neither keeps nor lists thousands of abandoned items.
TEST_F(CliSafety, ItemFailureFloodIsRefused) {
    auto flood = [&](int fd) {
        std::string many;
        for (int i = 0; i < 5000; ++i) {
            PutInt32(many, 67);
            PutWString(many, tmp / "dest/tree/never-" + std::to_string(i));
            PutInt32(many, 1);
            PutInt32(many, 4);
            many += "lies";
        }
        (void)WriteFull(fd, many.data(), many.size());
    };
    const std::string socket = tmp / "failures.sock";
    CFloodingAgent agent(socket, tmp / "agentrun", flood);
    const SRun run = Run({"restore", "--json", "--connect", "unix:" + socket, source, tmp / "dest"});
    EXPECT_TRUE(agent.SawSelect());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("linuxflr: restore failed: (Appliance) Guest reported a failed file beyond those announced"),
              std::string::npos)
        << run.err.substr(0, 4000);
    // Taken off the totals as far as they go, never below what was restored.
    EXPECT_EQ(run.err.find("of -"), std::string::npos) << run.err.substr(0, 4000);
    EXPECT_LT(clitest::NonEmptyLines(run.err).size(), 40u) << run.err.substr(0, 4000);
}
