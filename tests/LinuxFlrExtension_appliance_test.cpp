// The protocol extension on the appliance side: the offer, a guest that answers (with
// what this side knows, with more, or with an old version), a plain guest that never
// answers, hard links, link metadata and keep-going, against the test guest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "ManagerTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"

using namespace filerestore::linuxflr;
using appliancetest::GuestCommand;
using appliancetest::LogLines;
using appliancetest::RunWithin;
using appliancetest::Session;
using appliancetest::TestGuest;

namespace {

using task_t = std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo>;

task_t Request(const std::wstring& root, bool overwrite = false) {
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", overwrite, L"TS", 0, 0, 0);
}

// A test guest that answers the first offer like an extended guest would.
TestGuest::Options Answering(int version, long features, std::function<void(const GuestCommand&, TestGuest&)> more = {}) {
    TestGuest::Options options;
    auto answered = std::make_shared<bool>(false);
    options.onCommand = [=](const GuestCommand& c, TestGuest& guest) {
        if (c.code == ECommand::TaskSettings && (c.number & EExtension::OfferFlag) != 0 && !*answered) {
            *answered = true;
            guest.SendExtensionAnswer(version, features);
        }
        if (more) more(c, guest);
    };
    return options;
}

class ExtensionApplianceTest : public ::testing::Test {
protected:
    void TearDown() override {
        try {
            RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
        } catch (const std::exception&) {
        }
    }
    void Start(SLinuxFlrRestoreOptions options) {
        CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true, options);
    }
    static SLinuxFlrRestoreOptions Offering(int answerWaitMs = 5000) {
        SLinuxFlrRestoreOptions options;
        options.offerExtension = true;
        options.collectItemReports = true;
        options.answerWaitMs = answerWaitMs;
        return options;
    }
    void Stop() { RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop"); }
    static std::shared_ptr<CLinuxFlrWorkerState> WaitState(
        const std::function<bool(const CLinuxFlrWorkerState&)>& done) {
        return appliancetest::WaitManagerState(done);
    }
    static bool Complete(const CLinuxFlrWorkerState& st) { return appliancetest::RestoreComplete(st); }
    std::vector<GuestCommand> WaitItems(std::size_t itemCommands) {
        EXPECT_TRUE(s.guest->WaitFor([&](const auto& commands) { return Items(commands).size() >= itemCommands; }));
        return Items(s.guest->Commands());
    }
    static std::vector<GuestCommand> Items(const std::vector<GuestCommand>& commands) {
        std::vector<GuestCommand> out;
        for (const auto& c : commands)
            if (c.code != ECommand::DataBlock) out.push_back(c);
        return out;
    }

    Session s;
};

}  // namespace

// Without the option the settings carry the overwrite bit alone and nothing waits.
TEST_F(ExtensionApplianceTest, NotOfferedByDefault) {
    LogLines log;
    appliancetest::WriteFile(s.Src("f"), 3);
    s.StartGuest();
    CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true);
    CLinuxFlrManager::Restore(Request(L"/t/f", true));
    const auto items = WaitItems(2);
    EXPECT_EQ(items[0].number, 1);
    EXPECT_EQ(items[1].code, ECommand::RestoreFile);
    EXPECT_TRUE(log.Matching("protocol extension").empty());
}

// A plain guest never answers: after the bounded wait the items go out in the plain
// protocol, one info line says so, and later requests do not wait again.
TEST_F(ExtensionApplianceTest, PlainGuestGetsThePlainProtocolAfterTheWait) {
    LogLines log;
    std::filesystem::create_directories(s.Src("d"));
    appliancetest::WriteFile(s.Src("d/f"), 3);
    ::link(s.Src("d/f").c_str(), s.Src("d/g").c_str());
    std::filesystem::create_symlink("f", s.Src("d/l"));
    s.StartGuest();
    Start(Offering(300));
    CLinuxFlrManager::Restore(Request(L"/t/d"));
    CLinuxFlrManager::Restore(Request(L"/t/d/f"));
    WaitState(Complete);
    const auto items = Items(s.guest->Commands());
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].code, ECommand::TaskSettings);
    EXPECT_EQ(items[0].number, EExtension::OfferFlag);
    EXPECT_EQ(items[2].code, ECommand::RestoreFile);  // d/f
    EXPECT_EQ(items[3].code, ECommand::RestoreFile);  // d/g: no hard link for a plain guest
    EXPECT_EQ(items[4].code, ECommand::RestoreSymlink);
    EXPECT_EQ(items[6].code, ECommand::TaskSettings);
    EXPECT_EQ(items[6].number, EExtension::OfferFlag);  // still offered, not waited for
    EXPECT_EQ(log.Matching("[LinuxFLR] The guest did not answer the protocol extension offer; the restore goes on "
                           "in the plain protocol")
                  .size(),
              1u);
    Stop();
}

