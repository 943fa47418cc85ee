// What rsync -aAXH keeps beyond files, folders and links, restored through the protocol
// extension in one process and over an agent, and compared with rsync's own copy of the
// same tree: sparse files (their allocated size as well as their bytes).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

constexpr long kMiB = 1L << 20;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Lines of `command`'s output (stdout and stderr), with "rsync failed" when it fails.
std::string Output(const std::string& command, const std::string& scratch) {
    const std::string out = scratch + "/command.out";
    const int rc = std::system((command + " >" + Quote(out) + " 2>&1").c_str());
    std::string text = clitest::ReadText(out);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) text += "\nfailed: " + command;
    return text;
}

// What rsync would still change to make `to` equal `from`, comparing contents too;
// empty when they are equal.
std::string RsyncDifferences(const std::string& from, const std::string& to, const std::string& scratch) {
    return Output("rsync -naAXHc -i --numeric-ids --delete " + Quote(from + "/") + " " + Quote(to + "/"), scratch);
}

// A file of `size` bytes that holds `extents` (offset, length) of data and holes elsewhere.
void WriteSparse(const std::string& path, long size, const std::vector<std::pair<long, long>>& extents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    clitest::Check(fd >= 0, "create " + path);
    for (const auto& [offset, length] : extents) {
        std::string data(static_cast<std::size_t>(length), '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (offset + i) % 23);
        clitest::Check(::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()), path);
    }
    clitest::Check(::ftruncate(fd, size) == 0, "truncate " + path);
    ::close(fd);
}

long Allocated(const std::string& path) {
    struct stat st {};
    clitest::Check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return static_cast<long>(st.st_blocks) * 512;
}

// The sparse layouts of real images: 4 KiB of data in every MiB of 256 MiB, a 2 GiB file
// with three small extents (one not aligned on a page), a trailing hole, a file whose
// zeros are written (allocated) in the source, and a file of nothing but a hole.
const std::vector<std::string> kSparseFiles = {"every-mib", "three-extents", "trailing-hole", "written-zeros",
                                               "only-hole"};

void MakeSparseTree(const std::string& root) {
    clitest::Check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
    std::vector<std::pair<long, long>> everyMib;
    for (long m = 0; m < 256; ++m) everyMib.emplace_back(m * kMiB, 4096);
    WriteSparse(root + "/every-mib", 256 * kMiB, everyMib);
    WriteSparse(root + "/three-extents", 2048 * kMiB,
                {{0, 100 * 1024}, {1024 * kMiB + 12345, 5000}, {2048 * kMiB - 300 * 1024, 300 * 1024}});
    WriteSparse(root + "/trailing-hole", 10 * kMiB + 3, {{0, 64 * 1024}});
    WriteSparse(root + "/only-hole", 5 * kMiB, {});
    std::string zeros = std::string(kMiB, 'x') + std::string(2 * kMiB, '\0') + std::string(kMiB / 2, 'y');
    clitest::Write(root + "/written-zeros", zeros, 0600);
    long t = 1500000000;
    for (const auto& name : kSparseFiles) clitest::SetTimes(root + "/" + name, t += 100, 250);
    clitest::SetTimes(root, t + 100, 0);
}

class CliRsyncItems : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs rsync";
        for (const char* d : {"backup", "dest", "run", "rsynced"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
    }
    SRun Run(std::vector<std::string> args) { return RunCli(args, tmp / "run"); }
    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }
    // Restores `sources` into a fresh folder, in one process or over an agent.
    std::string Restore(const std::vector<std::string>& sources, bool remote, const std::string& name) {
        const std::string dest = tmp / name;
        clitest::Check(::mkdir(dest.c_str(), 0755) == 0, "mkdir " + dest);
        std::vector<std::string> args = {"restore", "--overwrite"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), sources.begin(), sources.end());
        args.push_back(dest);
        const SRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return dest;
    }
    std::string Rsynced(const std::string& source, const std::string& options) {
        const std::string copy = tmp / "rsynced/tree";
        EXPECT_EQ(Output("rsync " + options + " " + Quote(source + "/") + " " + Quote(copy + "/"), tmp / "run"), "");
        return copy;
    }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
};

TEST_F(CliRsyncItems, SparseFilesTakeWhatRsyncSparseMakesOfThem) {
    MakeSparseTree(source);
    const std::string rsynced = Rsynced(source, "-aAXH --sparse");
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        const std::string restored = Restore({source}, remote, remote ? "remote" : "local") + "/tree";
        EXPECT_EQ(RsyncDifferences(source, restored, tmp / "run"), "");
        for (const auto& name : kSparseFiles) {
            SCOPED_TRACE(name);
            const long ours = Allocated(restored + "/" + name);
            const long theirs = Allocated(rsynced + "/" + name);
            EXPECT_LE(ours, theirs + theirs / 100) << ours << " bytes allocated, rsync " << theirs;
        }
    }
}

}  // namespace
