// Update on the appliance side against the test guest: probes go out ahead of their
// files' data, a file answered up to date is neither sent nor counted restored, and
// answers no honest guest sends end the restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ApplianceTestGuest.h"
#include "ManagerTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrMd5.h"

using namespace filerestore::linuxflr;
using appliancetest::GuestCommand;
using appliancetest::RunWithin;
using appliancetest::Session;
using appliancetest::TestGuest;

namespace {

using task_t = std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo>;
using guest_fn = std::function<void(const GuestCommand&, TestGuest&)>;

task_t Request(const std::wstring& root) {
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", false, L"TS", 0, 0, 0);
}

// A guest that answers the offer with every feature this side knows, then `more`.
TestGuest::Options Answering(guest_fn more, long features = EExtension::AllFeatures) {
    TestGuest::Options options;
    auto answered = std::make_shared<bool>(false);
    options.onCommand = [=](const GuestCommand& c, TestGuest& guest) {
        if (c.code == ECommand::TaskSettings && (c.number & EExtension::OfferFlag) != 0 && !*answered) {
            *answered = true;
            guest.SendExtensionAnswer(EExtension::Version, features);
        }
        if (more) more(c, guest);
    };
    return options;
}

class UpdateApplianceTest : public ::testing::Test {
protected:
    void TearDown() override {
        try {
            Stop();
        } catch (const std::exception&) {
        }
    }
    static SLinuxFlrRestoreOptions Updating() {
        SLinuxFlrRestoreOptions options;
        options.offerExtension = true;
        options.collectItemReports = true;
        options.update = true;
        return options;
    }
    void Start(const SLinuxFlrRestoreOptions& options) {
        CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true, options);
    }
    void Stop() { RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop"); }
    static std::shared_ptr<CLinuxFlrWorkerState> WaitState(
        const std::function<bool(const CLinuxFlrWorkerState&)>& done) {
        return appliancetest::WaitManagerState(done);
    }
    static bool Complete(const CLinuxFlrWorkerState& st) { return appliancetest::RestoreComplete(st); }
    static bool Failed(const CLinuxFlrWorkerState& st) { return !st.Exception().empty(); }
    static std::vector<GuestCommand> Items(const std::vector<GuestCommand>& commands) {
        std::vector<GuestCommand> out;
        for (const auto& c : commands)
            if (c.code != ECommand::DataBlock) out.push_back(c);
        return out;
    }
    static struct stat Lstat(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st;
    }

    Session s;
};

}  // namespace

