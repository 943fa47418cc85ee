// Sources that misbehave as real mounts do, restored by the linuxflr command in one process
// and over an agent: items that cannot be read (by a process that is root only by owner
// and group rights, as NFS root_squash makes it), folders and files removed after the
// scan, during the walk or after it, files rewritten, grown or shrunk between two reads,
// and items whose attributes the target cannot hold. The source changes at an exact
// moment: the tool's opens and reads wait at a gate (SourceGate.h) until the change is
// made. Every case ends, names each item it left out with its reason, exits 3 when it left
// something out and 0 otherwise, reports what is on the target (bytes, files, folders),
// and restores every other item whole, as the source had it at one moment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"
#include "SourceGate.h"

using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;
using gatetest::CSourceGate;
using gatetest::EGate;
using gatetest::SSourceEvent;
namespace fs = std::filesystem;

namespace {

constexpr long kMiB = 1L << 20;

using clitest::Quote;

std::string Noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

// Writes `bytes` into the existing file at `path` in place, as a program that rewrites
// a file does, and moves its modification time.
void Rewrite(const std::string& path, const std::string& bytes, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
    clitest::Check(fd >= 0, "open " + path);
    clitest::Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write " + path);
    static long stamp = 1000000000;
    const timespec times[2] = {{0, UTIME_NOW}, {++stamp, 0}};
    clitest::Check(::futimens(fd, times) == 0, "futimens " + path);
    ::close(fd);
}

// The regular files below `root` with their bytes, by their path below it.
std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[e.path().lexically_relative(root).string()] = clitest::ReadText(e.path().string());
    return out;
}

