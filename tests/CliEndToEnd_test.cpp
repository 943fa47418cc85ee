// The linuxflr command driven as a user drives it: restores in this machine's process,
// over a second process on stdin/stdout and through a listening agent, compared item by
// item; bad input; peers that are no agent or die; keep-existing and overwrite modes;
// in-place restores; filters; JSON output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::DescribeTree;
using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

using clitest::Quote;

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
    // The FIFO too, through the protocol extension.
    const auto summary = clitest::NonEmptyLines(run.err);
    ASSERT_EQ(summary.size(), 1u) << run.err;
    EXPECT_EQ(summary[0].rfind("Restored 12 items (4 folders, 8 files)", 0), 0u) << run.err;
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "dest/tree/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(run.out.empty());

    // A plain guest gets no special file: what was left out is said, once, at the end.
    ASSERT_EQ(::mkdir((tmp / "dest/plain").c_str(), 0755), 0);
    const SRun plain = Run({"restore", "--protocol", "plain", source, tmp / "dest/plain"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("Restored 11 items (4 folders, 7 files)"), std::string::npos) << plain.err;
    const auto lines = clitest::NonEmptyLines(plain.err);
    ASSERT_EQ(lines.size(), 3u) << plain.err;
    // First what the plain protocol cannot keep, once.
    EXPECT_EQ(lines[0].rfind("linuxflr: warning: with --protocol plain hard links become separate files, ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("FIFOs, sockets and devices are skipped"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[2], "Not restored: 1 special file (devices, FIFOs and sockets are skipped): " + source + "/fifo");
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

// The first word of every line of DescribeTree: the paths below the root.
std::vector<std::string> NamesIn(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& line : DescribeTree(root)) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

TEST_F(CliEndToEnd, SeveralFiltersAndExcludes) {
    using names_t = std::vector<std::string>;
    const std::vector<std::pair<std::vector<std::string>, names_t>> cases = {
        // Any of several filters; folders on the way come along.
        {{"--filter", "*.conf", "--filter", "notes.txt"},
         {".", "./plain", "./plain/notes.txt", "./sub", "./sub/deep", "./sub/deep/leaf.conf"}},
        // A pattern with a '/' matches trailing components at any depth, '*' stops at
        // '/', '**' does not, and a leading '/' anchors at SOURCE (rsync's rules).
        {{"--filter", "sub/*"}, {".", "./sub", "./sub/dangling"}},
        {{"--filter", "deep/*"}, {".", "./sub", "./sub/deep", "./sub/deep/leaf.conf"}},
        {{"--filter", "sub/**"}, {".", "./sub", "./sub/dangling", "./sub/deep", "./sub/deep/leaf.conf"}},
        {{"--filter", "/small.txt"}, {".", "./small.txt"}},
        {{"--filter", "/deep/*"}, {}},  // anchored: "deep" is no folder of SOURCE itself
        // Excludes leave out files and whole folders.
        {{"--exclude", "sub", "--exclude", "*.bin"}, {".", "./empty", "./link", "./plain", "./plain/notes.txt", "./small.txt"}},
        {{"--filter", "*.txt", "--exclude", "plain/"}, {".", "./small.txt"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dest = tmp / ("dest" + std::to_string(i));
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        std::vector<std::string> args = {"restore"};
        args.insert(args.end(), cases[i].first.begin(), cases[i].first.end());
        args.push_back(source);
        args.push_back(dest);
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << "case " << i << ": " << run.err;
        if (cases[i].second.empty()) {
            EXPECT_EQ(NamesIn(dest), (names_t{"."})) << "case " << i << ": nothing may be created";
            EXPECT_NE(run.err.find("no file matches the filters; nothing was restored"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(NamesIn(dest + "/tree"), cases[i].second) << "case " << i;
        }
    }
    // A SOURCE file is filtered by its name like the files below a SOURCE folder.
    clitest::Write(tmp / "extra.txt", "x", 0644);
    const SRun mixed = Run({"restore", "--filter", "*.conf", tmp / "extra.txt", source, tmp / "dest"});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_NE(mixed.err.find("nothing of '" + tmp / "extra.txt" + "' matches the filters; left out"),
              std::string::npos)
        << mixed.err;
    EXPECT_EQ(NamesIn(tmp / "dest"), (names_t{".", "./tree", "./tree/sub", "./tree/sub/deep", "./tree/sub/deep/leaf.conf"}));
    // With --json the run that selects nothing still ends with its summary.
    const SRun none = Run({"restore", "--json", "--exclude", "*", source, tmp / "dest"});
    ASSERT_EQ(none.status, 0) << none.err;
    const auto lines = clitest::NonEmptyLines(none.out);
    ASSERT_EQ(lines.size(), 1u) << none.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["Summary.FilesToRestore"], 0);
}

TEST_F(CliEndToEnd, DotSourceRestoresWhatTheFolderHolds) {
    // As cp -a SOURCE/. DEST: the items of SOURCE directly in DEST, exact; DEST itself
    // keeps its own metadata.
    auto withoutRoot = [](std::vector<std::string> lines) {
        lines.erase(lines.begin());
        return lines;
    };
    ASSERT_EQ(::mkdir((tmp / "dest/local").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp / "dest/remote").c_str(), 0755), 0);
    const SRun local = Run({"restore", source + "/.", tmp / "dest/local"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(withoutRoot(DescribeTree(tmp / "dest/local")), withoutRoot(DescribeTree(source)));
    EXPECT_NE(local.err.find("Restored 11 items (3 folders, 8 files)"), std::string::npos) << local.err;

    const SRun remote = Run({"restore", "--remote", Agent(), source + "/./", tmp / "dest/remote"});
    ASSERT_EQ(remote.status, 0) << remote.err;
    EXPECT_EQ(withoutRoot(DescribeTree(tmp / "dest/remote")), withoutRoot(DescribeTree(source)));
}

// The names of the items directly in a folder.
std::set<std::string> NamesDirectlyIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST_F(CliEndToEnd, MissingDestIsRefusedUnlessMkpath) {
    // DEST is below tmp/dest; "made" is created before the run, "new" is missing.
    struct SCase {
        const char* name;
        bool remote;
        std::vector<std::string> options;
        const char* dest;
        int status;
        const char* message;  // in stderr; "" for none
    };
    const SCase cases[] = {
        {"remote missing", true, {}, "new/deeper", 1, "Failed to open the restore folder '@new': No such file or directory"},
        {"remote mkpath", true, {"--mkpath"}, "new/deeper", 0, ""},
        {"remote existing", true, {}, "made", 0, ""},
        {"remote existing mkpath", true, {"--mkpath"}, "made", 0, ""},
        {"local missing", false, {}, "new/deeper", 2, "DEST '@new/deeper' does not exist (--mkpath creates it)"},
        {"local mkpath", false, {"--mkpath"}, "new/deeper", 0, ""},
        {"local existing mkpath", false, {"--mkpath"}, "made", 0, ""},
        {"local mkpath under a file", false, {"--mkpath"}, "file/deeper", 2, "'@file' is not a folder"},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = tmp / ("dest/case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base + "/made").c_str(), 0755), 0);
        clitest::Write(base + "/file", "x\n", 0644);
        std::vector<std::string> args = {"restore"};
        if (c.remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {source, base + "/" + c.dest});
        const SRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        std::string message = c.message;
        if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, base + "/");
        if (!message.empty()) {
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        }
        if (c.status == 0) {
            ExpectSame(base + "/" + c.dest + "/tree");
        } else {
            EXPECT_EQ(NamesDirectlyIn(base), (std::set<std::string>{"file", "made"})) << run.err;
        }
    }
}

// The lines of a local dry run as (action, path) pairs.
std::vector<std::pair<std::string, std::string>> DryRunLines(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& line : clitest::NonEmptyLines(out)) {
        const size_t space = line.find(' ');
        std::string path = line.substr(line.find_first_not_of(' ', space));
        path = path.substr(0, path.find(" -> "));
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        items.emplace_back(line.substr(0, space), path);
    }
    return items;
}

// Every item below `root` and root itself, special files included.
std::set<std::string> PathsBelow(const std::string& root) {
    std::set<std::string> paths = {root};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.insert(entry.path().string());
    return paths;
}

TEST_F(CliEndToEnd, DryRunTellsWhatTheRestoreWillDo) {
    // A target that holds part of the tree, changed: what SOURCE holds goes into it, so
    // that files and folders are new, overwritten or kept with ".RESTORED-" names.
    ASSERT_EQ(Run({"restore", source, tmp / "dest"}).status, 0);
    const std::string target = tmp / "dest/tree";
    ASSERT_EQ(std::system(("rm -r " + Quote(target + "/plain") + " " + Quote(target + "/big.bin")).c_str()), 0);
    clitest::Write(target + "/small.txt", "changed\n", 0644);

    // Overwriting first restores what was missing; keeping then meets only existing items.
    for (const bool overwrite : {true, false}) {
        std::vector<std::string> args = {"restore", "--point-time", "20240102030405", source + "/.", target};
        if (overwrite) args.insert(args.begin() + 1, "--overwrite");
        std::vector<std::string> dry = args;
        dry.insert(dry.begin() + 1, "--dry-run");
        const auto before = DescribeTree(tmp / "dest");
        const SRun run = Run(dry);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(DescribeTree(tmp / "dest"), before) << "a dry run writes nothing";
        const auto items = DryRunLines(run.out);
        ASSERT_EQ(items.size(), 11u) << run.out;  // the FIFO too, through the extension
        std::map<std::string, std::string> actions;
        for (const auto& [action, path] : items) actions[path.substr(target.size())] = action;
        const std::string ts = ".RESTORED-20240102030405";
        if (overwrite) {
            EXPECT_EQ(actions["/small.txt"], "overwrite");
            EXPECT_EQ(actions["/sub"], "overwrite");
            EXPECT_EQ(actions["/big.bin"], "new");
            EXPECT_EQ(actions["/plain/notes.txt"], "new");
        } else {
            EXPECT_EQ(actions["/small.txt" + ts], "rename");
            EXPECT_EQ(actions["/sub" + ts], "rename");
            EXPECT_EQ(actions["/sub" + ts + "/deep/leaf.conf"], "new");  // below a renamed folder
            EXPECT_EQ(actions["/big.bin" + ts], "rename");
        }
        EXPECT_NE(run.err.find("Dry run: would restore 11 items (3 folders, 7 files, 1 special file)"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("skipped"), std::string::npos) << run.err;

        // The restore itself creates just what was said, where it was said.
        const auto had = PathsBelow(target);
        const SRun real = Run(args);
        ASSERT_EQ(real.status, 0) << real.err;
        const auto has = PathsBelow(target);
        std::set<std::string> created, predicted;
        std::set_difference(has.begin(), has.end(), had.begin(), had.end(), std::inserter(created, created.end()));
        for (const auto& [action, path] : items) {
            EXPECT_TRUE(has.count(path)) << action << " " << path;
            if (action != "overwrite") predicted.insert(path);
        }
        EXPECT_EQ(created, predicted);
    }
}

TEST_F(CliEndToEnd, DryRunInPlace) {
    // --backup-root: every item goes back to its own path; one exists, one is missing.
    const std::string live = tmp / "live";
    const std::string mounted = tmp / "mnt" + live;
    ASSERT_EQ(std::system(("mkdir -p " + Quote(mounted) + " " + Quote(live + "/tree")).c_str()), 0);
    ASSERT_EQ(std::system(("cp -a " + Quote(source + "/small.txt") + " " + Quote(source + "/plain") + " " +
                           Quote(mounted + "/")).c_str()), 0);
    clitest::Write(live + "/small.txt", "live copy\n", 0644);
    const SRun run = Run({"restore", "-n", "--point-time", "20240102030405", "--backup-root", tmp / "mnt",
                          live + "/small.txt", live + "/plain"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(clitest::NonEmptyLines(run.out),
              (std::vector<std::string>{"rename    " + live + "/small.txt.RESTORED-20240102030405",
                                        "new       " + live + "/plain/", "new       " + live + "/plain/notes.txt"}));
    struct stat st {};
    EXPECT_NE(::lstat((live + "/plain").c_str(), &st), 0) << "a dry run writes nothing";
}

TEST_F(CliEndToEnd, DryRunOverRemoteStartsNothing) {
    const std::string marker = tmp / "started";
    const SRun run = Run({"restore", "-n", "--remote", "touch " + Quote(marker), "--filter", "*.conf", source,
                          "/srv/restore"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    EXPECT_NE(::lstat(marker.c_str(), &st), 0) << "the remote command was started";
    EXPECT_EQ(clitest::NonEmptyLines(run.out),
              (std::vector<std::string>{"/srv/restore/tree/", "/srv/restore/tree/sub/", "/srv/restore/tree/sub/deep/",
                                        "/srv/restore/tree/sub/deep/leaf.conf"}));
    EXPECT_NE(run.err.find("Dry run: would restore 4 items (3 folders, 1 file), 4 B; nothing was written"),
              std::string::npos)
        << run.err;

    // With --json: one object per item, then the summary.
    const SRun json = Run({"restore", "-n", "--json", "--remote", "touch " + Quote(marker), source, "/srv/restore"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto lines = clitest::NonEmptyLines(json.out);
    ASSERT_EQ(lines.size(), 13u) << json.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0])["DryRun.Path"], "/srv/restore/tree");
    EXPECT_EQ(nlohmann::json::parse(lines[0])["DryRun.Type"], "folder");
    const auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["Summary.DryRun"], true);
    EXPECT_EQ(summary["Summary.FilesToRestore"], 7);
    EXPECT_EQ(summary["Summary.SpecialFilesSkipped"], 0);
    EXPECT_EQ(summary["Summary.SpecialFilesToRestore"], 1);
    EXPECT_NE(::lstat(marker.c_str(), &st), 0);
    // A plain guest restores no special file, and the dry run says so.
    const SRun plain = Run({"restore", "-n", "--protocol", "plain", "--remote", "touch " + Quote(marker), source,
                            "/srv/restore"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(clitest::NonEmptyLines(plain.out).size(), 11u) << plain.out;
    EXPECT_NE(plain.err.find("1 special file skipped; nothing was written"), std::string::npos) << plain.err;
}

TEST_F(CliEndToEnd, VersionHelpAndMistypedInput) {
    const SRun version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("linuxflr ", 0), 0u) << version.out;
    const SRun help = Run({"restore", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("linuxflr restore [OPTIONS] SOURCE... DEST"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("linuxflr restore [OPTIONS] --backup-root DIR PATH..."), std::string::npos) << help.out;

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"restore", "--ovewrite", source, tmp / "dest"}, "(did you mean --overwrite?)"},
        {{"restroe", source, tmp / "dest"}, "(did you mean restore?)"},
        {{"restore", "--stall-timeout", "-1", source, tmp / "dest"}, "a number of seconds from 0 (no limit) to 604800"},
    };
    for (const auto& [args, want] : cases) {
        const SRun run = Run(args, 30);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(clitest::NonEmptyLines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    }
}

TEST_F(CliEndToEnd, JsonSnapshotsAndSummary) {
    // The plain protocol, whose restores skip special files.
    const SRun run = Run({"restore", "--protocol", "plain", "--json", "--log", tmp / "log", source, tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The log went to its file, info lines included; stderr has the summary only.
    EXPECT_NE(clitest::ReadText(tmp / "log").find("[LinuxFLR] Processing restore task"), std::string::npos);
    // stderr: what the plain protocol cannot keep, the summary and the skipped FIFO.
    EXPECT_EQ(clitest::NonEmptyLines(run.err).size(), 3u) << run.err;
    const auto lines = clitest::NonEmptyLines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    double elapsed = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto snapshot = nlohmann::json::parse(lines[i]);
        EXPECT_TRUE(snapshot.contains("WorkerState.FilesRestored")) << lines[i];
        EXPECT_TRUE(snapshot.contains("WorkerState.CompletionPercents")) << lines[i];
        // Seconds since the start, growing; the smoothed throughput in bytes per second.
        ASSERT_TRUE(snapshot["Progress.ElapsedSeconds"].is_number()) << lines[i];
        EXPECT_GE(snapshot["Progress.ElapsedSeconds"].get<double>(), elapsed) << lines[i];
        elapsed = snapshot["Progress.ElapsedSeconds"].get<double>();
        ASSERT_TRUE(snapshot["Progress.BytesPerSecond"].is_number_integer()) << lines[i];
        EXPECT_GE(snapshot["Progress.BytesPerSecond"].get<long>(), 0) << lines[i];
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
    EXPECT_EQ(summary["Summary.BytesRetried"], 0);
    EXPECT_EQ(summary["Summary.SpecialFilesSkipped"], 1);
    EXPECT_EQ(last["WorkerState.SpecialFilesSkipped"], 1);
    EXPECT_EQ(last["WorkerState.FirstException"], "");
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
        {"restore", source + "/fifo", tmp / "dest"},                  // a FIFO is never restored
        {"restore", tmp / "file/.", tmp / "dest"},                    // contents of a file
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
// agent is the command's own process (its pid in agent.pid) and the only holder of the
// pipe back to the restore; the process that holds its input (in sleeper.pid) is one it
// started.
std::string StalledAgent(const std::string& agent, const std::string& dir) {
    const std::string fifo = Quote(dir + "/fifo"), pidFile = Quote(dir + "/agent.pid");
    // An asynchronous list reads /dev/null unless given another descriptor: fd 3.
    const std::string sleeperFile = Quote(dir + "/sleeper.pid");
    return "mkfifo " + fifo + " || exit 1; exec 3<&0; { head -c 300000 <&3; sh -c 'echo $$ >" + sleeperFile +
           "; exec sleep 20'; } >" + fifo + " & echo $$ >" + pidFile + "; exec 3<&- " + agent + " <" + fifo;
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
    EXPECT_NE(run.err.find("restore failed: the remote command "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("killed by signal 9 (SIGKILL)"), std::string::npos) << run.err;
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

bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Ended, and not yet reaped by whoever it was handed to.
    const std::string stat = clitest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

// SIGTERM exits 143, SIGINT 130, as shells report them; either way the remote command
// and everything it started are ended with the restore, none is left running.
TEST_F(CliEndToEnd, SignalsEndTheRemoteCommandToo) {
    for (const int sig : {SIGTERM, SIGINT}) {
        ::unlink((tmp / "agent.pid").c_str());
        ::unlink((tmp / "sleeper.pid").c_str());
        ::unlink((tmp / "fifo").c_str());
        clitest::CProcess restore({"restore", "--remote", StalledAgent(Agent(), tmp.path()), source, tmp / "dest"},
                                  tmp / "run");
        pid_t agent = 0, sleeper = 0;
        for (int i = 0; i < 3000 && (agent == 0 || sleeper == 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            agent = pid_t(std::atol(clitest::ReadText(tmp / "agent.pid").c_str()));
            sleeper = pid_t(std::atol(clitest::ReadText(tmp / "sleeper.pid").c_str()));
        }
        ASSERT_GT(agent, 0);
        ASSERT_GT(sleeper, 0);
        restore.Signal(sig);
        const SRun run = restore.Wait(30);
        EXPECT_EQ(run.status, sig == SIGTERM ? 143 : 130) << run.err;
        EXPECT_NE(run.err.find(sig == SIGTERM ? "interrupted by SIGTERM" : "interrupted by SIGINT"), std::string::npos)
            << run.err;
        EXPECT_TRUE(ProcessGone(agent)) << "the remote command is still there";
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ProcessGone(sleeper);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "a process the remote command started is still there";
    }
}

// A file too large for the target with --fail-fast: the cause comes first and once, then
// what was restored before it, never the announced totals; nothing says a connection
// broke, in one process or over an agent.
TEST_F(CliEndToEnd, FailureTellsItsCauseOnceAndWhatWasRestored) {
    const std::string src = tmp / "backup/files";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    clitest::Write(src + "/a.bin", std::string(1 << 20, 'a'), 0644);
    clitest::Write(src + "/b.bin", std::string(1 << 20, 'b'), 0644);
    clitest::Write(src + "/huge.bin", std::string(8 << 20, 'h'), 0644);
    // dash counts the limit in blocks of 512 bytes: 6 MiB. An ignored SIGXFSZ makes
    // writes past it fail with EFBIG instead of killing the writer.
    const std::string limited = "trap '' XFSZ; ulimit -f 12288; exec \"$0\" \"$@\"";
    for (const bool remote : {false, true}) {
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest") + " && mkdir " + Quote(tmp / "dest")).c_str()), 0);
        std::vector<std::string> args = {"-c", limited, kCli, "restore", "--fail-fast"};
        // The agent tells the failure by its exit status too.
        if (remote) args.insert(args.end(), {"--remote", Agent() + "; echo $? >" + Quote(tmp / "agent.status")});
        args.insert(args.end(), {src, tmp / "dest"});
        const SRun run = clitest::CProcess(args, tmp / "run", "", "/bin/sh").Wait(60);
        EXPECT_EQ(run.status, 1) << run.err;
        const auto lines = clitest::NonEmptyLines(run.err);
        ASSERT_GE(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0].rfind("linuxflr: restore failed: (Guest) Failed to write file '" + tmp / "dest/files/huge.bin" +
                                     "': File too large",
                                 0),
                  0u)
            << run.err;
        size_t causes = 0;
        for (size_t at = run.err.find("File too large"); at != std::string::npos; at = run.err.find("File too large", at + 1))
            ++causes;
        EXPECT_EQ(causes, 1u) << run.err;
        EXPECT_EQ(run.err.find("onnection"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("failed state"), std::string::npos) << run.err;
        const std::string& summary = lines.back();
        EXPECT_EQ(summary.rfind("Restored 1 of 1 folder, ", 0), 0u) << summary;
        EXPECT_NE(summary.find(" of 3 files, "), std::string::npos) << summary;
        EXPECT_NE(summary.find(" of 10.0 MiB before the failure"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("10.0 of 10.0 MiB"), std::string::npos) << summary;
        if (remote) {
            EXPECT_EQ(clitest::ReadText(tmp / "agent.status"), "1\n");
        }
    }
}

// A guest that fails early, with much of a big file still to come: the tool ends as
// soon as both sides are done. The side that still sends finds the guest gone at once,
// as when an agent exits; it is never left blocked until the stop breaks the stream
// off. In one process and over an agent, each protocol, --fail-fast and without.
TEST_F(CliEndToEnd, AnEarlyFailureEndsTheToolWithoutAWait) {
    const std::string src = tmp / "backup/files";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    clitest::Write(src + "/huge.bin", std::string(24 << 20, 'h'), 0644);
    // 1 MiB in blocks of 512 bytes: the first blocks fail, many more are on their way.
    const std::string limited = "trap '' XFSZ; ulimit -f 2048; exec \"$0\" \"$@\"";
    struct SCase {
        const char* protocol;
        bool failFast;
    };
    // A listening agent under the same limit: its connection ends as the guest does.
    const std::string socket = tmp / "agent.sock";
    ASSERT_EQ(::mkdir((tmp / "agentrun").c_str(), 0755), 0);
    clitest::CProcess agent({"-c", limited, kCli, "agent", "--listen", "unix:" + socket}, tmp / "agentrun", "",
                            "/bin/sh");
    struct stat st {};
    for (int i = 0; i < 3000 && ::lstat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    enum class EWay { inProcess, remote, connect };
    // Without --fail-fast the extension's guest would go on past the file.
    for (const SCase c : {SCase{"extended", true}, SCase{"plain", false}, SCase{"plain", true}}) {
        for (const EWay way : {EWay::inProcess, EWay::remote, EWay::connect}) {
            SCOPED_TRACE(std::string(c.protocol) + (c.failFast ? " --fail-fast " : " ") + std::to_string(int(way)));
            ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest") + " && mkdir " + Quote(tmp / "dest")).c_str()), 0);
            ::unlink((tmp / "log").c_str());
            std::vector<std::string> args = {"-c", limited, kCli, "restore", "--protocol", c.protocol,
                                             "--log", tmp / "log"};
            if (c.failFast) args.emplace_back("--fail-fast");
            if (way == EWay::remote) args.insert(args.end(), {"--remote", Agent()});
            if (way == EWay::connect) args.insert(args.end(), {"--connect", "unix:" + socket});
            args.insert(args.end(), {src, tmp / "dest"});
            const SRun run = clitest::CProcess(args, tmp / "run", "", "/bin/sh").Wait(20);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("linuxflr: restore failed: (Guest) Failed to write file '" + tmp / "dest/files/huge.bin" +
                                   "': File too large"),
                      std::string::npos)
                << run.err;
            const std::string log = clitest::ReadText(tmp / "log");
            EXPECT_EQ(log.find("broken off"), std::string::npos) << log;
        }
    }
}

// By default the file too large for the target is left out and listed with the guest's
// reason, the rest is restored, and the summary counts only what is on disk: exit 3.
TEST_F(CliEndToEnd, AFileTheTargetCannotHoldIsListedAndTheRestRestored) {
    const std::string src = tmp / "backup/files";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    clitest::Write(src + "/a.bin", std::string(1 << 20, 'a'), 0644);
    clitest::Write(src + "/huge.bin", std::string(8 << 20, 'h'), 0644);
    clitest::Write(src + "/z.bin", std::string(1 << 20, 'z'), 0644);
    // SIGXFSZ left as it is: the tool and the agent themselves make it EFBIG.
    const std::string limited = "ulimit -f 12288; exec \"$0\" \"$@\"";
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest") + " && mkdir " + Quote(tmp / "dest")).c_str()), 0);
        std::vector<std::string> args = {"-c", limited, kCli, "restore", "--json"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), {src, tmp / "dest"});
        const SRun run = clitest::CProcess(args, tmp / "run", "", "/bin/sh").Wait(60);
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("linuxflr: abandoned " + src + "/huge.bin: Failed to write file '" + tmp /
                               "dest/files/huge.bin" + "': File too large\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(clitest::ReadText(tmp / "dest/files/z.bin"), std::string(1 << 20, 'z'));
        EXPECT_FALSE(std::filesystem::exists(tmp / "dest/files/huge.bin"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "dest/files"),
                                std::filesystem::directory_iterator()),
                  2);
        const auto summary = nlohmann::json::parse(clitest::NonEmptyLines(run.out).back());
        EXPECT_EQ(summary["Summary.Status"], "partial");
        EXPECT_EQ(summary["Summary.FilesToRestore"], 2);
        EXPECT_EQ(summary["Summary.FilesRestored"], 2);
        EXPECT_EQ(summary["Summary.BytesToRestore"], 2 << 20);
        EXPECT_EQ(summary["Summary.BytesRestored"], 2 << 20);
    }
}

// A name with a line break and a byte that is no UTF-8 shows escaped, as `ls -b` shows
// it, in the log lines and in the tool's own: one entry, one line.
TEST_F(CliEndToEnd, OddNamesStayOnOneLine) {
    const std::string src = tmp / "backup/odd";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((src + "/two\nlines\xff").c_str(), 0644), 0);
    clitest::Write(src + "/file", "x", 0644);
    for (const bool verbose : {false, true}) {
        // The plain protocol, whose restores skip (and name) special files.
        std::vector<std::string> args = {"restore", "--protocol", "plain", src, tmp / "dest"};
        if (verbose) args.insert(args.begin() + 1, "-vv");
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string shown = src + "/two\\nlines\\377";
        // The count at the end; its paths too, unless -v has shown each as it was skipped.
        const std::string notRestored = "Not restored: 1 special file (devices, FIFOs and sockets are skipped)";
        EXPECT_NE(run.err.find(notRestored + (verbose ? "\n" : ": " + shown + "\n")), std::string::npos) << run.err;
        if (verbose) {
            EXPECT_NE(run.err.find("Skipping (S_IFIFO) FIFO '" + shown + "'\n"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("two\nlines"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\xff'), std::string::npos) << run.err;
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest/odd")).c_str()), 0);
    }
}

namespace {

// A remote agent whose input arrives in steps of at most 64 KiB, 20 per second: slow
// enough for the progress bar to be drawn many times. `before` runs first.
std::string ThrottledAgent(const std::string& agent, const std::string& dir, const std::string& before = "") {
    const std::string chunk = Quote(dir + "/chunk");
    // dd copies what one read gives, up to 64 KiB, so a short rest never waits for more.
    return before + "while :; do dd bs=65536 count=1 of=" + chunk + " 2>/dev/null; [ -s " + chunk +
           " ] || break; cat " + chunk + "; sleep 0.05; done | " + agent;
}

// The fields a progress line may show, in order; the current item, last, may be anything.
bool IsProgressField(const std::string& field) {
    static const std::regex kinds[] = {
        std::regex(R"(\[[#.]{10,20}\] +\d{1,3}\.\d%)"),  // the bar and the percentage
        std::regex(R"( *\d{1,3}\.\d%)"),                  // the percentage alone
        std::regex(R"(\d+(\.\d)? (B|KiB|MiB|GiB)/\d+(\.\d)? (B|KiB|MiB|GiB))"),
        std::regex(R"(\d+/\d+ items)"),
        std::regex(R"(\d+(\.\d)? (B|KiB|MiB|GiB)/s)"),
        std::regex(R"((\d+\.\d s|\d+:\d\d(:\d\d)?) left)"),
    };
    for (const auto& kind : kinds)
        if (std::regex_match(field, kind)) return true;
    return false;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    // The percentage is right-aligned: "[###...]  33.3%" splits only after it.
    const size_t percent = line.find('%');
    for (size_t at = line.find("  ", percent); at != std::string::npos; at = line.find("  ", start)) {
        fields.push_back(line.substr(start, at - start));
        start = at + 2;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// Every line drawn fits `columns` and consists of whole fields; returns how many
// progress lines there were.
int CheckProgressLines(const clitest::SScreen& screen, int columns, const std::string& context) {
    int bars = 0;
    for (const auto& frame : screen.frames) {
        if (frame.find('%') == std::string::npos) continue;
        ++bars;
        EXPECT_LT(int(frame.size()), columns) << context << ": " << frame;
        const auto fields = Fields(frame);
        for (size_t i = 0; i < fields.size(); ++i) {
            const bool item = i + 1 == fields.size() && fields[i].find('/') != std::string::npos;
            EXPECT_TRUE(item || IsProgressField(fields[i])) << context << ": '" << fields[i] << "' in " << frame;
        }
    }
    return bars;
}

// Nothing of a progress line is left on the screen at the end.
void ExpectNoBarLeft(const clitest::SScreen& screen, const std::string& context) {
    for (const auto& line : screen.lines) {
        EXPECT_EQ(line.find('%'), std::string::npos) << context << ": " << line;
        EXPECT_EQ(line.find("^C"), std::string::npos) << context << ": " << line;
    }
}

}  // namespace

// What the user sees on terminals of several widths: a bar that always fits, made of
// whole fields, cleared at the end so that only the summary lines stay, and cleared
// before a line that the remote command writes meanwhile.
TEST_F(CliEndToEnd, ProgressBarFitsTheTerminal) {
    const std::string remoteLine = "(sleep 0.7; echo 'a line from the remote side' >&2) & ";
    for (const int columns : {40, 60, 80, 120}) {
        ::unlink((tmp / "chunk").c_str());
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest/tree")).c_str()), 0);
        clitest::CTerminal terminal(
            {"restore", "--remote", ThrottledAgent(Agent(), tmp.path(), remoteLine), source, tmp / "dest"}, columns);
        const int status = terminal.Wait(60);
        const std::string context = std::to_string(columns) + " columns";
        ASSERT_EQ(status, 0) << context << "\n" << terminal.Output();
        const auto screen = clitest::ShowOnTerminal(terminal.Output());
        EXPECT_GT(CheckProgressLines(screen, columns, context), 3) << terminal.Output();
        // From 80 columns on the time left is shown once it is known; at 80 its room is
        // kept free before, rather than lent to the throughput.
        const auto shows = [&](const char* text) {
            return std::count_if(screen.frames.begin(), screen.frames.end(), [&](const std::string& f) {
                return f.find('%') != std::string::npos && f.find(text) != std::string::npos;
            });
        };
        if (columns >= 80) {
            EXPECT_GT(shows(" left"), 0) << context << "\n" << terminal.Output();
        }
        if (columns == 80) {
            EXPECT_EQ(shows("B/s"), 0) << context << "\n" << terminal.Output();
        }
        ExpectNoBarLeft(screen, context);
        ASSERT_EQ(screen.lines.size(), 2u) << context << "\n" << terminal.Output();
        EXPECT_EQ(screen.lines[0], "a line from the remote side");
        EXPECT_EQ(screen.lines[1].rfind("Restored 12 items (4 folders, 8 files)", 0), 0u) << screen.lines[1];
        ExpectSame(tmp / "dest/tree");
    }
}

// A narrower window redraws the bar to the new width; a prompt that the remote command
// shows before it answers is not drawn over; Ctrl-C leaves neither "^C" nor a bar.
TEST_F(CliEndToEnd, ProgressBarFollowsTheTerminal) {
    const std::string prompt = "printf 'Password: ' >&2; sleep 1; echo >&2; ";
    clitest::CTerminal terminal(
        {"restore", "--remote", ThrottledAgent(Agent(), tmp.path(), prompt), source, tmp / "dest"}, 100);
    ASSERT_TRUE(terminal.WaitFor("%", 30)) << terminal.Output();
    const size_t wide = terminal.Output().size();
    terminal.Resize(50);
    // The first frame after the change may have been drawn before it reached the tool;
    // the second is of the new width.
    const std::string redraw = "\r\033[K[";
    ASSERT_TRUE(terminal.WaitFor(redraw, 30, wide)) << terminal.Output();
    const size_t first = terminal.Output().find(redraw, wide);
    ASSERT_TRUE(terminal.WaitFor(redraw, 30, first + 1)) << terminal.Output();
    const size_t second = terminal.Output().find(redraw, first + 1);
    ASSERT_TRUE(terminal.WaitFor("%", 30, second)) << terminal.Output();
    const size_t typed = terminal.Output().size();
    terminal.Type("\x03");
    const int status = terminal.Wait(30);
    EXPECT_EQ(status, 130) << terminal.Output();

    const std::string& output = terminal.Output();
    const auto before = clitest::ShowOnTerminal(output.substr(0, wide));
    EXPECT_GT(CheckProgressLines(before, 100, "100 columns"), 0);
    const auto after = clitest::ShowOnTerminal(output.substr(second, typed - second));
    EXPECT_GT(CheckProgressLines(after, 50, "50 columns"), 0) << output;
    const auto screen = clitest::ShowOnTerminal(output);
    ExpectNoBarLeft(screen, "after Ctrl-C");
    ASSERT_FALSE(screen.lines.empty());
    EXPECT_EQ(screen.lines[0], "Password:") << output;
    bool interrupted = false;
    for (const auto& line : screen.lines) interrupted = interrupted || line == "linuxflr: restore failed: interrupted by SIGINT";
    EXPECT_TRUE(interrupted) << output;
}

// Ctrl-C in the middle of a bar as wide as it gets: the terminal's echo ("^C") lands
// on the bar's line and goes with it, nothing wraps below.
TEST_F(CliEndToEnd, CtrlCClearsTheWholeBar) {
    for (const int columns : {80, 120}) {
        ::unlink((tmp / "chunk").c_str());
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest/tree")).c_str()), 0);
        clitest::CTerminal terminal({"restore", "--remote", ThrottledAgent(Agent(), tmp.path()), source, tmp / "dest"},
                                    columns);
        ASSERT_TRUE(terminal.WaitFor("%", 30)) << terminal.Output();
        ASSERT_TRUE(terminal.WaitFor("\r\033[K[", 30, terminal.Output().find('%'))) << terminal.Output();
        terminal.Type("\x03");
        EXPECT_EQ(terminal.Wait(30), 130) << terminal.Output();
        const auto screen = clitest::ShowOnTerminal(terminal.Output(), size_t(columns));
        const std::string context = std::to_string(columns) + " columns";
        ExpectNoBarLeft(screen, context);
        for (const auto& line : screen.lines) {
            EXPECT_EQ(line.find('^'), std::string::npos) << context << ": " << line;
            EXPECT_NE(line, "C") << context;
        }
    }
}

// An agent that runs as an ordinary user restores what it may: the items become that
// user's, a set-id bit goes with the owner it cannot give (as cp -a does), trusted.*
// attributes are left out, and one line at the end says so.
TEST_F(CliEndToEnd, UnprivilegedAgentSaysWhatItCouldNotSet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make items of other owners";
    const std::string src = tmp / "backup/nr";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    clitest::Write(src + "/suid", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown((src + "/suid").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((src + "/suid").c_str(), 04755), 0);  // after chown, which clears it
    clitest::Write(src + "/plain", "x", 0644);
    if (::setxattr((src + "/plain").c_str(), "trusted.note", "x", 1, 0) != 0)
        GTEST_SKIP() << "no trusted.* attributes here";
    const std::string dest = tmp / "udest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dest.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);  // the user passes through to DEST

    const std::string agent = "setpriv --reuid=4321 --regid=4321 --clear-groups " + Agent();
    const SRun run = Run({"restore", "--remote", agent, src, dest});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Not restored without the privileges of root: 3 owners (the items are the restoring "
                           "user's), 1 set-user-ID or set-group-ID bit (cleared, as cp -a does), 1 trusted.* or "
                           "security.* attribute\n"),
              std::string::npos)
        << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/nr/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(clitest::ReadText(dest + "/nr/plain"), "x");
}

// A sparse file comes back sparse: its blocks of zeros become holes again, the one at
// the end included, and its bytes are the same.
TEST_F(CliEndToEnd, SparseFileStaysSparse) {
    const std::string src = tmp / "backup/sparse";
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    const long size = 20L << 20;
    {
        const int fd = ::open((src + "/holes.img").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        const std::string data(4096, 'd');
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 5L << 20), 4096);
        ::close(fd);
    }
    for (const bool remote : {false, true}) {
        ASSERT_EQ(std::system(("rm -rf " + Quote(tmp / "dest/sparse")).c_str()), 0);
        std::vector<std::string> args = {"restore", src, tmp / "dest"};
        if (remote) args.insert(args.begin() + 1, {"--remote", Agent()});
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "dest/sparse/holes.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
        EXPECT_LE(long(st.st_blocks) * 512, 2L << 20) << "takes " << st.st_blocks * 512 << " bytes";
        EXPECT_EQ(clitest::ReadText(tmp / "dest/sparse/holes.img"), clitest::ReadText(src + "/holes.img"));
    }
}