// Every file is probed with what the walk saw of it before its command; a file answered
// up to date is not sent and counts as up to date, never as restored; a link the guest
// leaves alone counts the same, and the rest is sent as without the feature.
TEST_F(UpdateApplianceTest, FilesAnsweredUpToDateAreNotSent) {
    std::filesystem::create_directories(s.Src("d/sub"));
    appliancetest::WriteFile(s.Src("d/same"), 3 * 1024 * 1024 + 5);
    appliancetest::WriteFile(s.Src("d/sub/changed"), 7000);
    appliancetest::WriteFile(s.Src("d/empty"), 0);
    std::filesystem::create_symlink("same", s.Src("d/l"));
    auto options = Answering([](const GuestCommand& c, TestGuest& guest) {
        if (c.code == ECommand::ProbeFile)
            guest.SendProbeAnswer(c.path, c.path == L"/t/d/sub/changed" ? EProbeAnswer::Send : EProbeAnswer::UpToDate);
        if (c.code == ECommand::RestoreSymlinkMeta) guest.SendItemUpToDate(c.path, EItemKind::Symlink);
    });
    options.noStat = [](const GuestCommand& c) { return c.code == ECommand::RestoreSymlinkMeta; };
    s.StartGuest(options);
    Start(Updating());
    CLinuxFlrManager::Restore(Request(L"/t/d"));
    const auto state = WaitState(Complete);
    EXPECT_TRUE(state->Exception().empty()) << util::str_w2utf8(state->Exception());
    EXPECT_EQ(state->FilesUpToDate(), 3);  // same, empty and the link
    EXPECT_EQ(state->BytesUpToDate(), 3 * 1024 * 1024 + 5);
    EXPECT_EQ(state->FilesToRestore(), 1);
    EXPECT_EQ(state->FilesRestored(), 1);
    EXPECT_EQ(state->BytesToRestore(), 7000);
    EXPECT_EQ(state->BytesRestored(), 7000);
    EXPECT_EQ(state->BytesMatched(), 0);

    const auto commands = s.guest->Commands();
    std::set<std::wstring> probed;
    std::vector<std::wstring> sent;
    for (const auto& c : commands) {
        if (c.code == ECommand::ExtensionSelect) {
            EXPECT_NE(c.number & EExtension::Update, 0);
            EXPECT_EQ(c.number & EExtension::BlockDelta, 0);  // not asked for
        }
        if (c.code == ECommand::ProbeFile) probed.insert(c.path);
        if (c.code == ECommand::RestoreFile) {
            EXPECT_EQ(probed.count(c.path), 1u) << "sent before its probe";
            sent.push_back(c.path);
        }
        if (c.code == ECommand::DataBlock) {
            EXPECT_LT(c.size, 1024 * 1024) << "a block of the up-to-date file";
        }
    }
    EXPECT_EQ(probed, (std::set<std::wstring>{L"/t/d/same", L"/t/d/sub/changed", L"/t/d/empty"}));
    EXPECT_EQ(sent, std::vector<std::wstring>{L"/t/d/sub/changed"});

    const struct stat st = Lstat(s.Src("d/same"));
    for (const auto& c : commands) {
        if (c.code != ECommand::ProbeFile || c.path != L"/t/d/same") continue;
        EXPECT_EQ(c.probe.size, st.st_size);
        EXPECT_EQ(c.probe.mtimeSeconds, st.st_mtim.tv_sec);
        EXPECT_EQ(c.probe.mtimeNanoseconds, st.st_mtim.tv_nsec);
        EXPECT_EQ(c.probe.mode, static_cast<int>(st.st_mode));
        EXPECT_EQ(c.probe.uid, static_cast<int>(st.st_uid));
        EXPECT_EQ(c.probe.gid, static_cast<int>(st.st_gid));
        EXPECT_EQ(c.probe.flags, 0);
    }
    Stop();
    int upToDate = 0;
    for (const auto& r : CLinuxFlrManager::TakeItemReports()) {
        if (r.outcome != EItemOutcome::UpToDate) continue;
        ++upToDate;
        EXPECT_TRUE(r.itemPath == L"/t/d/same" || r.itemPath == L"/t/d/empty" || r.itemPath == L"/t/d/l")
            << util::str_w2utf8(r.itemPath);
    }
    EXPECT_EQ(upToDate, 3);
}

// The probes go out ahead of the data: a guest that answers none of them until it has
// seen all of them still gets them all, and the other commands keep their order.
TEST_F(UpdateApplianceTest, ProbesGoAheadOfTheData) {
    constexpr int kFiles = 300;
    std::filesystem::create_directories(s.Src("d"));
    for (int i = 0; i < kFiles; ++i) {
        std::filesystem::create_directories(s.Src("d/f" + std::to_string(i / 10)));
        appliancetest::WriteFile(s.Src("d/f" + std::to_string(i / 10) + "/" + std::to_string(i)), 10);
    }
    auto held = std::make_shared<std::vector<std::wstring>>();
    s.StartGuest(Answering([held](const GuestCommand& c, TestGuest& guest) {
        if (c.code != ECommand::ProbeFile) return;
        held->push_back(c.path);
        if (static_cast<int>(held->size()) < kFiles) return;
        for (std::size_t i = 0; i < held->size(); ++i)
            guest.SendProbeAnswer((*held)[i], i % 2 == 0 ? EProbeAnswer::UpToDate : EProbeAnswer::Send);
    }));
    Start(Updating());
    CLinuxFlrManager::Restore(Request(L"/t/d"));
    const auto state = WaitState(Complete);
    EXPECT_EQ(state->FilesUpToDate(), kFiles / 2);
    EXPECT_EQ(state->FilesRestored(), kFiles / 2);
    const auto items = Items(s.guest->Commands());
    int probes = 0;
    std::vector<std::wstring> folders;
    for (const auto& c : items) {
        if (c.code == ECommand::ProbeFile) ++probes;
        if (c.code == ECommand::RestoreFile) {
            EXPECT_EQ(probes, kFiles) << "a file went out before the last probe";
        }
        if (c.code == ECommand::RestoreFolder) folders.push_back(c.path);
    }
    EXPECT_EQ(probes, kFiles);
    // Each folder before the files in it, as the walk sent them.
    EXPECT_EQ(folders.size(), 31u);
    Stop();
}