// Each item below `root` with its mode, size and modification time.
std::map<std::string, std::string> Stamps(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        out[e.path().lexically_relative(root).string()] = std::to_string(st.st_mode) + " " +
                                                         std::to_string(st.st_size) + " " +
                                                         std::to_string(st.st_mtim.tv_sec) + "." +
                                                         std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// What a case's misbehaviour sees of a gated moment: the item's path below the source
// root, and how often the restore's own threads (not the scan of the calling thread)
// opened and read it so far, this time included.
struct SMoment {
    const SSourceEvent& event;
    std::string item;
    int opens = 0;
    int reads = 0;
    const std::map<std::string, int>& allOpens;  // every item's opens so far
    bool Opened(const std::string& other) const { return allOpens.count(other) && allOpens.at(other) > 0; }
};

struct SCase {
    const char* name;
    // Builds the tree in the existing folder `root`.
    std::function<void(const std::string& root)> make;
    // Changes the tree at a moment of the restore; nothing when empty.
    std::function<EGate(const std::string& root, const SMoment&)> misbehave;
    // The items left out, by their path below the root, with a text their reason holds
    // (one of several, separated by '|').
    std::map<std::string, std::string> leftOut;
    // Items that may be left out or restored, as the moment falls.
    std::set<std::string> mayBeLeftOut = {};
    bool unprivileged = false;  // the tool reads without overriding file modes
    bool tmpfsSource = false;   // the source is a tmpfs, which holds larger attributes than ext4
};

// A file that was gone when it was to be read or when the walk came to it.
const char* const kVanished = "vanished|No such file or directory";

// Names a case in gtest's messages.
void PrintTo(const SCase& c, std::ostream* out) { *out << c.name; }

const std::string kBig = std::string(3 * kMiB + 10, 'A');

void MakeBigFile(const std::string& root) {
    clitest::Write(root + "/f", kBig, 0644);
    clitest::Write(root + "/other", "other\n", 0644);
}

const std::vector<SCase> kCases = {
    {"an unreadable file",
     [](const std::string& r) {
         clitest::Write(r + "/a.txt", "first\n", 0644);
         clitest::Write(r + "/secret", "not for you\n", 0000);
         clitest::Write(r + "/z.txt", "last\n", 0644);
     },
     {},
     {{"secret", "Permission denied"}},
     {},
     true},
    {"an unreadable folder",
     [](const std::string& r) {
         clitest::Write(r + "/a.txt", "first\n", 0644);
         fs::create_directories(r + "/locked/deeper");
         clitest::Write(r + "/locked/inside", "hidden\n", 0644);
         clitest::Check(::chmod((r + "/locked").c_str(), 0) == 0, "chmod");
         fs::create_directories(r + "/open");
         clitest::Write(r + "/open/z.txt", "last\n", 0644);
     },
     {},
     {{"locked", "could not be read: Permission denied (left out with everything below it)"}},
     {},
     true},
    {"a file made unreadable after the walk",
     [](const std::string& r) {
         clitest::Write(r + "/a", "a\n", 0644);
         clitest::Write(r + "/b", "b\n", 0644);
     },
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "a" && m.opens == 1) clitest::Check(::chmod((r + "/b").c_str(), 0) == 0, "chmod");
         return EGate::Pass;
     },
     {{"b", "Permission denied"}},
     {},
     true},
    {"a file removed after the walk",
     [](const std::string& r) {
         clitest::Write(r + "/a", "a\n", 0644);
         clitest::Write(r + "/b", "b\n", 0644);
     },
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "a" && m.opens == 1) fs::remove(r + "/b");
         return EGate::Pass;
     },
     {{"b", kVanished}}},
    {"a folder removed after the scan, during the walk",
     [](const std::string& r) {
         fs::create_directories(r + "/a-dir");
         clitest::Write(r + "/a-dir/x", "x\n", 0644);
         fs::create_directories(r + "/b-sub/deeper");
         clitest::Write(r + "/b-sub/y", "y\n", 0644);
         clitest::Write(r + "/b-sub/deeper/z", "z\n", 0644);
         clitest::Write(r + "/c", "c\n", 0644);
     },
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "a-dir" && m.opens == 1) fs::remove_all(r + "/b-sub");
         return EGate::Pass;
     },
     {{"b-sub", "vanished while the source was walked (left out with everything below it)"}}},
    {"a folder removed after the walk",
     [](const std::string& r) {
         fs::create_directories(r + "/sub/later");
         for (int i = 0; i < 10; ++i) clitest::Write(r + "/sub/f" + std::to_string(i), Noise(1000, i), 0644);
         clitest::Write(r + "/sub/later/g", "g\n", 0644);
         clitest::Write(r + "/z", "last\n", 0644);
     },
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "sub/f0" && m.opens == 1) fs::remove_all(r + "/sub");
         return EGate::Pass;
     },
     {{"sub/later/g", kVanished},
      {"sub/f1", kVanished},
      {"sub/f2", kVanished},
      {"sub/f3", kVanished},
      {"sub/f4", kVanished},
      {"sub/f5", kVanished},
      {"sub/f6", kVanished},
      {"sub/f7", kVanished},
      {"sub/f8", kVanished},
      {"sub/f9", kVanished}},
     // A folder's metadata is read when the walk leaves it, which may be before.
     {"sub/f0", "sub", "sub/later"}},
    {"a file rewritten after the walk, before it is read",
     [](const std::string& r) {
         clitest::Write(r + "/a", "a\n", 0644);
         clitest::Write(r + "/b", "before\n", 0644);
         fs::create_directories(r + "/later");
     },
     // The first read waits until the walk has passed b.
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "a" && m.opens == 1 && !m.Opened("later")) return EGate::Hold;
         if (!m.event.open || m.item != "later" || m.opens != 1) return EGate::Pass;
         Rewrite(r + "/b", "after!\n");
         return EGate::Release;
     },
     {}},
    {"a file that grows after the walk, before it is read",
     [](const std::string& r) {
         clitest::Write(r + "/a", "a\n", 0644);
         clitest::Write(r + "/b", "before\n", 0644);
         fs::create_directories(r + "/later");
     },
     [](const std::string& r, const SMoment& m) -> EGate {
         if (m.event.open && m.item == "a" && m.opens == 1 && !m.Opened("later")) return EGate::Hold;
         if (!m.event.open || m.item != "later" || m.opens != 1) return EGate::Pass;
         Rewrite(r + "/b", "and after\n", O_APPEND);
         return EGate::Release;
     },
     {}},
    {"a file rewritten between two reads",
     MakeBigFile,
     [](const std::string& r, const SMoment& m) -> EGate {
         if (!m.event.open && m.item == "f" && m.reads == 2) Rewrite(r + "/f", std::string(kBig.size(), 'B'));
         return EGate::Pass;
     },
     {}},
    {"a file that grows while it is read",
     MakeBigFile,
     [](const std::string& r, const SMoment& m) -> EGate {
         if (!m.event.open && m.item == "f" && m.reads == 2) Rewrite(r + "/f", "more", O_APPEND);
         return EGate::Pass;
     },
     {}},
    {"a file that shrinks while it is read",
     MakeBigFile,
     [](const std::string& r, const SMoment& m) -> EGate {
         if (!m.event.open && m.item == "f" && m.reads == 2) Rewrite(r + "/f", "short");
         return EGate::Pass;
     },
     {}},
    {"a file rewritten on every read",
     MakeBigFile,
     [](const std::string& r, const SMoment& m) -> EGate {
         if (!m.event.open && m.item == "f" && m.reads >= 2)
             Rewrite(r + "/f", std::string(kBig.size(), static_cast<char>('B' + m.reads % 20)));
         return EGate::Pass;
     },
     {{"f", "changed while it was read"}}},
    {"a file that grows on every read",
     MakeBigFile,
     [](const std::string& r, const SMoment& m) -> EGate {
         if (!m.event.open && m.item == "f" && m.reads >= 2) Rewrite(r + "/f", "more", O_APPEND);
         return EGate::Pass;
     },
     {{"f", "changed while it was read"}}},
    {"a folder attribute the target cannot hold",
     [](const std::string& r) {
         fs::create_directories(r + "/big");
         const std::string value(10000, 'v');
         clitest::Check(::setxattr((r + "/big").c_str(), "user.big", value.data(), value.size(), 0) == 0, "setxattr");
         clitest::Write(r + "/big/inside", "inside\n", 0644);
         clitest::Write(r + "/z", "last\n", 0644);
     },
     {},
     {{"big", "user.big"}},
     {},
     false,
     true},
    {"a file attribute the target cannot hold",
     [](const std::string& r) {
         clitest::Write(r + "/f", "with a big attribute\n", 0644);
         const std::string value(10000, 'v');
         clitest::Check(::setxattr((r + "/f").c_str(), "user.big", value.data(), value.size(), 0) == 0, "setxattr");
         clitest::Write(r + "/z", "last\n", 0644);
     },
     {},
     {{"f", "user.big"}},
     {},
     false,
     true},
};

