// The built tool and agent when a restore in overwrite mode is interrupted: Ctrl-C of
// the tool, a killed agent. Every file is then either its whole original or the whole
// restored file, never a part under the final name. And one listening agent serving
// two connections at once: each completes on its own, a failure of one stays there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "CliTestUtil.h"
#include "FsTestUtil.h"
#include "GuestCommandWriter.h"
#include "platform/BinaryStream.h"
#include "platform/Util.h"

using clitest::kCli;

namespace {

using clitest::Quote;

// Waits up to `seconds` for `condition`, testing it every few milliseconds.
bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// True once the process is gone or a zombie.
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = clitest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

const int kFiles = 6;
const long kFileSize = 3 * 1048576 + 1000;

std::string NewContent(int i) {
    std::string data(std::size_t(kFileSize + i), '\0');
    unsigned x = 777u + unsigned(i);
    for (char& c : data) c = char((x = x * 1103515245u + 12345u) >> 24);
    return data;
}
std::string OldContent(int i) { return "original content of f" + std::to_string(i) + "\n"; }
std::string Name(int i) { return "f" + std::to_string(i); }

// A source tree of a few files of 3 MiB and, at the destination, older versions of each.
class CliOverwrite : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"backup", "backup/tree", "dest", "dest/tree", "run"})
            ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0) << d;
        for (int i = 0; i < kFiles; ++i) {
            clitest::Write(tmp / "backup/tree/" + Name(i), NewContent(i), 0640);
            clitest::Write(tmp / "dest/tree/" + Name(i), OldContent(i), 0604);
        }
    }
    void TearDown() override {
        // The gate's shell loop ends once it may pass, or once the folder is gone.
        clitest::Write(Gate(), "", 0644);
    }

    std::string Gate() const { return tmp / "go"; }
    std::string AgentLog() const { return tmp / "agent.log"; }
    std::string ToolLog() const { return tmp / "tool.log"; }

    // A remote command that becomes the agent (its pid in agent.pid), whose input stops
    // after `bytes` bytes until the file Gate() exists.
    std::string GatedAgent(long bytes) const {
        const std::string fifo = Quote(tmp / "fifo"), pidFile = Quote(tmp / "agent.pid");
        const std::string agent = Quote(kCli) + " agent --stdio -v --log " + Quote(AgentLog());
        return "mkfifo " + fifo + " || exit 1; exec 3<&0; { head -c " + std::to_string(bytes) +
               " <&3; while [ ! -e " + Quote(Gate()) + " ]; do [ -d " + Quote(tmp.path()) +
               " ] || exit 0; sleep 0.02; done; exec cat <&3; } >" + fifo +
               " & echo $$ >" + pidFile + "; exec 3<&- " + agent + " <" + fifo;
    }
    // The gate holds in the middle of the third file, whatever order the files go in.
    std::string RestoreThatStallsInTheThirdFile() const { return GatedAgent(2 * kFileSize + kFileSize / 2); }

    // The agent has begun its third file and the two before it have their names (they
    // may be finished on writer threads after the third has begun).
    bool ThirdFileBegun() const {
        if (CountOf(clitest::ReadText(AgentLog()), "[LinuxFLR] Restoring file '") < 3) return false;
        int finished = 0;
        for (int i = 0; i < kFiles; ++i) finished += clitest::ReadText(tmp / "dest/tree/" + Name(i)) == NewContent(i);
        return finished >= 2;
    }
    pid_t AgentPid() const { return pid_t(std::atol(clitest::ReadText(tmp / "agent.pid").c_str())); }

    // Each file is its whole original or the whole restored file; returns how many were
    // restored.
    int ExpectEveryFileWhole() {
        int restored = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = tmp / "dest/tree/" + Name(i);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                ADD_FAILURE() << Name(i) << " is gone: its original was lost";
                continue;
            }
            const std::string content = clitest::ReadText(path);
            const bool isNew = content == NewContent(i) && (st.st_mode & 07777) == 0640;
            const bool isOld = content == OldContent(i) && (st.st_mode & 07777) == 0604;
            EXPECT_TRUE(isNew || isOld) << Name(i) << " is neither whole: " << content.size() << " bytes, mode "
                                        << std::oct << (st.st_mode & 07777);
            restored += isNew;
        }
        return restored;
    }
    std::vector<std::string> DestNames() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp / "dest/tree"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> FileNames() {
        std::vector<std::string> names;
        for (int i = 0; i < kFiles; ++i) names.push_back(Name(i));
        return names;
    }

    fstest::TempDir tmp;
};

}  // namespace