// Answers no honest guest sends end the restore with the refusal, and nothing hangs.
TEST_F(UpdateApplianceTest, DishonestAnswersEndTheRestore) {
    struct Case {
        const char* name;
        guest_fn guest;
        const char* refusal;
    };
    const Case cases[] = {
        {"answer for no probe",
         [](const GuestCommand& c, TestGuest& g) {
             // Once the only file's probe has been answered and the file sent.
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path, EProbeAnswer::Send);
             if (c.code == ECommand::RestoreFile) g.SendProbeAnswer(c.path, EProbeAnswer::Send);
         },
         "a probe that was not sent"},
        {"another path",
         [](const GuestCommand& c, TestGuest& g) {
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path + L"x", EProbeAnswer::Send);
         },
         "where '/t/d/a' was due"},
        {"unknown answer",
         [](const GuestCommand& c, TestGuest& g) {
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path, 3);
         },
         "Invalid probe answer on the wire: 3"},
        {"block digests not asked for",
         [](const GuestCommand& c, TestGuest& g) {
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path, EProbeAnswer::SendChangedBlocks, 1);
         },
         "that were not asked for"},
        {"a folder up to date",
         [](const GuestCommand& c, TestGuest& g) {
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path, EProbeAnswer::Send);
             if (c.code == ECommand::RestoreFolder) g.SendItemUpToDate(c.path, EItemKind::Folder);
         },
         "Invalid item kind on the wire: 0"},
        {"more items up to date than sent",
         [](const GuestCommand& c, TestGuest& g) {
             if (c.code == ECommand::ProbeFile) g.SendProbeAnswer(c.path, EProbeAnswer::UpToDate);
             if (c.code == ECommand::RestoreSymlinkMeta)
                 for (int i = 0; i < 3; ++i) g.SendItemUpToDate(c.path, EItemKind::Symlink);
         },
         "up to date beyond those announced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        std::filesystem::create_directories(session.Src("d"));
        appliancetest::WriteFile(session.Src("d/a"), 100);
        std::filesystem::create_symlink("a", session.Src("d/l"));
        session.StartGuest(Answering(c.guest));
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, Updating());
        CLinuxFlrManager::Restore(Request(L"/t/d"));
        const auto state = WaitState(Failed);
        EXPECT_NE(util::str_w2utf8(state->Exception()).find(c.refusal), std::string::npos)
            << util::str_w2utf8(state->Exception());
        Stop();
    }
}

// A guest that never answers cannot hold the dispatch: Stop ends it, and a guest that
// goes away while a file waits for its answer ends the restore.
TEST_F(UpdateApplianceTest, WaitsForAnswersEnd) {
    for (const bool guestLeaves : {false, true}) {
        SCOPED_TRACE(guestLeaves ? "guest leaves" : "stop");
        Session session;
        std::filesystem::create_directories(session.Src("d"));
        appliancetest::WriteFile(session.Src("d/a"), 100);
        auto probed = std::make_shared<std::atomic<bool>>(false);
        session.StartGuest(Answering([probed, guestLeaves](const GuestCommand& c, TestGuest& g) {
            if (c.code != ECommand::ProbeFile) return;
            *probed = true;
            if (guestLeaves) g.Close();
        }));
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, Updating());
        CLinuxFlrManager::Restore(Request(L"/t/d"));
        RunWithin(20, [&] {
            while (!*probed) synch::IThread::Sleep(2);
        }, "waiting for the probe");
        if (guestLeaves) {
            // The file no answer will come for is sent, into a connection that is gone.
            const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return st.GuestEnded() && st.Idle(); });
            EXPECT_EQ(state->FilesRestored(), 0);
        }
        Stop();
    }
}

