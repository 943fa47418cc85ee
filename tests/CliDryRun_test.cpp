// The dry run's prediction of where the guest side puts each item, and its escaping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CliDryRun.h"
#include "FsTestUtil.h"

using namespace filerestore::linuxflr::cli;

namespace {

using EAction = CTargetPreview::EAction;
using EKind = SPreviewItem::EKind;

SPreviewItem Item(EKind kind, const std::string& target) {
    SPreviewItem item;
    item.kind = kind;
    item.target = target;
    return item;
}

class CliDryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp / "d.RESTORED-T").c_str(), 0755), 0);
        fstest::WriteFile(tmp / "d/f", "x");
        fstest::WriteFile(tmp / "file", "x");
    }
    fstest::TempDir tmp;
};

}  // namespace

TEST_F(CliDryRunTest, KeepExistingGivesTheGuestsNames) {
    CTargetPreview preview(false, "T");
    struct SStep {
        EKind kind;
        std::string target, wantPath;
        EAction want;
    };
    const std::vector<SStep> steps = {
        // d and d.RESTORED-T exist: the folder becomes d.RESTORED-T-1, its items follow it.
        {EKind::Folder, tmp / "d", tmp / "d.RESTORED-T-1", EAction::Rename},
        {EKind::File, tmp / "d/f", tmp / "d.RESTORED-T-1/f", EAction::New},
        {EKind::Folder, tmp / "d/sub", tmp / "d.RESTORED-T-1/sub", EAction::New},
        // A file or link that exists gets the suffix after its whole name.
        {EKind::File, tmp / "file", tmp / "file.RESTORED-T", EAction::Rename},
        {EKind::Symlink, tmp / "new-link", tmp / "new-link", EAction::New},
        // What the run itself created counts as existing for later items.
        {EKind::Symlink, tmp / "new-link", tmp / "new-link.RESTORED-T", EAction::Rename},
        // The guest keeps redirecting d for the whole connection: a second d meets the
        // renamed copy and is kept beside it.
        {EKind::Folder, tmp / "d", tmp / "d.RESTORED-T-1.RESTORED-T", EAction::Rename},
        // Paths with the "/./" of distinct prefixes are the same items.
        {EKind::File, tmp / "./file", tmp / "./file.RESTORED-T", EAction::Rename},
    };
    for (const auto& step : steps) {
        const auto outcome = preview.Place(Item(step.kind, step.target));
        EXPECT_EQ(outcome.path, step.wantPath) << step.target;
        EXPECT_EQ(outcome.action, step.want) << step.target;
    }
}

TEST_F(CliDryRunTest, OverwriteReplacesAndMerges) {
    CTargetPreview preview(true, "T");
    const std::vector<std::tuple<EKind, std::string, EAction>> steps = {
        {EKind::Folder, tmp / "d", EAction::Overwrite},
        {EKind::File, tmp / "d/f", EAction::Overwrite},
        {EKind::File, tmp / "d/g", EAction::New},
        {EKind::Folder, tmp / "file", EAction::Overwrite},  // a file where a folder comes is replaced
        {EKind::File, tmp / "file/inner", EAction::New},
        {EKind::Symlink, tmp / "empty", EAction::Overwrite},  // a link takes an empty folder's place
    };
    ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
    for (const auto& [kind, target, want] : steps) {
        const auto outcome = preview.Place(Item(kind, target));
        EXPECT_EQ(outcome.path, target);
        EXPECT_EQ(outcome.action, want) << target;
    }
    // A folder is never replaced by a file, nor by a link while it holds something: the
    // restored item is kept beside it, as in keep mode.
    EXPECT_EQ(preview.Place(Item(EKind::File, tmp / "d")).path, tmp / "d.RESTORED-T-1");  // a folder has that name
    EXPECT_EQ(preview.Place(Item(EKind::Symlink, tmp / "file")).path, tmp / "file.RESTORED-T");
}

TEST_F(CliDryRunTest, AFileStepsAroundAFolderOfItsNewName) {
    CTargetPreview preview(false, "T");
    ASSERT_EQ(::mkdir((tmp / "file.RESTORED-T").c_str(), 0755), 0);
    fstest::WriteFile(tmp / "file.RESTORED-T-1", "older copy");
    const auto outcome = preview.Place(Item(EKind::File, tmp / "file"));
    EXPECT_EQ(outcome.path, tmp / "file.RESTORED-T-2");  // beyond the folder, only a free name
    EXPECT_EQ(outcome.action, EAction::Rename);
}

TEST(CliDryRun, NamesAreEscapedToOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain name", "plain name"},
        {"new\nline", "new\\nline"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {"bell\a", "bell\\007"},
        {"del\x7f", "del\\177"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},     // UTF-8 stays
        {"bad\xff\xc3", "bad\\377\\303"},  // bytes that are no UTF-8 are escaped
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(EscapeName(name), want) << want;
}