// Ctrl-C while the third file is on its way: the tool stops the guest, which ends the
// connection without leaving that file's part under its name or the original lost.
TEST_F(CliOverwrite, InterruptKeepsEveryFileWholeAndLeavesNoTemporaryFile) {
    clitest::CProcess restore({"restore", "--overwrite", "--no-compress", "-v", "--log", ToolLog(), "--remote",
                               RestoreThatStallsInTheThirdFile(), tmp / "backup/tree", tmp / "dest"},
                              tmp / "run");
    ASSERT_TRUE(WaitFor([&] { return ThirdFileBegun(); })) << clitest::ReadText(AgentLog());
    const pid_t agent = AgentPid();
    restore.Signal(SIGINT);
    // Once the tool's worker has stopped, let the rest of what it sent (and its Exit) through.
    ASSERT_TRUE(WaitFor([&] {
        return clitest::ReadText(ToolLog()).find("restore worker has been terminated") != std::string::npos;
    })) << clitest::ReadText(ToolLog());
    clitest::Write(Gate(), "", 0644);
    const clitest::SRun run = restore.Wait(60);
    EXPECT_EQ(run.status, 130) << run.err;
    ASSERT_TRUE(WaitFor([&] { return Ended(agent); }));

    EXPECT_GE(ExpectEveryFileWhole(), 2) << "the files finished before the third were not kept";
    EXPECT_EQ(DestNames(), FileNames()) << "a temporary file stayed";
}

// The agent is killed while the third file is on its way: what it finished stays, the
// third file's original is intact.
TEST_F(CliOverwrite, KilledAgentKeepsEveryFileWhole) {
    clitest::CProcess restore({"restore", "--overwrite", "--no-compress", "--remote", RestoreThatStallsInTheThirdFile(),
                               tmp / "backup/tree", tmp / "dest"},
                              tmp / "run");
    ASSERT_TRUE(WaitFor([&] { return ThirdFileBegun(); })) << clitest::ReadText(AgentLog());
    const pid_t agent = AgentPid();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    const clitest::SRun run = restore.Wait(60);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_TRUE(WaitFor([&] { return Ended(agent); }));

    const int restored = ExpectEveryFileWhole();
    EXPECT_GE(restored, 2);
    EXPECT_LT(restored, kFiles) << "the third file cannot be complete";
    // A killed process cannot remove a temporary file it made under a hidden name; only
    // the final names are judged here.
}

// ---------------------------------------------------------------------------------
// One listening agent, two connections
// ---------------------------------------------------------------------------------

namespace {

using guest_test::GuestCommandWriter;
using guest_test::GuestEvent;
namespace EEvent = filerestore::linuxflr::EEvent;

class CListeningAgent {
public:
    CListeningAgent(const fstest::TempDir& tmp)
        : socket(tmp / "agent.sock"), _agent({"agent", "--listen", "unix:" + socket}, MakeDir(tmp / "agentrun")) {
        struct stat st {};
        WaitFor([&] { return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); });
    }
    ~CListeningAgent() {
        _agent.Signal(SIGTERM);
        _agent.Wait(30);
    }
    const std::string socket;

private:
    static std::string MakeDir(const std::string& path) {
        ::mkdir(path.c_str(), 0755);
        return path;
    }
    clitest::CProcess _agent;
};

// A hand-made appliance on its own connection to the agent. Reads are bounded: the
// stream is broken off when the connection outlives `kLimit`.
class CClient {
public:
    static constexpr int kLimit = 120;

    explicit CClient(const std::string& socketPath) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + socketPath);
        _raw = std::make_unique<io::fd_stream_t>(fd, fd, true);
        _stream = std::make_unique<filerestore::linuxflr::CLinuxFlrStream>(*_raw);
        _writer = std::make_unique<GuestCommandWriter>(*_stream);
        _stream->WriteUInt8(filerestore::linuxflr::kOpeningByte);
        _watchdog = std::thread([this] {
            std::unique_lock<std::mutex> lock(_mutex);
            if (!_cv.wait_for(lock, std::chrono::seconds(kLimit), [this] { return _done; })) _raw->BreakOff();
        });
    }
    ~CClient() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _watchdog.join();
    }
    GuestCommandWriter& W() { return *_writer; }
    // Events up to the first one for which `stop` holds, Exit, or a broken stream.
    std::vector<GuestEvent> ReadUntil(const std::function<bool(const GuestEvent&)>& stop) {
        std::vector<GuestEvent> events;
        try {
            for (;;) {
                events.push_back(guest_test::ReadEvent(*_stream));
                if (stop(events.back()) || events.back().code == EEvent::Exit) break;
            }
        } catch (const std::exception&) {
        }
        return events;
    }

    // Reads on until the agent has closed the connection: it has finished with it.
    void WaitClosed() {
        try {
            char byte;
            for (;;) _raw->read(&byte, 1);
        } catch (const std::exception&) {
        }
    }