// A guest that answers with the features this side knows: the choice goes out before
// the first item, hard links travel as links to the first path, symbolic links with
// their metadata, and the guest's item reports reach the host.
TEST_F(ExtensionApplianceTest, AnsweringGuestGetsLinksAndLinkMetadata) {
    LogLines log;
    std::filesystem::create_directories(s.Src("d/sub"));
    appliancetest::WriteFile(s.Src("d/a"), 5);
    ASSERT_EQ(::link(s.Src("d/a").c_str(), s.Src("d/b").c_str()), 0);
    ASSERT_EQ(::link(s.Src("d/a").c_str(), s.Src("d/sub/c").c_str()), 0);
    std::filesystem::create_symlink("a", s.Src("d/l"));
    s.StartGuest(Answering(1, EExtension::AllFeatures, [](const GuestCommand& c, TestGuest& guest) {
        if (c.code == ECommand::RestoreHardLink)
            guest.SendItemRestored(c.path, c.path, EItemKind::HardLink, EItemOutcome::New);
    }));
    Start(Offering());
    const auto queued = CLinuxFlrManager::Restore(Request(L"/t/d"));
    EXPECT_EQ(queued->BytesToRestore(), 15);  // the scan counts every path

    const auto state = WaitState(Complete);
    EXPECT_EQ(state->BytesToRestore(), 5);  // the data travels once
    EXPECT_EQ(state->FilesRestored(), 4);
    const auto items = Items(s.guest->Commands());
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[1].code, ECommand::ExtensionSelect);
    EXPECT_EQ(items[1].size, EExtension::Version);
    // Without keep-going the guest is not asked to go on past what it cannot make.
    EXPECT_EQ(items[1].number, EExtension::AllFeatures & ~EExtension::ItemFailure & ~EExtension::FileFailure &
                  ~EExtension::ExistingTarget & ~EExtension::Update & ~EExtension::BlockDelta);
    std::vector<std::pair<int, std::wstring>> got;
    for (const auto& c : items)
        if (c.code == ECommand::RestoreFile || c.code == ECommand::RestoreHardLink ||
            c.code == ECommand::RestoreSymlinkMeta)
            got.emplace_back(c.code, c.path + L"=" + c.second);
    const std::vector<std::pair<int, std::wstring>> expected = {
        {ECommand::RestoreFile, L"/t/d/a="},
        {ECommand::RestoreHardLink, L"/t/d/b=/t/d/a"},
        {ECommand::RestoreSymlinkMeta, L"/t/d/l=a"},
        {ECommand::RestoreHardLink, L"/t/d/sub/c=/t/d/a"},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.Matching("[LinuxFLR] Protocol extension agreed (version 1, features: symlink-meta, hard-link, "
                           "item-report, abandon, holes, special-files, link-xattrs, link-hard-links, cross-request-links)")
                  .size(),
              1u);
    Stop();
    const auto reports = CLinuxFlrManager::TakeItemReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].itemPath, L"/t/d/b");
    EXPECT_EQ(reports[0].kind, EItemKind::HardLink);
}

// Item reports cost an event per item: chosen only when the host keeps them.
TEST_F(ExtensionApplianceTest, ItemReportsOnlyWhenCollected) {
    appliancetest::WriteFile(s.Src("f"), 1);
    s.StartGuest(Answering(1, EExtension::AllFeatures));
    SLinuxFlrRestoreOptions options = Offering();
    options.collectItemReports = false;
    Start(options);
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    const auto items = WaitItems(3);
    ASSERT_EQ(items[1].code, ECommand::ExtensionSelect);
    EXPECT_EQ(items[1].number,
              EExtension::AllFeatures & ~EExtension::ItemReport & ~EExtension::ItemFailure & ~EExtension::FileFailure &
                  ~EExtension::ExistingTarget & ~EExtension::Update & ~EExtension::BlockDelta);
}

