/*
 * Drives the manager through its static calls: Start, Restore requests, State and Stop, against a
 * test guest that records what reaches it. The running operation belongs to the class and not to
 * an object, so a test that left one behind would make the next Start fail. Requests use mapped
 * paths such as /t/file, while s.Src gives the real place of the same item. Waits on other threads
 * run under a time limit, so that a hang shows as a failure.
 */
#include "linuxflr/LinuxFlrManager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ApplianceTestGuest.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;
using appliancetest::LogLines;
using appliancetest::RunWithin;
using appliancetest::Session;

namespace {

using task_t = std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo>;

task_t Request(const std::wstring& root) {
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", true, L"ts", 0, 0, 0);
}

// Turns a refusal into text that can be compared. Without an exception it returns a text that
// matches no expected message, and exceptions of other types pass through and fail the test.
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const exc::CRuntimeExc& e) {
        return e.what();
    }
    return "(no exception)";
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override { s.StartGuest(); }
    // Cleans up after a test that ended early. Where the test has already stopped the manager,
    // Stop throws "Worker isn't started", which is expected and dropped here.
    void TearDown() override {
        try {
            RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
        } catch (const std::exception&) {
        }
    }
    // The appliance belongs to s, which outlives the operation because TearDown stops it before
    // the fixture's members are destroyed.
    void Start() { CLinuxFlrManager::Start(s.Mapping(), *s.appliance, true, true); }

    Session s;
};

}  // namespace

TEST_F(ManagerTest, StateMachineAndItsMessages) {
    // Before a Start the calls share one cause, and the first part of the message tells which call
    // was refused.
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::State(); }), "Failed to get worker state: Worker isn't started");
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Restore(Request(L"/t")); }),
              "Failed to start restore task: Worker isn't started");
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Stop(); }), "Failed to stop worker: Worker isn't started");
    // The Start that follows succeeds, which shows that a refused one does not leave the manager
    // half started.
    EXPECT_EQ(MessageOf([&] { CLinuxFlrManager::Start(nullptr, *s.appliance, false, false); }),
              "Incorrect parameter <pathMapping: {null}>");

    Start();
    EXPECT_EQ(MessageOf([&] { Start(); }),
              "Failed to start linux file level restore worker: Worker is already started");
    EXPECT_EQ(CLinuxFlrManager::State()->FilesToRestore(), 0);  // the running operation is untouched
    RunWithin(30, [] { CLinuxFlrManager::Stop(); });
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Stop(); }), "Failed to stop worker: Worker isn't started");

    // A new operation, on a new connection, starts from zero.
    Session other;
    other.StartGuest();
    CLinuxFlrManager::Start(other.Mapping(), *other.appliance, false, false);
    EXPECT_EQ(CLinuxFlrManager::State()->BytesToRestore(), 0);
    // The second session is local to this test and is gone before TearDown runs, so its operation
    // has to end here.
    RunWithin(30, [] { CLinuxFlrManager::Stop(); });
    EXPECT_TRUE(other.guest->ExitReceived());
}

// What a request counts, by the kind of its source; special files count for nothing.
TEST_F(ManagerTest, ScanCountsBySourceKind) {
    appliancetest::WriteFile(s.Src("file"), 10);
    std::filesystem::create_symlink("/etc/passwd", s.Src("link"));
    std::filesystem::create_directory(s.Src("special"));
    ASSERT_EQ(mkfifo(s.Src("special/fifo").c_str(), 0600), 0);
    appliancetest::MakeSocket(s.Src("special/sock"));
    // Three folders (tree, sub, empty) and three files (a, b and the link l) with 3 + 4 + 0 = 7
    // bytes; this is the last row of the table below.
    std::filesystem::create_directories(s.Src("tree/sub/empty"));
    appliancetest::WriteFile(s.Src("tree/a"), 3);
    appliancetest::WriteFile(s.Src("tree/sub/b"), 4);
    std::filesystem::create_symlink("a", s.Src("tree/sub/l"));

    const struct {
        const wchar_t* root;
        long files, directories, bytes;
    } cases[] = {
        {L"/t/file", 1, 0, 10},
        {L"/t/link", 1, 0, 0},     // the link itself, whatever it points to
        {L"/t/special", 0, 1, 0},  // the folder itself (the walk yields it) and nothing else
        {L"/t/tree", 3, 3, 7},
    };
    // Created before Start, so that the lines written while scanning are captured.
    LogLines log;
    Start();
    long files = 0, directories = 0, bytes = 0;
    for (const auto& c : cases) {
        const auto host = Request(c.root);
        const auto queued = CLinuxFlrManager::Restore(host);
        // Restore returns a task of its own with the counts filled in, and the caller's request
        // keeps its zeros.
        EXPECT_NE(queued, host);
        EXPECT_EQ(host->FilesToRestore(), 0);
        EXPECT_EQ(queued->RootObject(), c.root);
        EXPECT_TRUE(queued->OverwriteExistingFiles());
        EXPECT_EQ(queued->TimeStamp(), L"ts");
        EXPECT_EQ(queued->FilesToRestore(), c.files) << util::str_w2utf8(c.root);
        EXPECT_EQ(queued->DirectoriesToRestore(), c.directories) << util::str_w2utf8(c.root);
        EXPECT_EQ(queued->BytesToRestore(), c.bytes) << util::str_w2utf8(c.root);
        files += c.files;
        directories += c.directories;
        bytes += c.bytes;
    }
    // The totals add up over the four requests: 1+1+0+3 = 5 files, 0+0+1+3 = 4 directories and
    // 10+0+0+7 = 17 bytes.
    const auto state = CLinuxFlrManager::State();
    EXPECT_EQ(state->FilesToRestore(), files);
    EXPECT_EQ(state->DirectoriesToRestore(), directories);
    EXPECT_EQ(state->BytesToRestore(), bytes);
    // The log names the real source path, not the mapped /t/file of the request.
    EXPECT_EQ(log.Matching("[LinuxFLR] Preparing restore operation. Scanning source path '" + s.Src("file") + "'").size(),
              1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Stat: 1 files, 0 directories, 10 bytes to restore").size(), 1u);
    RunWithin(30, [] { CLinuxFlrManager::Stop(); });  // before the log capture goes
}

// A missing source queues nothing and leaves the totals alone.
TEST_F(ManagerTest, MissingSourceIsRefused) {
    Start();
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Restore(Request(L"/t/missing")); }),
              "Source item '" + s.Src("missing") + "' does not exists");
    // State still answers, so the refusal did not end the operation.
    const auto state = CLinuxFlrManager::State();
    EXPECT_EQ(state->FilesToRestore(), 0);
    EXPECT_EQ(state->DirectoriesToRestore(), 0);
    RunWithin(30, [] { CLinuxFlrManager::Stop(); });
    // Only the opening byte and Exit went out: the guest saw no command.
    EXPECT_TRUE(s.guest->Commands().empty());
    EXPECT_TRUE(s.guest->ExitReceived());
}

