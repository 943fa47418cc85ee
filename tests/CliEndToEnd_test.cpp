// The linuxflr command driven as a user drives it: restores in this machine's process,
// over a second process on stdin/stdout and through a listening agent, compared item by
// item; bad input; peers that are no agent or die; keep-existing and overwrite modes;
// in-place restores; filters; JSON output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::DescribeTree;
using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((tmp / "backup").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp / "dest").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
        clitest::MakeSampleTree(source);
    }

    SRun Run(std::vector<std::string> args, int limit = 60) { return RunCli(args, tmp / "run", limit); }

    void ExpectSame(const std::string& restored) {
        const auto want = DescribeTree(source);
        const auto got = DescribeTree(restored);
        EXPECT_EQ(want, got);
    }

    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
};

}  // namespace

TEST_F(CliEndToEnd, LocalRestoreIsExact) {
    const SRun run = Run({"restore", source, tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSame(tmp / "dest/tree");
    // Not a terminal: no progress bar, only the summary line.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_NE(run.err.find("Restored 11 items (4 folders, 7 files)"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
}

TEST_F(CliEndToEnd, RestoreOverAgentOnStdioIsExact) {
    clitest::Write(tmp / "extra.txt", "from another folder\n", 0600);
    const SRun run = Run({"restore", "--remote", Agent(), source, tmp / "extra.txt", tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSame(tmp / "dest/tree");
    EXPECT_EQ(clitest::ReadText(tmp / "dest/extra.txt"), "from another folder\n");
}

TEST_F(CliEndToEnd, RestoreThroughListeningAgent) {
    const std::string socket = tmp / "agent.sock";
    ASSERT_EQ(::mkdir((tmp / "agentrun").c_str(), 0755), 0);
    clitest::CProcess agent({"agent", "--listen", "unix:" + socket}, tmp / "agentrun");
    struct stat st {};
    for (int i = 0; i < 3000 && ::lstat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const SRun run = Run({"restore", "--connect", "unix:" + socket, "--no-compress", "--no-checksum", source,
                          tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSame(tmp / "dest/tree");

    agent.Signal(SIGTERM);
    const SRun ended = agent.Wait(30);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "socket left behind";
}

TEST_F(CliEndToEnd, KeepExistingThenOverwrite) {
    ASSERT_EQ(Run({"restore", source, tmp / "dest"}).status, 0);
    clitest::Write(tmp / "dest/tree/small.txt", "changed on the target\n", 0600);

    // Keeping: the existing folder stays as it is, the restored copy gets a new name.
    const SRun keep = Run({"restore", "--point-time", "20240102030405", source, tmp / "dest"});
    ASSERT_EQ(keep.status, 0) << keep.err;
    EXPECT_EQ(clitest::ReadText(tmp / "dest/tree/small.txt"), "changed on the target\n");
    ExpectSame(tmp / "dest/tree.RESTORED-20240102030405");

    // Overwriting: the changed file gets its content and metadata back.
    const SRun over = Run({"restore", "--overwrite", source, tmp / "dest"});
    ASSERT_EQ(over.status, 0) << over.err;
    ExpectSame(tmp / "dest/tree");
}

TEST_F(CliEndToEnd, BackupRootRestoresInPlace) {
    // The "machine" lives below tmp/live; its backup is mounted at tmp/mnt.
    const std::string live = tmp / "live";
    const std::string mounted = tmp / "mnt" + live;
    ASSERT_EQ(std::system(("mkdir -p " + Quote(mounted) + " " + Quote(live)).c_str()), 0);
    ASSERT_EQ(std::system(("cp -a " + Quote(source) + " " + Quote(mounted + "/tree")).c_str()), 0);
    ASSERT_EQ(::symlink("x", (mounted + "/only-link").c_str()), 0);

    const SRun run = Run({"restore", "--backup-root", tmp / "mnt", live + "/tree", live + "/only-link"});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectSame(live + "/tree");
    char target[16] = {};
    EXPECT_EQ(::readlink((live + "/only-link").c_str(), target, sizeof target - 1), 1);
}

TEST_F(CliEndToEnd, FilterSelectsFileNames) {
    const SRun run = Run({"restore", "--filter", "*.conf", source, tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = DescribeTree(tmp / "dest/tree");
    std::vector<std::string> names;
    for (const auto& line : got) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{".", "./sub", "./sub/deep", "./sub/deep/leaf.conf"}));
}

TEST_F(CliEndToEnd, JsonSnapshotsAndSummary) {
    const SRun run = Run({"restore", "--json", "--log", tmp / "log", source, tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The log went to its file, info lines included; stderr has the summary only.
    EXPECT_NE(clitest::ReadText(tmp / "log").find("[LinuxFLR] Processing restore task"), std::string::npos);
    EXPECT_EQ(clitest::NonEmptyLines(run.err).size(), 1u) << run.err;
    const auto lines = clitest::NonEmptyLines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto snapshot = nlohmann::json::parse(lines[i]);
        EXPECT_TRUE(snapshot.contains("WorkerState.FilesRestored")) << lines[i];
        EXPECT_TRUE(snapshot.contains("WorkerState.CompletionPercents")) << lines[i];
    }
    const auto last = nlohmann::json::parse(lines[lines.size() - 2]);
    EXPECT_EQ(last["WorkerState.FilesRestored"], 7);
    EXPECT_EQ(last["WorkerState.DirectoriesRestored"], 4);
    EXPECT_EQ(last["WorkerState.BytesRestored"], 2621440 + 17 + 15 + 4 + 6);
    EXPECT_EQ(last["WorkerState.Idle"], true);  // the tool ends only once everything left
    const auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["Summary.Status"], "ok");
    EXPECT_EQ(summary["Summary.ExitStatus"], 0);
    EXPECT_EQ(summary["Summary.FilesRestored"], 7);
}

TEST_F(CliEndToEnd, BadInputExitsWithTwo) {
    clitest::Write(tmp / "file", "x", 0644);
    const std::vector<std::vector<std::string>> cases = {
        {"restore", tmp / "dest"},                                    // missing SOURCE
        {"restore", tmp / "backup/none", tmp / "dest"},               // SOURCE does not exist
        {"restore", source, tmp / "file"},                            // DEST not a folder
        {"restore", "--frobnicate", source, tmp / "dest"},            // unknown option
        {"restore", "--point-time", "2024-01-01", source, tmp / "dest"},  // malformed time stamp
        {"restore", source, source + "/sub"},                         // DEST inside SOURCE
        {"agent"},
    };
    for (const auto& args : cases) {
        const SRun run = Run(args, 30);
        EXPECT_EQ(run.status, 2) << args[1] << ": " << run.err;
        EXPECT_EQ(clitest::NonEmptyLines(run.err).size(), 1u) << run.err;
    }
    EXPECT_EQ(DescribeTree(tmp / "dest").size(), 1u) << "nothing may be restored";
}

TEST_F(CliEndToEnd, AgentRefusesWhatIsNoRestore) {
    // Whatever comes in, stdout stays free of anything but protocol bytes.
    clitest::Write(tmp / "wrong", std::string("\x11\x00\x00\x00\x00", 5), 0644);
    clitest::Write(tmp / "empty", "", 0644);
    const SRun wrong = clitest::CProcess({"agent", "--stdio"}, tmp / "run", tmp / "wrong").Wait(30);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("not a linuxflr restore"), std::string::npos) << wrong.err;
    EXPECT_TRUE(wrong.out.empty());
    const SRun empty = clitest::CProcess({"agent", "--stdio", "-v"}, tmp / "run", tmp / "empty").Wait(30);
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no restore arrived"), std::string::npos) << empty.err;
    EXPECT_TRUE(empty.out.empty());
}

TEST_F(CliEndToEnd, RemoteThatIsNoAgentFailsFast) {
    const std::vector<std::string> commands = {
        "echo hi",         // answers garbage, then ends
        "cat /dev/zero",   // answers an endless stream of zeros, reads nothing
        "true",            // ends at once
        "cat >/dev/null",  // reads everything, answers nothing
    };
    for (const auto& command : commands) {
        const SRun run = Run({"restore", "--stall-timeout", "1", "--remote", command, source, tmp / "dest"}, 30);
        EXPECT_EQ(run.status, 1) << command << ": " << run.err;
        EXPECT_NE(run.err.find("restore failed"), std::string::npos) << command << ": " << run.err;
        if (command == commands.back()) {  // the stall names what is missing
            EXPECT_NE(run.err.find("not restored: 4 of 4 folders, 7 of 7 files"), std::string::npos) << run.err;
        }
    }
}

// A remote command that becomes an agent whose input stalls after its first bytes: the
// agent is the command's own process (its pid in `pidFile`) and the only holder of the
// pipe back to the restore.
std::string StalledAgent(const std::string& agent, const std::string& dir) {
    const std::string fifo = Quote(dir + "/fifo"), pidFile = Quote(dir + "/agent.pid");
    // An asynchronous list reads /dev/null unless given another descriptor: fd 3.
    return "mkfifo " + fifo + " || exit 1; exec 3<&0; { head -c 300000 <&3; sleep 20; } >" + fifo + " & echo $$ >" +
           pidFile + "; exec 3<&- " + agent + " <" + fifo;
}

TEST_F(CliEndToEnd, AgentKilledInTheMiddle) {
    clitest::CProcess restore({"restore", "--remote", StalledAgent(Agent(), tmp.path()), source, tmp / "dest"},
                              tmp / "run");
    pid_t agent = 0;
    for (int i = 0; i < 3000 && agent == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        agent = pid_t(std::atol(clitest::ReadText(tmp / "agent.pid").c_str()));
    }
    ASSERT_GT(agent, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    const SRun run = restore.Wait(30);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("restore failed"), std::string::npos) << run.err;
    EXPECT_LT(run.seconds, 20);
}

TEST_F(CliEndToEnd, InterruptStops) {
    clitest::CProcess restore({"restore", "--remote", StalledAgent(Agent(), tmp.path()), source, tmp / "dest"},
                              tmp / "run");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    restore.Signal(SIGINT);
    const SRun run = restore.Wait(30);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
}