// Without the host's option nothing is probed, even when the guest knows update.
TEST_F(UpdateApplianceTest, NotChosenWithoutTheOption) {
    appliancetest::WriteFile(s.Src("f"), 10);
    s.StartGuest(Answering({}));
    SLinuxFlrRestoreOptions options = Updating();
    options.update = false;
    options.delta = true;
    Start(options);
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    WaitState(Complete);
    for (const auto& c : s.guest->Commands()) {
        EXPECT_NE(c.code, ECommand::ProbeFile);
        if (c.code == ECommand::ExtensionSelect) {
            EXPECT_EQ(c.number & (EExtension::Update | EExtension::BlockDelta), 0);
        }
    }
    Stop();
}

namespace {

using digest_t = std::array<unsigned char, 16>;
const long kMiB = 1024 * 1024;

// The MD5 of the bytes [from, to) of a file written by appliancetest::WriteFile.
digest_t PatternDigest(long from, long to) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(to - from));
    for (long i = from; i < to; ++i) bytes[static_cast<std::size_t>(i - from)] = appliancetest::PatternByte(i);
    digest_t digest{};
    CLinuxFlrMd5::Digest(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// The file's data as the guest got it: (code, offset, length) of each block and range,
// adjacent kept ranges as one (the writer joins those it has at hand, not those that
// come while it waits).
using piece_t = std::tuple<int, long, long>;
std::vector<piece_t> DataOf(const std::vector<GuestCommand>& commands) {
    std::vector<piece_t> out;
    for (const auto& c : commands) {
        if (c.code == ECommand::DataBlock) out.emplace_back(c.code, c.offset, c.size);
        if (c.code == ECommand::DataHole) out.emplace_back(c.code, c.offset, c.number);
        if (c.code != ECommand::DataSame) continue;
        if (!out.empty() && std::get<0>(out.back()) == ECommand::DataSame &&
            std::get<1>(out.back()) + std::get<2>(out.back()) == c.offset)
            std::get<2>(out.back()) += c.number;
        else
            out.emplace_back(c.code, c.offset, c.number);
    }
    return out;
}

SLinuxFlrRestoreOptions Delta() {
    SLinuxFlrRestoreOptions options;
    options.offerExtension = true;
    options.update = true;
    options.delta = true;
    options.deltaMinBytes = kMiB;
    return options;
}

}  // namespace