// What the answer holds decides what is used: bits this side does not know are left
// out, a later version is spoken to as version 1, a version below 1 gets nothing.
TEST_F(ExtensionApplianceTest, AnswerBeyondWhatThisSideKnows) {
    struct Case {
        int version;
        long features;
        long chosen;  // 0: no ExtensionSelect
    };
    const long unknown = 0x7FF0L << 32;  // bits no version defines yet
    for (const Case& c : {Case{2, unknown | EExtension::HardLink, EExtension::HardLink}, Case{0, 0xF, 0},
                          Case{1, unknown, 0}}) {
        SCOPED_TRACE(c.version);
        Session session;
        appliancetest::WriteFile(session.Src("f"), 1);
        LogLines log;
        session.StartGuest(Answering(c.version, c.features));
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, Offering());
        CLinuxFlrManager::Restore(Request(L"/t/f"));
        ASSERT_TRUE(session.guest->WaitFor([](const auto& commands) {
            for (const auto& cmd : commands)
                if (cmd.code == ECommand::RestoreFile) return true;
            return false;
        }));
        const auto items = Items(session.guest->Commands());
        if (c.chosen != 0) {
            ASSERT_EQ(items[1].code, ECommand::ExtensionSelect);
            EXPECT_EQ(items[1].size, 1);
            EXPECT_EQ(items[1].number, c.chosen);
        } else {
            EXPECT_EQ(items[1].code, ECommand::RestoreFile);
            EXPECT_EQ(log.Matching("; none of them is used, the restore goes on in the plain protocol").size(), 1u);
        }
        RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
    }
}

// Extension events the appliance did not make room for are unknown events: an answer
// without an offer, an item report for a feature not chosen, a second answer.
TEST_F(ExtensionApplianceTest, UnexpectedExtensionEventsFailTheMonitor) {
    struct Case {
        const char* name;
        bool offer;
        long features;
        std::function<void(TestGuest&)> send;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"answer without offer", false, 0, [](TestGuest& g) { g.SendExtensionAnswer(1, 0xF); },
         "(Appliance) Unexpected Linux FLR protocol event '64'"},
        {"report not chosen", true, EExtension::HardLink,
         [](TestGuest& g) { g.SendItemRestored(L"/a", L"/a", 1, 0); },
         "(Appliance) Unexpected Linux FLR protocol event '65'"},
        {"second answer", true, 0xF, [](TestGuest& g) { g.SendExtensionAnswer(1, 0xF); },
         "(Appliance) Unexpected Linux FLR protocol event '64': the protocol extension was answered before"},
        {"bad outcome", true, 0xF, [](TestGuest& g) { g.SendItemRestored(L"/a", L"/a", 1, 3); },
         "(Appliance) Invalid item outcome on the wire: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        appliancetest::WriteFile(session.Src("f"), 1);
        auto options = c.offer ? Answering(1, c.features) : TestGuest::Options{};
        auto answer = options.onCommand;
        options.onCommand = [&, answer](const GuestCommand& cmd, TestGuest& guest) {
            if (answer) answer(cmd, guest);
            if (cmd.code == ECommand::RestoreFile) c.send(guest);
        };
        session.StartGuest(std::move(options));
        SLinuxFlrRestoreOptions restoreOptions = Offering();
        restoreOptions.offerExtension = c.offer;
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, restoreOptions);
        CLinuxFlrManager::Restore(Request(L"/t/f"));
        const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return !st.Exception().empty(); });
        EXPECT_EQ(util::str_w2utf8(state->Exception()), c.text);
        RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
    }
}