class CliMisbehavingSources : public ::testing::TestWithParam<SCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!CSourceGate::Available()) GTEST_SKIP() << "needs fanotify permission events";
        if (GetParam().unprivileged && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        for (const char* d : {"backup", "run"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
    }
    void TearDown() override {
        if (_mounted) (void)std::system(("umount " + Quote(tmp / "backup")).c_str());
    }

    // Builds the case's tree afresh; false when the case cannot run here.
    bool MakeSource() {
        if (fs::exists(source)) {
            for (const auto& e : fs::recursive_directory_iterator(source))
                if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(source);
        }
        if (GetParam().tmpfsSource && !_mounted) {
            if (std::system(("mount -t tmpfs -o size=16m tmpfs " + Quote(tmp / "backup")).c_str()) != 0) return false;
            _mounted = true;
        }
        fs::create_directories(source);
        GetParam().make(source);
        return true;
    }

    std::vector<std::string> Folders() const {
        std::vector<std::string> out = {source};
        for (const auto& e : fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied))
            if (e.is_directory() && !e.is_symlink()) out.push_back(e.path().string());
        return out;
    }

    SRun RunTool(bool remote, const std::string& dest) {
        std::vector<std::string> args = {"restore", "--json"};
        if (remote) args.insert(args.end(), {"--remote", Quote(kCli) + " agent --stdio"});
        args.insert(args.end(), {source, dest});
        if (!GetParam().unprivileged) return RunCli(args, tmp / "run");
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", kCli});
        return clitest::CProcess(args, tmp / "run", "", "/usr/bin/setpriv").Wait(60);
    }

    // Restores the tree with the case's misbehaviour at its moment.
    SRun Restore(bool remote, const std::string& dest) {
        const SCase& c = GetParam();
        std::map<std::string, int> opens, reads;
        CSourceGate gate(Folders(), [&](const SSourceEvent& event) {
            if (!c.misbehave || event.mainThread || event.path.rfind(source + "/", 0) != 0) return EGate::Pass;
            SMoment moment{event, event.path.substr(source.size() + 1), 0, 0, opens};
            moment.opens = event.open ? ++opens[moment.item] : opens[moment.item];
            moment.reads = event.open ? reads[moment.item] : ++reads[moment.item];
            return c.misbehave(source, moment);
        });
        const SRun run = RunTool(remote, dest);
        EXPECT_EQ(gate.Failure(), "");
        return run;
    }

    // A file with the lines of `rsync -naAXHc -i` between `from` and `to`.
    std::string Rsync(const std::string& from, const std::string& to) {
        const std::string out = tmp / "run/rsync.out";
        const int rc = std::system(("rsync -naAXHc -i --numeric-ids " + Quote(from + "/") + " " + Quote(to + "/") +
                                    " >" + Quote(out) + " 2>&1").c_str());
        EXPECT_EQ(rc, 0) << clitest::ReadText(out);
        return out;
    }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
    bool _mounted = false;
};

// The summary object, the last line of --json.
nlohmann::json Summary(const SRun& run) {
    const auto lines = clitest::NonEmptyLines(run.out);
    if (lines.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(lines.back(), nullptr, false);
}

}  // namespace