// A changed file answered with the digests of the guest's copy: the blocks whose digest
// matches go as DataSame, runs of them as one range; a block the guest could not read,
// one that differs, or one the digests do not cover exactly is sent. Digests that come
// only after the file's command are waited for.
TEST_F(UpdateApplianceTest, BlockDeltaSendsOnlyTheChangedBlocks) {
    const long size = 5 * kMiB + 100;
    struct Case {
        const char* name;
        long digested;
        std::vector<digest_t> digests;
        std::vector<piece_t> expected;
        long matched;
    };
    const digest_t other{1, 2, 3};
    const Case cases[] = {
        {"all of it digested",
         size,
         {PatternDigest(0, kMiB), PatternDigest(kMiB, 2 * kMiB), other, digest_t{}, PatternDigest(4 * kMiB, 5 * kMiB),
          PatternDigest(5 * kMiB, size)},
         {{ECommand::DataSame, 0, 2 * kMiB},
          {ECommand::DataBlock, 2 * kMiB, kMiB},
          {ECommand::DataBlock, 3 * kMiB, kMiB},
          {ECommand::DataSame, 4 * kMiB, kMiB + 100}},
         3 * kMiB + 100},
        {"a shorter copy",
         3 * kMiB + kMiB / 2,
         {PatternDigest(0, kMiB), PatternDigest(kMiB, 2 * kMiB), PatternDigest(2 * kMiB, 3 * kMiB),
          PatternDigest(3 * kMiB, 4 * kMiB)},
         {{ECommand::DataSame, 0, 3 * kMiB},
          {ECommand::DataBlock, 3 * kMiB, kMiB},
          {ECommand::DataBlock, 4 * kMiB, kMiB},
          {ECommand::DataBlock, 5 * kMiB, 100}},
         3 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        std::filesystem::create_directories(session.Src("d"));
        appliancetest::WriteFile(session.Src("d/big"), static_cast<unsigned long>(size));
        appliancetest::WriteFile(session.Src("d/small"), 1000);
        session.StartGuest(Answering([&c](const GuestCommand& g, TestGuest& guest) {
            const std::size_t half = c.digests.size() / 2;
            if (g.code == ECommand::ProbeFile && g.path == L"/t/d/big") {
                EXPECT_EQ(g.probe.flags, EProbeFlag::BlockDigests);
                guest.SendProbeAnswer(g.path, EProbeAnswer::SendChangedBlocks, c.digested);
                guest.SendBlockDigests(g.path, 0, {c.digests.begin(), c.digests.begin() + static_cast<long>(half)});
            } else if (g.code == ECommand::ProbeFile) {
                EXPECT_EQ(g.probe.flags, 0);  // below the threshold
                guest.SendProbeAnswer(g.path, EProbeAnswer::Send);
            }
            if (g.code == ECommand::RestoreFile && g.path == L"/t/d/big")
                guest.SendBlockDigests(g.path, static_cast<long>(half), {c.digests.begin() + static_cast<long>(half),
                                                                         c.digests.end()});
        }));
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, Delta());
        CLinuxFlrManager::Restore(Request(L"/t/d/big"));
        const auto state = WaitState(Complete);
        EXPECT_TRUE(state->Exception().empty()) << util::str_w2utf8(state->Exception());
        EXPECT_EQ(state->BytesRestored(), size);
        EXPECT_EQ(state->BytesMatched(), c.matched);
        EXPECT_EQ(DataOf(session.guest->Commands()), c.expected);
        CLinuxFlrManager::Restore(Request(L"/t/d/small"));
        WaitState([](const CLinuxFlrWorkerState& st) { return Complete(st) && st.FilesRestored() == 2; });
        Stop();
    }
}

