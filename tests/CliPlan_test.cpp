// Planning of restore requests: mapping rules and root objects, checked through the
// library's own path mapping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "CliOptions.h"
#include "CliPlan.h"
#include "FsTestUtil.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/Util.h"

using namespace filerestore::linuxflr;
using namespace filerestore::linuxflr::cli;

namespace {

class CliPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"src", "src/a", "src/a/sub", "other", "other/b", "out"})
            ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
        std::ofstream(tmp / "src/file.txt") << "x";
        std::ofstream(tmp / "other/a.txt") << "y";
        ASSERT_EQ(::symlink("a", (tmp / "src/link").c_str()), 0);
    }

    std::shared_ptr<CLinuxFlrWorkerPathMapping> Mapping(const SRestorePlan& plan) {
        return CLinuxFlrWorkerPathMapping::FromZepArgs(MappingArgsOf(plan));
    }
    static std::string ToTarget(const CLinuxFlrWorkerPathMapping& m, const std::string& p) {
        return util::str_w2utf8(m.ToTargetPath(util::str_utf82w(p)));
    }
    static std::string ToSource(const CLinuxFlrWorkerPathMapping& m, const std::string& p) {
        return util::str_w2utf8(m.ToSourcePath(util::str_utf82w(p)));
    }
    // Every source, its root entry and its subtree map to DEST/<name> and back.
    void ExpectRoundTrips(const SRestorePlan& plan, const std::vector<std::string>& expectedTargets) {
        auto m = Mapping(plan);
        ASSERT_EQ(plan.roots.size(), expectedTargets.size());
        for (size_t i = 0; i < plan.roots.size(); ++i) {
            EXPECT_EQ(DisplayPath(plan.roots[i]), expectedTargets[i]);
            EXPECT_EQ(ToSource(*m, plan.roots[i]), plan.sources[i]);
            EXPECT_EQ(ToTarget(*m, plan.sources[i]), plan.roots[i]);
            EXPECT_EQ(ToTarget(*m, plan.sources[i] + "/deep/x"), plan.roots[i] + "/deep/x");
            EXPECT_EQ(ToSource(*m, plan.roots[i] + "/deep/x"), plan.sources[i] + "/deep/x");
        }
    }

    fstest::TempDir tmp;
};

}  // namespace

TEST_F(CliPlanTest, SourcesOfOneParentShareOneRule) {
    const auto plan = PlanCopyInto({tmp / "src/a", tmp / "src/file.txt", tmp / "src/link"}, tmp / "out", true);
    ASSERT_EQ(plan.rules.size(), 1u);
    EXPECT_EQ(plan.rules[0].source, tmp / "src/");
    EXPECT_EQ(plan.rules[0].target, tmp / "out/");
    ExpectRoundTrips(plan, {tmp / "out/a", tmp / "out/file.txt", tmp / "out/link"});
    // The link itself is the item, not what it points to.
    EXPECT_EQ(plan.sources[2], tmp / "src/link");
}

TEST_F(CliPlanTest, SourcesOfDifferentParentsMapBothWays) {
    const auto plan = PlanCopyInto({tmp / "src/a", tmp / "other/b", tmp / "other/a.txt", tmp / "src/a/sub/../../file.txt"},
                                   tmp / "out/", true);
    ASSERT_EQ(plan.rules.size(), 2u);
    ExpectRoundTrips(plan, {tmp / "out/a", tmp / "out/b", tmp / "out/a.txt", tmp / "out/file.txt"});
}

TEST_F(CliPlanTest, RelativeAndDottedSourcesResolve) {
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir((tmp / "src").c_str()), 0);
    const auto plan = PlanCopyInto({"a/", "./file.txt", "../other/b/.."}, "../out", true);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(plan.sources, (std::vector<std::string>{tmp / "src/a", tmp / "src/file.txt", tmp / "other"}));
    ExpectRoundTrips(plan, {tmp / "out/a", tmp / "out/file.txt", tmp / "out/other"});
}

// "FOLDER/." puts what FOLDER holds into DEST: its root object is the target prefix, and
// every item below maps to DEST/<its path below FOLDER> and back.
TEST_F(CliPlanTest, DotSourcePutsContentsIntoDest) {
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir((tmp / "src/a").c_str()), 0);
    const auto plan = PlanCopyInto({tmp / "src/.", tmp / "other/b/./"}, tmp / "out", true);
    const auto dot = PlanCopyInto({"."}, tmp / "out", true);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    EXPECT_EQ(plan.contentsOnly, (std::vector<bool>{true, true}));
    EXPECT_EQ(plan.sources, (std::vector<std::string>{tmp / "src", tmp / "other/b"}));
    auto m = Mapping(plan);
    EXPECT_EQ(plan.roots[0], tmp / "out/");
    EXPECT_EQ(ToSource(*m, plan.roots[0]), tmp / "src/");
    EXPECT_EQ(ToTarget(*m, tmp / "src/a/sub"), tmp / "out/a/sub");
    EXPECT_EQ(ToSource(*m, tmp / "out/a/sub"), tmp / "src/a/sub");
    // A second folder's contents: a distinct prefix for the same DEST.
    EXPECT_EQ(DisplayPath(plan.roots[1]), tmp / "out");
    EXPECT_EQ(ToSource(*m, plan.roots[1]), tmp / "other/b/");
    EXPECT_EQ(ToSource(*m, plan.roots[1] + "x"), tmp / "other/b/x");
    EXPECT_EQ(ToTarget(*m, tmp / "other/b/x"), plan.roots[1] + "x");

    EXPECT_EQ(dot.sources, (std::vector<std::string>{tmp / "src/a"}));
    EXPECT_EQ(dot.contentsOnly, (std::vector<bool>{true}));
}