private:
    std::unique_ptr<io::fd_stream_t> _raw;
    std::unique_ptr<filerestore::linuxflr::CLinuxFlrStream> _stream;
    std::unique_ptr<GuestCommandWriter> _writer;
    std::thread _watchdog;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false;
};

bool IsBytes(const GuestEvent& e) { return e.code == EEvent::Stat && e.bytes > 0; }
bool Never(const GuestEvent&) { return false; }
std::vector<std::string> Texts(const std::vector<GuestEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.code == EEvent::Exception) out.push_back(e.text);
    return out;
}

}  // namespace

TEST(CliListeningAgent, TwoConcurrentRestoresBothComplete) {
    fstest::TempDir tmp;
    for (const char* d : {"backup", "backup/one", "backup/two", "dest1", "dest2", "run1", "run2"})
        ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0) << d;
    clitest::MakeSampleTree(tmp / "backup/one/tree");
    clitest::MakeSampleTree(tmp / "backup/two/tree");
    clitest::Write(tmp / "backup/two/tree/only-in-two", std::string(5 * 1048576 + 3, 'x'), 0600);
    CListeningAgent agent(tmp);

    clitest::CProcess one({"restore", "--connect", "unix:" + agent.socket, tmp / "backup/one/tree", tmp / "dest1"},
                          tmp / "run1");
    clitest::CProcess two(
        {"restore", "--connect", "unix:" + agent.socket, "--no-compress", tmp / "backup/two/tree", tmp / "dest2"},
        tmp / "run2");
    const clitest::SRun first = one.Wait(60), second = two.Wait(60);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(clitest::DescribeTree(tmp / "backup/one/tree"), clitest::DescribeTree(tmp / "dest1/tree"));
    EXPECT_EQ(clitest::DescribeTree(tmp / "backup/two/tree"), clitest::DescribeTree(tmp / "dest2/tree"));
}

// Connection A fails in the middle of a file while B is in the middle of one: A's
// unfinished file takes no final name, B completes and gets no failure.
TEST(CliListeningAgent, AFailedConnectionLeavesTheOtherAlone) {
    fstest::TempDir tmp;
    for (const char* d : {"a", "b"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
    CListeningAgent agent(tmp);
    const std::string dataA = guest_test::Bytes(2 * 1048576, 1), dataB = guest_test::Bytes(2 * 1048576 - 9, 2);
    const auto w = [&](const std::string& p) { return util::str_utf82w(tmp / p); };

    CClient a(agent.socket), b(agent.socket);
    a.W().TaskSettings(true, L"T");
    a.W().File(w("a/f"), static_cast<long>(dataA.size()), guest_test::FileMeta(0640));
    a.W().Block(0, dataA.substr(0, 1048576));
    ASSERT_FALSE(a.ReadUntil(IsBytes).empty());
    b.W().TaskSettings(true, L"T");
    b.W().File(w("b/f"), static_cast<long>(dataB.size()), guest_test::FileMeta(0640));
    b.W().Block(0, dataB.substr(0, 1048576));
    ASSERT_FALSE(b.ReadUntil(IsBytes).empty());

    a.W().Code(99);  // no such command: A's guest fails
    const auto eventsA = a.ReadUntil(Never);
    ASSERT_FALSE(eventsA.empty());
    EXPECT_EQ(eventsA.back().code, EEvent::Exit);
    EXPECT_EQ(Texts(eventsA).size(), 1u);

    b.W().Block(1048576, dataB.substr(1048576));
    b.W().FileWithData(w("b/g"), "g", guest_test::FileMeta(0600));
    b.W().Exit();
    const auto eventsB = b.ReadUntil(Never);
    ASSERT_FALSE(eventsB.empty());
    EXPECT_EQ(eventsB.back().code, EEvent::Exit);
    EXPECT_TRUE(Texts(eventsB).empty()) << Texts(eventsB)[0];
    EXPECT_EQ(clitest::ReadText(tmp / "b/f"), dataB);
    EXPECT_EQ(clitest::ReadText(tmp / "b/g"), "g");
    a.WaitClosed();
    struct stat st {};
    EXPECT_NE(::lstat((tmp / "a/f").c_str(), &st), 0) << "A's unfinished file has its final name";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "a")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left[0];
}