// Keep-going: a file removed between the walk and its blocks is left out (a plain guest
// never hears of it); a file cut short before it is read goes out as it is then, one cut
// short while it is read is withdrawn on the guest and sent again; the restore completes
// with the vanished one listed and taken off the totals.
TEST_F(ExtensionApplianceTest, KeepGoingAbandonsVanishedFilesAndSendsShortenedOnesAgain) {
    LogLines log;
    std::filesystem::create_directories(s.Src("d"));
    const unsigned long big = 48ul * kDataBlockSize;
    appliancetest::WriteSparseFile(s.Src("d/a"), big);  // holds the pipeline while the guest acts
    // Far more than the pipeline and the stream hold at once.
    appliancetest::WriteSparseFile(s.Src("d/b"), 1024ul * kDataBlockSize);
    appliancetest::WriteFile(s.Src("d/c"), 7);
    appliancetest::WriteFile(s.Src("d/gone"), 9);
    appliancetest::WriteFile(s.Src("d/shrunk"), 9);
    // Without holes: the sparse files go as blocks, which is what holds the pipeline.
    s.StartGuest(Answering(1, EExtension::AllFeatures & ~EExtension::Holes, [this](const GuestCommand& c, TestGuest&) {
        // The dispatch task is at most a few dozen blocks ahead of the guest: the files
        // after a are not opened yet when a's command arrives, nor b read to its end
        // when b's arrives.
        if (c.code == ECommand::RestoreFile && c.path == L"/t/d/a") {
            std::filesystem::remove(s.Src("d/gone"));
            ASSERT_EQ(::truncate(s.Src("d/shrunk").c_str(), 3), 0);
        }
        if (c.code == ECommand::RestoreFile && c.path == L"/t/d/b" && c.number > 0) {
            ASSERT_EQ(::truncate(s.Src("d/b").c_str(), 0), 0);
        }
    }));
    SLinuxFlrRestoreOptions options = Offering();
    options.keepGoing = true;
    CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, false, options);
    CLinuxFlrManager::Restore(Request(L"/t/d"));
    const auto state = WaitState(Complete);
    EXPECT_EQ(state->Exception(), L"");
    EXPECT_EQ(state->FilesToRestore(), 4);
    // Complete only once the guest has said b's first copy is gone: a, b empty, c, shrunk.
    EXPECT_EQ(state->BytesToRestore(), long(big) + 7 + 3);
    EXPECT_EQ(state->BytesRestored(), state->BytesToRestore());
    const auto items = Items(s.guest->Commands());
    std::vector<std::pair<int, std::wstring>> got;
    for (const auto& c : items)
        if (c.code != ECommand::TaskSettings && c.code != ECommand::ExtensionSelect) got.emplace_back(c.code, c.path);
    const std::vector<std::pair<int, std::wstring>> expected = {
        {ECommand::RestoreFolder, L"/t/d"},  {ECommand::RestoreFile, L"/t/d/a"},      {ECommand::RestoreFile, L"/t/d/b"},
        {ECommand::AbandonFile, L"/t/d/b"},  {ECommand::RestoreFile, L"/t/d/b"},      {ECommand::RestoreFile, L"/t/d/c"},
        {ECommand::RestoreFile, L"/t/d/shrunk"}, {ECommand::RestoreFolderAcl, L"/t/d"},
    };
    EXPECT_EQ(got, expected);
    // "gone" is left out by the walk or by the dispatch task, whichever meets it first.
    const auto abandoned = CLinuxFlrManager::AbandonedItems();
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].itemPath, appliancetest::W(s.Src("d/gone")));
    // Named in plain words, whoever meets it first: the walk, or a read after it.
    EXPECT_TRUE(abandoned[0].reason == "vanished before it was read" ||
                abandoned[0].reason == "vanished while the source was walked")
        << abandoned[0].reason;
    EXPECT_EQ(log.Matching("[LinuxFLR] File '" + s.Src("d/shrunk") + "' changed since the walk").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] File '" + s.Src("d/b") + "' changed while it was read").size(), 1u);
    Stop();
}

// Without keep-going the first vanished file still ends the restore.
TEST_F(ExtensionApplianceTest, WithoutKeepGoingAVanishedFileEndsTheRestore) {
    std::filesystem::create_directories(s.Src("d"));
    appliancetest::WriteSparseFile(s.Src("d/a"), 48ul * kDataBlockSize);
    appliancetest::WriteFile(s.Src("d/gone"), 9);
    s.StartGuest(Answering(1, EExtension::AllFeatures & ~EExtension::Holes, [this](const GuestCommand& c, TestGuest&) {
        if (c.code == ECommand::RestoreFile && c.path == L"/t/d/a") std::filesystem::remove(s.Src("d/gone"));
    }));
    Start(Offering());
    CLinuxFlrManager::Restore(Request(L"/t/d"));
    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return !st.Exception().empty(); });
    EXPECT_NE(util::str_w2utf8(state->Exception()).find("(Appliance) "), std::string::npos);
    EXPECT_TRUE(CLinuxFlrManager::AbandonedItems().empty());
}