TEST_P(CliMisbehavingSources, NamesWhatItLeftOutAndRestoresTheRestWhole) {
    const SCase& c = GetParam();
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        if (!MakeSource()) GTEST_SKIP() << "needs a tmpfs mounted as the source";
        const auto before = Files(source);
        const auto stampsBefore = Stamps(source);
        const std::string dest = tmp / (remote ? "remote" : "local");
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        const SRun run = Restore(remote, dest);
        const auto after = Files(source);
        // The misbehaviour came at its moment.
        if (c.misbehave) {
            EXPECT_NE(Stamps(source), stampsBefore) << "the source did not change";
        }
        const std::string restored = dest + "/tree";
        const nlohmann::json summary = Summary(run);
        ASSERT_TRUE(summary.is_object() && summary.contains("Summary.Status")) << run.out << run.err;

        // Named: exactly the items left out, each with its reason, on stderr as well.
        std::map<std::string, std::string> leftOut;
        for (const auto& item : summary["Summary.Abandoned"]) {
            std::string path = item["Item"].get<std::string>();
            if (path.rfind(source + "/", 0) == 0) path = path.substr(source.size() + 1);
            leftOut[path] = item["Reason"].get<std::string>();
            EXPECT_NE(run.err.find("abandoned " + item["Item"].get<std::string>() + ": "), std::string::npos)
                << path << "\n" << run.err;
        }
        for (const auto& [path, reason] : c.leftOut) {
            ASSERT_EQ(leftOut.count(path), 1u) << path << " is not named\n" << run.err;
            bool holds = false;
            for (std::size_t from = 0, bar = 0; bar != std::string::npos; from = bar + 1) {
                bar = reason.find('|', from);
                holds = holds || leftOut[path].find(reason.substr(from, bar - from)) != std::string::npos;
            }
            EXPECT_TRUE(holds) << path << ": " << leftOut[path];
        }
        for (const auto& [path, reason] : leftOut)
            EXPECT_TRUE(c.leftOut.count(path) || c.mayBeLeftOut.count(path)) << path << ": " << reason;
        EXPECT_EQ(run.status, leftOut.empty() ? 0 : 3) << run.err;
        EXPECT_EQ(summary["Summary.Status"], leftOut.empty() ? "ok" : "partial") << run.err;

        // Whole: every file on the target as the source has it now, or as it was before
        // it vanished; every file of the source there unless it, or a folder above it,
        // was left out; nothing left out there, and no temporary file.
        const auto files = Files(restored);
        for (const auto& [path, bytes] : files) {
            EXPECT_EQ(leftOut.count(path), 0u) << path << " was left out but is on the target";
            EXPECT_EQ(path.find(".linuxflr-"), std::string::npos) << path;
            const auto& expected = after.count(path) ? after.at(path) : before.count(path) ? before.at(path) : "";
            EXPECT_TRUE(bytes == expected) << path << " differs from its source (" << bytes.size() << " bytes, "
                                           << expected.size() << " expected)";
        }
        for (const auto& [path, bytes] : after) {
            bool named = false;
            for (fs::path p = path; !p.empty(); p = p.parent_path()) named = named || leftOut.count(p.string());
            EXPECT_TRUE(files.count(path) || named) << path << " is missing and not named";
        }

        // Nothing else differs from the source as it is now: no file, link or special
        // file with other bytes or metadata (folders that lost items have new times).
        const std::string differences = clitest::ReadText(Rsync(source, restored));
        for (const auto& line : clitest::NonEmptyLines(differences)) {
            if (line.size() < 13 || line[1] == 'd') continue;
            std::string path = line.substr(12);
            path = path.substr(0, path.find(" => "));
            bool named = false;
            for (fs::path p = path; !p.empty(); p = p.parent_path()) named = named || leftOut.count(p.string());
            EXPECT_TRUE(named || !fs::exists(source + "/" + path)) << line;
        }

        // True: the summary counts what is on the target.
        long bytes = 0, items = 0, folders = 1;
        for (const auto& e : fs::recursive_directory_iterator(restored)) {
            if (e.is_directory() && !e.is_symlink()) {
                ++folders;
            } else {
                ++items;
                if (e.is_regular_file()) bytes += static_cast<long>(e.file_size());
            }
        }
        EXPECT_EQ(summary["Summary.BytesRestored"], bytes);
        EXPECT_EQ(summary["Summary.FilesRestored"], items);
        EXPECT_EQ(summary["Summary.DirectoriesRestored"], folders);
        EXPECT_EQ(summary["Summary.BytesRestored"], summary["Summary.BytesToRestore"]);
        EXPECT_EQ(summary["Summary.FilesRestored"], summary["Summary.FilesToRestore"]);
        EXPECT_EQ(summary["Summary.DirectoriesRestored"], summary["Summary.DirectoriesToRestore"]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliMisbehavingSources, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