TEST_F(CliPlanTest, RemoteDestIsTakenAsWritten) {
    const auto plan = PlanCopyInto({tmp / "src/a"}, "/srv//restore/./x/", false);
    ExpectRoundTrips(plan, {"/srv/restore/x/a"});
    EXPECT_THROW(PlanCopyInto({tmp / "src/a"}, "relative/dest", false), CCliInputError);
}

TEST_F(CliPlanTest, RefusedCopies) {
    ASSERT_EQ(::mkfifo((tmp / "src/pipe").c_str(), 0644), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{tmp / "missing"}, tmp / "out"},                       // SOURCE does not exist
        {{tmp / "src/a"}, tmp / "nowhere"},                     // DEST does not exist
        {{tmp / "src/a"}, tmp / "src/file.txt"},                // DEST is a file
        {{"/"}, tmp / "out"},                                   // the whole machine
        {{tmp / "src/file.txt", tmp / "src/a/../file.txt"}, tmp / "out"},  // same name twice
        {{tmp / "src/a", tmp / "other/a.txt", tmp / "src/a/sub"}, tmp / "out"},  // nested SOURCEs
        {{tmp / "src"}, tmp / "src/a"},                         // DEST inside SOURCE
        {{tmp / "src/a"}, tmp / "src"},                         // restored onto itself
        {{tmp / "out/.."}, tmp / "out"},                        // SOURCE would contain its copy
        {{tmp / "src/file.txt/."}, tmp / "out"},                // contents of a file
        {{tmp / "src/pipe"}, tmp / "out"},                      // a FIFO is never restored
        {{"/."}, tmp / "out"},                                  // the whole machine
        {{tmp / "src/."}, tmp / "src/a"},                       // DEST inside the folder
        {{tmp / "src/a/."}, tmp / "src"},                       // the folder inside DEST
        {{tmp / "src/a/.", tmp / "src/a"}, tmp / "out"},        // the folder and itself
        {{tmp / "src/.", tmp / "src/a/."}, tmp / "out"},        // nested
    };
    for (const auto& [sources, dest] : cases) EXPECT_THROW(PlanCopyInto(sources, dest, true), CCliInputError) << dest;
}

TEST_F(CliPlanTest, BackupRootRoundTripsAndRefusals) {
    const auto plan = PlanBackupRoot(tmp / "src/", {"/a", "//file.txt"}, true);
    ASSERT_EQ(plan.rules.size(), 1u);
    EXPECT_EQ(plan.rules[0].target, "/");
    auto m = Mapping(plan);
    EXPECT_EQ(plan.roots, (std::vector<std::string>{"/a", "/file.txt"}));
    EXPECT_EQ(ToSource(*m, "/a"), tmp / "src/a");
    EXPECT_EQ(ToTarget(*m, tmp / "src/a"), "/a");
    EXPECT_EQ(ToTarget(*m, tmp / "src/a/sub/f"), "/a/sub/f");
    EXPECT_EQ(ToSource(*m, "/file.txt"), tmp / "src/file.txt");

    const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
        {tmp / "src/file.txt", {"/a"}},  // root is no folder
        {tmp / "src", {"a"}},            // relative PATH
        {tmp / "src", {"/"}},            // the whole machine
        {tmp / "src", {"/missing"}},     // not in the backup
        {tmp / "src", {"/a", "/a/sub"}}, // nested
        {tmp / "src", {"/a/../link"}},   // ".." could leave the backup
        {"/", {"/etc"}},                 // every item onto itself
    };
    for (const auto& [root, paths] : refused) EXPECT_THROW(PlanBackupRoot(root, paths, true), CCliInputError) << root;
}

TEST(CliPlanPaths, LexicalHelpers) {
    EXPECT_EQ(LexicalNormal("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(LexicalNormal("/"), "/");
    EXPECT_EQ(LexicalNormal("a/../b"), "a/../b");
    EXPECT_EQ(LexicalNormal("./"), ".");
    EXPECT_TRUE(PathWithin("/a/b", "/a"));
    EXPECT_TRUE(PathWithin("/a", "/a"));
    EXPECT_FALSE(PathWithin("/ab", "/a"));
    EXPECT_TRUE(PathWithin("/x", "/"));
    EXPECT_EQ(DisplayPath("/out/././b/c"), "/out/b/c");
}