namespace {

// A file of 8 MiB: a hole of 3 MiB, 1.5 MiB of data, a hole of 2 MiB, 4 KiB of data and
// a trailing hole.
void WriteHoledFile(const std::string& path) {
    appliancetest::WriteSparseFile(path, 8ul * kDataBlockSize);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string data(3 * kDataBlockSize / 2, 'd');
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3L * kDataBlockSize), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::pwrite(fd, data.data(), 4096, 13L * kDataBlockSize / 2), 4096);
    ::close(fd);
}

}  // namespace

// With holes chosen, the holes of a source file go out as DataHole commands and only its
// data as blocks, in both forms of the file loop; a block after a hole is still served
// again when the guest asks for it. Without the feature every byte goes as blocks.
TEST_F(ExtensionApplianceTest, HolesGoOutWithoutTheirZeros) {
    struct Case {
        const char* name;
        long features;
        bool keepGoing;
    };
    const long mib = kDataBlockSize;
    for (const Case& c : {Case{"holes", EExtension::AllFeatures, false},
                          Case{"holes, keep going", EExtension::AllFeatures, true},
                          Case{"no holes", EExtension::AllFeatures & ~EExtension::Holes, false}}) {
        SCOPED_TRACE(c.name);
        Session session;
        WriteHoledFile(session.Src("f"));
        // Like a real guest, it counts the block at 4 MiB only once it has come again.
        auto guestOptions = Answering(1, c.features, [](const GuestCommand& cmd, TestGuest& guest) {
            if (cmd.code == ECommand::DataBlock && cmd.offset == 4 * mib)
                guest.SendBlockRetry(L"/t/f", L"/t/f", 4 * mib, cmd.size, 1);
            else if (cmd.code == ECommand::DataBlock)
                guest.SendStat(0, 0, cmd.size);
            else if (cmd.code == ECommand::DataHole)
                guest.SendStat(0, 0, cmd.number);
            else if (cmd.code == ECommand::DataBlockRetry)
                guest.SendStat(0, 1, cmd.size);
        });
        guestOptions.sendStats = false;
        session.StartGuest(guestOptions);
        SLinuxFlrRestoreOptions options = Offering();
        options.keepGoing = c.keepGoing;
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, options);
        CLinuxFlrManager::Restore(Request(L"/t/f"));
        const auto state = WaitState(Complete);
        EXPECT_EQ(state->BytesRestored(), 8 * mib);
        std::vector<std::string> expected;
        if ((c.features & EExtension::Holes) != 0) {
            expected = {"hole 0+" + std::to_string(3 * mib),
                        "block " + std::to_string(3 * mib) + "+" + std::to_string(mib),
                        "block " + std::to_string(4 * mib) + "+" + std::to_string(mib / 2),
                        "hole " + std::to_string(9 * mib / 2) + "+" + std::to_string(2 * mib),
                        "block " + std::to_string(13 * mib / 2) + "+4096",
                        "hole " + std::to_string(13 * mib / 2 + 4096) + "+" + std::to_string(3 * mib / 2 - 4096),
                        "retry " + std::to_string(4 * mib) + "+" + std::to_string(mib / 2)};
        } else {
            for (long m = 0; m < 8; ++m) expected.push_back("block " + std::to_string(m * mib) + "+" + std::to_string(mib));
            expected.push_back("retry " + std::to_string(4 * mib) + "+" + std::to_string(mib));
        }
        const auto pieces = [](const std::vector<GuestCommand>& commands) {
            std::vector<std::string> out;
            for (const auto& cmd : commands) {
                if (cmd.code == ECommand::DataHole)
                    out.push_back("hole " + std::to_string(cmd.offset) + "+" + std::to_string(cmd.number));
                if (cmd.code == ECommand::DataBlock || cmd.code == ECommand::DataBlockRetry)
                    out.push_back(std::string(cmd.code == ECommand::DataBlock ? "block " : "retry ") +
                                  std::to_string(cmd.offset) + "+" + std::to_string(cmd.size));
            }
            return out;
        };
        EXPECT_TRUE(session.guest->WaitFor([&](const auto& commands) { return pieces(commands).size() >= expected.size(); }));
        // The retry goes out whenever the request reaches the dispatch task.
        auto got = pieces(session.guest->Commands());
        const auto retry = std::find_if(got.begin(), got.end(), [](const std::string& p) { return p.rfind("retry", 0) == 0; });
        ASSERT_NE(retry, got.end());
        std::rotate(retry, retry + 1, got.end());
        EXPECT_EQ(got, expected);
        Stop();
    }
}
