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

// With --update the dry run makes the guest's quick check: what is there as the item has
// it is left alone, a folder there is merged into even when existing items are kept,
// and anything that differs in one of the compared fields is placed as without update.
TEST_F(CliDryRunTest, UpdateLeavesAloneWhatIsAlreadyThere) {
    ASSERT_EQ(::symlink("f", (tmp / "d/link").c_str()), 0);
    const struct stat there = fstest::LStat(tmp / "d/f");
    auto file = [&](const std::string& target) {
        SPreviewItem item = Item(EKind::File, target);
        item.size = there.st_size;
        item.mode = there.st_mode;
        item.uid = there.st_uid;
        item.gid = there.st_gid;
        item.mtimeSec = there.st_mtim.tv_sec;
        item.mtimeNsec = there.st_mtim.tv_nsec;
        return item;
    };
    struct SStep {
        SPreviewItem item;
        EAction want;
        std::string wantPath;
    };
    SPreviewItem newer = file(tmp / "d/f"), bigger = newer, otherMode = newer, otherOwner = newer;
    newer.mtimeNsec += 1;
    bigger.size += 1;
    otherMode.mode ^= 0100;
    otherOwner.gid += 1;
    SPreviewItem link = Item(EKind::Symlink, tmp / "d/link"), otherLink = link;
    link.linkTarget = "f";
    otherLink.linkTarget = "g";
    const std::vector<SStep> steps = {
        {Item(EKind::Folder, tmp / "d"), EAction::Overwrite, tmp / "d"},
        {file(tmp / "d/f"), EAction::UpToDate, tmp / "d/f"},
        {newer, EAction::Rename, tmp / "d/f.RESTORED-T"},
        {bigger, EAction::Rename, tmp / "d/f.RESTORED-T"},
        {otherMode, EAction::Rename, tmp / "d/f.RESTORED-T"},
        {otherOwner, EAction::Rename, tmp / "d/f.RESTORED-T"},
        {link, EAction::UpToDate, tmp / "d/link"},
        {otherLink, EAction::Rename, tmp / "d/link.RESTORED-T"},
        {file(tmp / "d/new"), EAction::New, tmp / "d/new"},
        // What this run made there is not what the source has.
        {file(tmp / "d/new"), EAction::Rename, tmp / "d/new.RESTORED-T"},
    };
    for (const auto& step : steps) {
        CTargetPreview preview(false, "T", true);
        if (step.item.target == tmp / "d/new" && step.want == EAction::Rename) preview.Place(step.item);
        const auto outcome = preview.Place(step.item);
        EXPECT_EQ(outcome.action, step.want) << step.item.target;
        EXPECT_EQ(outcome.path, step.wantPath) << step.item.target;
    }
    // A special file: its type and device number count too.
    ASSERT_EQ(::mkfifo((tmp / "d/fifo").c_str(), 0640), 0);
    const struct stat fifo = fstest::LStat(tmp / "d/fifo");
    SPreviewItem special = Item(EKind::Special, tmp / "d/fifo");
    special.mode = fifo.st_mode;
    special.uid = fifo.st_uid;
    special.gid = fifo.st_gid;
    special.mtimeSec = fifo.st_mtim.tv_sec;
    special.mtimeNsec = fifo.st_mtim.tv_nsec;
    SPreviewItem socketThere = special, otherDevice = special;
    socketThere.mode = (special.mode & 07777) | S_IFSOCK;
    otherDevice.device = 1;
    EXPECT_EQ(CTargetPreview(false, "T", true).Place(special).action, EAction::UpToDate);
    EXPECT_EQ(CTargetPreview(false, "T", true).Place(socketThere).action, EAction::Rename);
    EXPECT_EQ(CTargetPreview(false, "T", true).Place(otherDevice).action, EAction::Rename);
    // Owners are not compared where the guest cannot set them; without update nothing is
    // left alone.
    EXPECT_EQ(CTargetPreview(false, "T", true, false).Place(otherOwner).action, EAction::UpToDate);
    EXPECT_EQ(CTargetPreview(false, "T").Place(file(tmp / "d/f")).action, EAction::Rename);
    EXPECT_EQ(CTargetPreview(true, "T", true).Place(newer).action, EAction::Overwrite);
}