// Digests no honest guest sends end the restore; a count out of bounds is refused
// before anything is allocated for it.
TEST_F(UpdateApplianceTest, DishonestDigestsEndTheRestore) {
    struct Case {
        const char* name;
        long digested;
        std::wstring path;
        long first;
        int count;
        const char* refusal;
    };
    const Case cases[] = {
        {"out of order", 2 * kMiB, L"/t/f", 1, 1, "Block digests out of order: block 1 where 0 was due"},
        {"none", 2 * kMiB, L"/t/f", 0, 0, "Invalid block digest count on the wire: 0"},
        {"too many for one event", 2 * kMiB, L"/t/f", 0, 2000, "Invalid block digest count on the wire: 2000"},
        {"past the digested bytes", 2 * kMiB, L"/t/f", 0, 3, "past the digested bytes: 3 of 2 blocks"},
        {"another file", 2 * kMiB, L"/t/g", 0, 1, "which was not answered with them"},
        {"more digested than probed", 2 * kMiB + 1, L"/t/f", 0, 1, "Invalid digested size on the wire"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        appliancetest::WriteFile(session.Src("f"), 2 * kMiB);
        session.StartGuest(Answering([&c](const GuestCommand& g, TestGuest& guest) {
            if (g.code != ECommand::ProbeFile) return;
            guest.SendProbeAnswer(g.path, EProbeAnswer::SendChangedBlocks, c.digested);
            const bool sane = c.count >= 1 && c.count <= MaxDigestsPerEvent;
            guest.SendBlockDigests(c.path, c.first, std::vector<digest_t>(sane ? c.count : 0), c.count);
        }));
        CLinuxFlrManager::Start(session.Mapping(), *session.appliance, false, true, Delta());
        CLinuxFlrManager::Restore(Request(L"/t/f"));
        const auto state = WaitState(Failed);
        EXPECT_NE(util::str_w2utf8(state->Exception()).find(c.refusal), std::string::npos)
            << util::str_w2utf8(state->Exception());
        Stop();
    }
}

// With --checksum the probe carries the MD5 of the whole file.
TEST_F(UpdateApplianceTest, ChecksumProbesCarryTheContentsDigest) {
    const long size = 2 * kMiB + 7;
    appliancetest::WriteFile(s.Src("f"), static_cast<unsigned long>(size));
    s.StartGuest(Answering([](const GuestCommand& g, TestGuest& guest) {
        if (g.code == ECommand::ProbeFile) guest.SendProbeAnswer(g.path, EProbeAnswer::UpToDate);
    }));
    SLinuxFlrRestoreOptions options = Updating();
    options.checksum = true;
    Start(options);
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    const auto state = WaitState(Complete);
    EXPECT_EQ(state->FilesUpToDate(), 1);
    bool probed = false;
    for (const auto& c : s.guest->Commands()) {
        if (c.code != ECommand::ProbeFile) continue;
        probed = true;
        EXPECT_EQ(c.probe.flags, EProbeFlag::ContentDigest);
        EXPECT_EQ(c.probe.digest, PatternDigest(0, size));
    }
    EXPECT_TRUE(probed);
    Stop();
}

// A file that changed while it was read is withdrawn and sent again whole: the guest's
// copy went with the withdrawn file, so no block is kept the second time.
TEST_F(UpdateApplianceTest, FileSentAgainGoesWithoutKeptBlocks) {
    constexpr long size = 3 * kMiB;
    appliancetest::WriteFile(s.Src("f"), static_cast<unsigned long>(size));
    s.StartGuest(Answering([](const GuestCommand& g, TestGuest& guest) {
        if (g.code != ECommand::ProbeFile) return;
        guest.SendProbeAnswer(g.path, EProbeAnswer::SendChangedBlocks, size);
        guest.SendBlockDigests(g.path, 0,
                               {PatternDigest(0, kMiB), PatternDigest(kMiB, 2 * kMiB), PatternDigest(2 * kMiB, size)});
    }));
    SLinuxFlrWorkerSettings settings;
    auto touched = std::make_shared<std::atomic<bool>>(false);
    const std::string path = s.Src("f");
    settings.sourceHook = [touched, path](ESourceMoment moment, const std::wstring&) {
        // Its times move once, after its first read: the same bytes, but another file.
        if (moment != ESourceMoment::FileReadToEnd || touched->exchange(true)) return;
        const struct timespec times[2] = {{1, 0}, {1, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    };
    CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true, Delta(), settings);
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    const auto state = WaitState(Complete);
    EXPECT_TRUE(state->Exception().empty()) << util::str_w2utf8(state->Exception());
    const auto commands = s.guest->Commands();
    std::size_t withdrawn = commands.size();
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (commands[i].code == ECommand::AbandonFile) withdrawn = i;
    ASSERT_LT(withdrawn, commands.size());
    const std::vector<GuestCommand> again(commands.begin() + static_cast<long>(withdrawn), commands.end());
    EXPECT_EQ(DataOf(again), (std::vector<piece_t>{{ECommand::DataBlock, 0, kMiB},
                                                   {ECommand::DataBlock, kMiB, kMiB},
                                                   {ECommand::DataBlock, 2 * kMiB, kMiB}}));
    EXPECT_EQ(state->BytesRestored(), size);
    Stop();
}
