/*
 * Checks how a restore task record is carried in a command-args bag. Records go out through
 * ToZepArgs and come back through FromZepArgs, directly or by way of the bag's JSON text, and the
 * result is compared with the input getter by getter. Key counts are checked as well, so a key
 * that is added, dropped or written conditionally shows up here. Bags are created fresh for each
 * case, because leftover keys would spoil those counts.
 */
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"

#include <gtest/gtest.h>

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

using filerestore::linuxflr::CLinuxFlrWorkerRestoreTaskInfo;
using TaskInfo = CLinuxFlrWorkerRestoreTaskInfo;

namespace {

// Uses EXPECT, not ASSERT, so one run reports all the fields that differ. The selection is not
// compared here; the test that sets one checks it separately.
void ExpectEqual(const TaskInfo& a, const TaskInfo& b) {
    EXPECT_EQ(a.RootObject(), b.RootObject());
    EXPECT_EQ(a.FileFilter(), b.FileFilter());
    EXPECT_EQ(a.OverwriteExistingFiles(), b.OverwriteExistingFiles());
    EXPECT_EQ(a.TimeStamp(), b.TimeStamp());
    EXPECT_EQ(a.FilesToRestore(), b.FilesToRestore());
    EXPECT_EQ(a.DirectoriesToRestore(), b.DirectoriesToRestore());
    EXPECT_EQ(a.BytesToRestore(), b.BytesToRestore());
}

TEST(RestoreTaskInfo, RequestKeysOnlyGiveZeroCounts) {
    auto args = zep::CZEPCommandArgs::Create();
    args->SetWString("TaskInfo.RootObject", L"/home/u");
    args->SetWString("TaskInfo.FileFilter", L"*.txt");
    args->SetBoolean("TaskInfo.OverwriteExistingFiles", true);
    args->SetWString("TaskInfo.TimeStamp", L"2026-12-22T10-00-00");

    // The three count keys are absent from this bag and must read as 0 instead of failing.
    auto task = TaskInfo::FromZepArgs(args);
    ExpectEqual(*task, TaskInfo(L"/home/u", L"*.txt", true, L"2026-12-22T10-00-00", 0, 0, 0));
}

TEST(RestoreTaskInfo, RoundTripKeepsEveryField) {
    const std::vector<std::shared_ptr<TaskInfo>> tasks = {
        std::make_shared<TaskInfo>(L"/srv/d\u00e9j\u00e0", L"", false, L"", 3, 1, 5'000'000'000L),
        std::make_shared<TaskInfo>(L"/f", L"a*", true, L"ts", 0, 0, 0)};
    for (const auto& task : tasks) {
        auto args = zep::CZEPCommandArgs::Create();
        TaskInfo::ToZepArgs(task, args);
        // Four request keys plus three counts. The second record shows that zero counts are
        // written too, and neither record has a selection to add keys.
        EXPECT_EQ(args->Keys().size(), 7u);
        ExpectEqual(*TaskInfo::FromZepArgs(args), *task);
        // Through the bag's JSON form as a host would carry it.
        ExpectEqual(*TaskInfo::FromZepArgs(zep::CZEPCommandArgs::FromJson(args->ToJson())), *task);
    }
}

TEST(RestoreTaskInfo, EmptyFilterAndTimeStampAreWritten) {
    auto args = zep::CZEPCommandArgs::Create();
    TaskInfo::ToZepArgs(std::make_shared<TaskInfo>(L"/x", L"", false, L"", 0, 0, 0), args);
    // ASSERT ends the test if a key is absent, so the reads below run only on keys that exist.
    ASSERT_TRUE(args->IsExists("TaskInfo.FileFilter"));
    ASSERT_TRUE(args->IsExists("TaskInfo.TimeStamp"));
    EXPECT_EQ(args->GetWString("TaskInfo.FileFilter"), L"");
    EXPECT_EQ(args->GetWString("TaskInfo.TimeStamp"), L"");
    EXPECT_EQ(args->GetInt64("TaskInfo.BytesToRestore"), 0);
}

TEST(RestoreTaskInfo, CreateWithStatCopiesRequestAndLeavesOriginal) {
    auto request = std::make_shared<TaskInfo>(L"/r", L"f", true, L"t", 0, 0, 0);
    auto withStat = TaskInfo::CreateWithStat(request, 3, 1, 4096);
    ExpectEqual(*withStat, TaskInfo(L"/r", L"f", true, L"t", 3, 1, 4096));
    // The counts go into a new record; the shared request keeps its zeros and can be used again.
    ExpectEqual(*request, TaskInfo(L"/r", L"f", true, L"t", 0, 0, 0));
    EXPECT_THROW(TaskInfo::CreateWithStat(nullptr, 1, 1, 1), exc::CRuntimeExc);
}

// The selection travels in keys of its own, written only when set; a bag without them
// (an older host) gives the request that FileFilter alone describes.
TEST(RestoreTaskInfo, SelectionKeysAreOptionalAndSurviveCreateWithStat) {
    filerestore::linuxflr::SWalkSelection selection;
    selection.fileFilters = {L"*.conf", L"etc/*"};
    selection.excludeFilters = {L"cache/"};
    selection.contentsOnly = true;
    auto task = std::make_shared<TaskInfo>(L"/d/", L"*.txt", false, L"t", 0, 0, 0, selection);
    auto args = zep::CZEPCommandArgs::Create();
    TaskInfo::ToZepArgs(TaskInfo::CreateWithStat(task, 1, 2, 3), args);
    // Seven base keys plus one for each of the three selection members set above. Going through
    // CreateWithStat first proves that it copies the selection along.
    EXPECT_EQ(args->Keys().size(), 10u);
    const auto back = TaskInfo::FromZepArgs(zep::CZEPCommandArgs::FromJson(args->ToJson()));
    EXPECT_EQ(back->Selection(), selection);
    EXPECT_EQ(back->FileFilter(), L"*.txt");
    EXPECT_EQ(back->BytesToRestore(), 3);
    // FileFilter and the selection's filters are one set of includes.
    const auto filter = back->WalkFilter();
    EXPECT_TRUE(filter.TakesFile("a.txt"));
    EXPECT_TRUE(filter.TakesFile("etc/x"));
    EXPECT_FALSE(filter.TakesFile("x.dat"));
    EXPECT_TRUE(filter.DropsFolder("a/cache"));

    auto old = zep::CZEPCommandArgs::Create();
    TaskInfo::ToZepArgs(std::make_shared<TaskInfo>(L"/d", L"", false, L"t", 0, 0, 0), old);
    EXPECT_EQ(old->Keys().size(), 7u);
    EXPECT_EQ(TaskInfo::FromZepArgs(old)->Selection(), filerestore::linuxflr::SWalkSelection{});
    EXPECT_TRUE(TaskInfo::FromZepArgs(old)->WalkFilter().Empty());
}

TEST(RestoreTaskInfo, MissingRequestKeyFailsAsTheBagDoes) {
    auto args = zep::CZEPCommandArgs::Create();
    args->SetWString("TaskInfo.RootObject", L"/home/u");
    // Unlike the counts, absent request keys get no default: three of the four are missing here
    // and the read throws.
    EXPECT_THROW(TaskInfo::FromZepArgs(args), exc::CRuntimeExc);
}

}  // namespace