// Needs no started worker, as the scan is given its mapping directly. The first call lacks files
// and directories and names files; the second lacks directories and bytes and names directories.
// This fixes the order of the checks.
TEST(LinuxFlrManagerScan, NullCountersAreRefusedInOrder) {
    const auto mapping = appliancetest::MakeMapping();
    long n = 0;
    EXPECT_EQ(MessageOf([&] { CLinuxFlrManager::ScanSourceFolder(Request(L"/"), mapping, nullptr, nullptr, &n); }),
              "CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <filesToRestore: {null}>");
    EXPECT_EQ(MessageOf([&] { CLinuxFlrManager::ScanSourceFolder(Request(L"/"), mapping, &n, nullptr, nullptr); }),
              "CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <directoriesToRestore: {null}>");
    EXPECT_EQ(MessageOf([&] { CLinuxFlrManager::ScanSourceFolder(Request(L"/"), mapping, &n, &n, nullptr); }),
              "CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <bytesToRestore: {null}>");
}

// Stop does not hold the manager's lock while it waits for the guest: State answers
// meanwhile, a request or a second Stop is refused, and the operation is gone afterwards.
TEST(ManagerStop, StateAnswersWhileStopWaits) {
    Session s;
    appliancetest::WriteFile(s.Src("f"), 1000);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The guest blocks in its exit handler until release is set, which keeps Stop waiting for as
    // long as the test needs. The shared future is copied into the handler.
    s.StartGuest({.onExit = [released](appliancetest::TestGuest&) { released.wait(); }});
    CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true);
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    std::thread stopper([] { CLinuxFlrManager::Stop(); });
    // Frees the guest and joins the thread when a check throws before the end; destroying a thread
    // that is still joinable would terminate the program. On the normal path release is already
    // set, so the second set_value throws and is caught. Declared last, it is destroyed first,
    // while both references are still valid.
    struct SJoin {
        std::promise<void>& release;
        std::thread& stopper;
        ~SJoin() {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
            if (stopper.joinable()) stopper.join();
        }
    } join{release, stopper};

    // Once the guest has seen Exit, Stop is known to be in its wait. Asking State earlier could
    // pass without testing anything.
    RunWithin(20, [&] {
        while (!s.guest->ExitReceived()) synch::IThread::Sleep(2);
    }, "waiting for Exit");
    // The guest is not released until later, so a State that needed a lock held by Stop would hang
    // here; the limit reports that. The count of 1 shows the operation still exists.
    RunWithin(10, [] {
        const auto state = CLinuxFlrManager::State();
        EXPECT_EQ(state->FilesToRestore(), 1);
    }, "State while Stop waits");
    // "Is stopping" differs from "isn't started": the operation is still there but takes no more
    // work.
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Restore(Request(L"/t/f")); }),
              "Failed to start restore task: Worker is stopping");
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::Stop(); }), "Failed to stop worker: Worker is stopping");
    release.set_value();
    RunWithin(30, [&] { stopper.join(); }, "Stop");
    // After the join the manager is back where it was before Start.
    EXPECT_EQ(MessageOf([] { CLinuxFlrManager::State(); }), "Failed to get worker state: Worker isn't started");
}
