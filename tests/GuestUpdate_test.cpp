// Update on the guest side: the answers to probes (what stands at a path compared with
// the announced file, nothing created or followed), items already there left alone, and
// block-delta: the prepared copy, its block digests and the file built from it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "GuestSession.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrMd5.h"

using namespace guest_test;
namespace EExtension = filerestore::linuxflr::EExtension;
using filerestore::linuxflr::CLinuxFlrMd5;

namespace {

const long kMiB = filerestore::linuxflr::kDataBlockSize;
const long kUpdate = EExtension::AllFeatures | EExtension::Update | EExtension::BlockDelta;

std::string Md5(const std::string& data) {
    std::string digest(16, '\0');
    CLinuxFlrMd5::Digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

class GuestUpdate : public ::testing::Test {
public:
    std::wstring W(const std::string& rest) const { return dir.W(rest); }
    std::string P(const std::string& rest) const { return dir / rest; }
    static void Agree(GuestCommandWriter& w, bool overwrite, long features = kUpdate) {
        w.TaskSettingsFlags((overwrite ? 1 : 0) | EExtension::OfferFlag, L"T");
        w.ExtensionSelect(EExtension::Version, features);
    }
    std::vector<GuestEvent> Run(const std::function<void(GuestCommandWriter&)>& send) {
        GuestSession session;
        send(session.Writer());
        auto events = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        return events;
    }
    // A file at `rest` with `data`, mode 0640, the modification time of the probes.
    void Existing(const std::string& rest, const std::string& data, long mtimeNsec = 123456789) const {
        WriteAll(P(rest), data);
        ASSERT_EQ(::chmod(P(rest).c_str(), 0640), 0);
        const struct timespec times[2] = {{1600000000, 0}, {1600000000, mtimeNsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, P(rest).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // The probe of a file like Existing's.
    static GuestCommandWriter::Probe Like(const std::string& data, int flags = 0) {
        GuestCommandWriter::Probe p;
        p.size = static_cast<long>(data.size());
        p.uid = static_cast<int>(::geteuid());
        p.gid = static_cast<int>(::getegid());
        p.flags = flags;
        if ((flags & 1) != 0) p.digest = Md5(data);
        return p;
    }
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    LogCapture log;
    TempDir dir;
};

}  // namespace

// Each probe is answered once, in order: up to date only for a regular file with the
// same size, modification time, permission bits and owner (and contents, with the
// digest); anything else, a link where a folder or the file should be, a missing folder
// included, is "send", and looking creates nothing.
TEST_F(GuestUpdate, ProbesCompareWhatStandsThere) {
    const std::string data = "contents of f";
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    Existing("d/f", data);
    Existing("d/g", data, 5);
    ASSERT_EQ(::symlink("f", P("d/link").c_str()), 0);
    ASSERT_EQ(::symlink("d", P("dlink").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        std::function<void(GuestCommandWriter::Probe&)> change;
        int answer;
    };
    const std::vector<Case> cases = {
        {"same", "d/f", [](auto&) {}, 1},
        {"same contents", "d/f", [&](auto& p) { p = Like(data, 1); }, 1},
        {"other contents", "d/f", [&](auto& p) { p = Like(data, 1), p.digest[3] ^= 1; }, 0},
        {"other size", "d/f", [](auto& p) { ++p.size; }, 0},
        {"other seconds", "d/f", [](auto& p) { ++p.mtimeSec; }, 0},
        {"other nanoseconds", "d/g", [](auto&) {}, 0},
        {"other permissions", "d/f", [](auto& p) { p.mode = S_IFREG | 0644; }, 0},
        {"other owner", "d/f", [](auto& p) { p.uid += 1; }, ::geteuid() == 0 ? 0 : 1},
        {"other group", "d/f", [](auto& p) { p.gid += 1; }, ::geteuid() == 0 ? 0 : 1},
        {"missing", "d/none", [](auto&) {}, 0},
        {"a folder", "d", [](auto&) {}, 0},
        {"a link to the file", "d/link", [](auto&) {}, 0},
        {"through a link to the folder", "dlink/f", [](auto&) {}, 0},
        {"below a missing folder", "new/sub/f", [](auto&) {}, 0},
        {"below a file", "d/f/x", [](auto&) {}, 0},
    };
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        for (const auto& c : cases) {
            auto probe = Like(data);
            c.change(probe);
            w.ProbeFile(W(c.path), probe);
        }
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    const auto answers = OfCode(events, EEvent::ProbeAnswer);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i].sourcePath, W(cases[i].path));
        EXPECT_EQ(answers[i].answer, cases[i].answer);
    }
    EXPECT_FALSE(Exists(P("new")));
    EXPECT_EQ(Names(P("d")), (std::vector<std::string>{"f", "g", "link"}));
    EXPECT_EQ(Totals(events).files, 0);
}

// A probe answered before the request's first item resolves as well as one after it,
// and a probe after the first item that leaves the restore folder is "send".
TEST_F(GuestUpdate, ProbesBeforeAndAfterTheFirstItem) {
    const std::string data = "x";
    ASSERT_EQ(::mkdir(P("t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("t/d").c_str(), 0755), 0);
    Existing("t/d/f", data);
    Existing("outside", data);
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.ProbeFile(W("t/d/f"), Like(data));
        w.Folder(W("t/d"));
        w.ProbeFile(W("t/d/f"), Like(data));
        w.ProbeFile(W("outside"), Like(data));
        w.FolderAcl(W("t/d"), FolderMeta(0755));
    });
    const auto answers = OfCode(events, EEvent::ProbeAnswer);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].answer, 1);
    EXPECT_EQ(answers[1].answer, 1);
    EXPECT_EQ(answers[2].answer, 0);
}

// A second run of a tree in keep-existing mode: the folder is merged into, the file
// found up to date is left alone and not renamed, a changed one is kept beside it, and
// items already there are reported up to date instead of restored.
TEST_F(GuestUpdate, KeepExistingLeavesUpToDateItemsAlone) {
    const std::string data = "same";
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    Existing("d/f", data);
    Existing("d/changed", "old");
    ASSERT_EQ(::symlink("f", P("d/l").c_str()), 0);
    ASSERT_EQ(::link(P("d/f").c_str(), P("d/h").c_str()), 0);
    ASSERT_EQ(::mkfifo(P("d/p").c_str(), 0640), 0);
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("d/p").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    auto fifo = Meta(S_IFIFO | 0640);
    fifo = std::make_shared<CLinuxFlrItemMeta>(
        [&] {
            util::CFileInfo info = fifo->FileInfo();
            info.uid = ::geteuid();
            info.gid = ::getegid();
            return info;
        }(),
        util::CPosixAclValue());
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, false);
        w.Folder(W("d"));
        w.ProbeFile(W("d/f"), Like(data));
        w.ProbeFile(W("d/changed"), Like("newer"));
        w.FileWithData(W("d/changed"), "newer", FileMeta());
        w.Symlink(W("d/l"), L"f");
        w.HardLink(W("d/h"), W("d/f"));
        w.Special(W("d/p"), 0, fifo);
        w.FolderAcl(W("d"), FolderMeta(0755));
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;
    const auto answers = OfCode(events, EEvent::ProbeAnswer);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].answer, 1);
    EXPECT_EQ(answers[1].answer, 0);
    std::vector<std::pair<std::wstring, int>> upToDate;
    for (const auto& e : OfCode(events, EEvent::ItemUpToDate)) upToDate.emplace_back(e.sourcePath, e.kind);
    const std::vector<std::pair<std::wstring, int>> expected = {{W("d/l"), 2}, {W("d/h"), 3}, {W("d/p"), 4}};
    EXPECT_EQ(upToDate, expected);
    EXPECT_EQ(Names(P("d")), (std::vector<std::string>{"changed", "changed.RESTORED-T", "f", "h", "l", "p"}));
    EXPECT_EQ(ReadAll(P("d/changed.RESTORED-T")), "newer");
    // One folder and the changed file: nothing else counted as restored.
    EXPECT_EQ(Totals(events).folders, 1);
    EXPECT_EQ(Totals(events).files, 1);
}

// A link whose target is the same but whose times differ is left in place and gets the
// times; a link with another target is replaced as without update.
TEST_F(GuestUpdate, LinksWithOnlyOtherTimesAreMended) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("a", P("d/same").c_str()), 0);
    ASSERT_EQ(::symlink("b", P("d/other").c_str()), 0);
    const ino_t before = LStat(P("d/same")).st_ino;
    util::CFileInfo info;
    info.mode = S_IFLNK | 0777;
    info.uid = ::geteuid();
    info.gid = ::getegid();
    info.mtimeSec = info.atimeSec = 1300000000;
    info.mtimeNsec = 7;
    const auto meta = std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.SymlinkMeta(W("d/same"), L"a", meta);
        w.SymlinkMeta(W("d/other"), L"a", meta);
    });
    EXPECT_EQ(OfCode(events, EEvent::ItemUpToDate).size(), 1u);
    EXPECT_EQ(LStat(P("d/same")).st_ino, before);
    EXPECT_EQ(LStat(P("d/same")).st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(LStat(P("d/same")).st_mtim.tv_nsec, 7);
    EXPECT_EQ(LinkText(P("d/other")), "a");
    EXPECT_EQ(Totals(events).files, 1);
}

// A file found up to date is, for a hard link to it, what a file the guest wrote is.
TEST_F(GuestUpdate, HardLinkToAFileFoundUpToDate) {
    const std::string data = "linked";
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    Existing("d/f", data);
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.ProbeFile(W("d/f"), Like(data));
        w.HardLink(W("d/h"), W("d/f"));
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    EXPECT_EQ(LStat(P("d/h")).st_ino, LStat(P("d/f")).st_ino);
    EXPECT_EQ(Totals(events).files, 1);
}

// Block-delta: the copy's digests are those of the existing file's blocks, in order;
// the file is built from kept ranges and sent blocks (a page of zeros in a sent block
// reads as zeros), cut or extended to its size; the original stays until it is replaced.
TEST_F(GuestUpdate, ChangedFileIsBuiltFromItsCopy) {
    struct Case {
        const char* name;
        std::size_t oldSize, newSize;
    };
    for (const Case& c : {Case{"grows", 2 * kMiB + 1000, 4 * kMiB + 10}, Case{"shrinks", 4 * kMiB + 3, 3 * kMiB - 5}}) {
        SCOPED_TRACE(c.name);
        TempDir local;
        const std::string old = Bytes(c.oldSize, 7);
        std::string next = Bytes(c.newSize, 8);
        next.replace(0, kMiB, old.substr(0, kMiB));  // block 0 kept
        const std::size_t third = std::min<std::size_t>({static_cast<std::size_t>(kMiB), c.oldSize - 2 * kMiB, c.newSize - 2 * kMiB});
        next.replace(2 * kMiB, third, old.substr(2 * kMiB, third));
        std::string block1 = next.substr(kMiB, kMiB);
        block1.replace(8192, 4096, std::string(4096, '\0'));  // a page of zeros over old bytes
        next.replace(kMiB, kMiB, block1);
        WriteAll(local / "f", old);
        const std::size_t digested = std::min(c.oldSize, c.newSize);
        GuestSession session;
        auto& w = session.Writer();
        Agree(w, true);
        auto probe = Like(next, 2);
        w.ProbeFile(local.W("f"), probe);
        // The answer and every digest before the data, as the appliance waits for them.
        std::vector<GuestEvent> events;
        std::string digests;
        while (digests.size() < (digested + kMiB - 1) / kMiB * 16) {
            events.push_back(ReadEvent(session.Appliance()));
            ASSERT_NE(events.back().code, EEvent::Exception) << events.back().text;
            if (events.back().code == EEvent::BlockDigests) {
                EXPECT_EQ(events.back().firstBlock * 16, static_cast<long>(digests.size()));
                digests += events.back().digests;
            }
        }
        const auto answers = OfCode(events, EEvent::ProbeAnswer);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].answer, 2);
        EXPECT_EQ(answers[0].digested, static_cast<long>(digested));
        for (std::size_t b = 0; b * kMiB < digested; ++b)
            EXPECT_EQ(digests.substr(b * 16, 16), Md5(old.substr(b * kMiB, std::min<std::size_t>(kMiB, digested - b * kMiB))))
                << "block " << b;
        w.File(local.W("f"), static_cast<long>(next.size()), FileMeta());
        w.DataSame(0, kMiB);
        w.Block(kMiB, block1);
        if (c.oldSize >= 3 * kMiB && c.newSize >= 3 * kMiB) {
            w.DataSame(2 * kMiB, kMiB);
        } else {
            w.Block(2 * kMiB, next.substr(2 * kMiB, kMiB));
        }
        for (std::size_t off = 3 * kMiB; off < next.size(); off += kMiB) w.Block(static_cast<long>(off), next.substr(off, kMiB));
        const auto rest = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        EXPECT_TRUE(OfCode(rest, EEvent::Exception).empty()) << OfCode(rest, EEvent::Exception)[0].text;
        EXPECT_EQ(Totals(rest).files, 1);
        EXPECT_EQ(Totals(rest).bytes, static_cast<long>(next.size()));
        EXPECT_TRUE(ReadAll(local / "f") == next);
        EXPECT_EQ(Names(local.Path()), std::vector<std::string>{"f"});
    }
}

// The copy is the guest's own: what a user writes into the existing file after the
// probe does not enter the restored one.
TEST_F(GuestUpdate, LaterChangesOfTheExistingFileStayOut) {
    const std::string old = Bytes(2 * kMiB, 3);
    WriteAll(P("f"), old);
    GuestSession session;
    auto& w = session.Writer();
    Agree(w, true);
    w.ProbeFile(W("f"), Like(old, 2));
    int digests = 0;
    while (digests < 2) {
        const GuestEvent e = ReadEvent(session.Appliance());
        ASSERT_NE(e.code, EEvent::Exception) << e.text;
        if (e.code == EEvent::BlockDigests) digests += static_cast<int>(e.digests.size() / 16);
    }
    WriteAll(P("f"), std::string(2 * kMiB, 'u'));
    w.File(W("f"), 2 * kMiB, FileMeta());
    w.DataSame(0, 2 * kMiB);
    const auto rest = session.Finish();
    EXPECT_TRUE(session.WaitDone());
    EXPECT_TRUE(OfCode(rest, EEvent::Exception).empty());
    EXPECT_TRUE(ReadAll(P("f")) == old);
}

// What the guest refuses: kept ranges without a copy, past the bytes copied or not where
// the file's blocks end; a folder that is no longer the one probed; probe flags it does
// not know, and the new codes before their features are chosen.
TEST_F(GuestUpdate, RefusesWhatDoesNotFit) {
    const std::string old = Bytes(kMiB + 10, 4);
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&, const GuestUpdate&)> send;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"kept range without a copy",
         [](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true);
             w.File(t.W("d/new"), 10, FileMeta());
             w.DataSame(0, 10);
         },
         "(Guest) Failed to keep bytes of '"},
        {"kept range past the copy",
         [&](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true);
             w.ProbeFile(t.W("d/f"), Like(old + "more", 2));
             w.File(t.W("d/f"), static_cast<long>(old.size()) + 4, FileMeta());
             w.DataSame(0, static_cast<long>(old.size()) + 1);
         },
         "(Guest) Failed to keep bytes of '"},
        {"kept range not at the end",
         [&](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true);
             w.ProbeFile(t.W("d/f"), Like(old + "more", 2));
             w.File(t.W("d/f"), static_cast<long>(old.size()) + 4, FileMeta());
             w.DataSame(kMiB, 10);
         },
         "(Guest) Failed to keep bytes of '"},
        {"copy dropped by new settings",
         [&](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true);
             w.ProbeFile(t.W("d/f"), Like(old + "more", 2));
             w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
             w.File(t.W("d/f"), static_cast<long>(old.size()) + 4, FileMeta());
             w.DataSame(0, 10);
         },
         "(Guest) Failed to keep bytes of '"},
        {"unknown probe flag",
         [](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true);
             GuestCommandWriter::Probe p;
             p.flags = 4;
             w.ProbeFile(t.W("d/f"), p);
         },
         "(Guest) Invalid probe flags on the wire: 4"},
        {"kept range of no length",
         [](GuestCommandWriter& w, const GuestUpdate&) {
             Agree(w, true);
             w.DataSame(0, 0);
         },
         "(Guest) Invalid kept range length on the wire: 0 at offset 0"},
        {"probe before update is chosen",
         [](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true, EExtension::AllFeatures & ~(EExtension::Update | EExtension::BlockDelta));
             w.ProbeFile(t.W("d/f"), GuestCommandWriter::Probe());
         },
         "(Guest) Unexpected Linux FLR protocol command '70'"},
        {"kept range before block-delta is chosen",
         [](GuestCommandWriter& w, const GuestUpdate&) {
             Agree(w, true, (EExtension::AllFeatures | EExtension::Update) & ~EExtension::BlockDelta);
             w.DataSame(0, 10);
         },
         "(Guest) Unexpected Linux FLR protocol command '71'"},
        {"block digests without block-delta",
         [](GuestCommandWriter& w, const GuestUpdate& t) {
             Agree(w, true, (EExtension::AllFeatures | EExtension::Update) & ~EExtension::BlockDelta);
             GuestCommandWriter::Probe p;
             p.flags = 2;
             w.ProbeFile(t.W("d/f"), p);
         },
         "(Guest) Invalid probe flags on the wire: block digests without block-delta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(P("d"));
        ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
        WriteAll(P("d/f"), old);
        GuestSession session;
        c.send(session.Writer(), *this);
        session.Writer().Exit();
        const auto events = session.EventsUntilExit();
        const auto exceptions = OfCode(events, EEvent::Exception);
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_EQ(exceptions[0].text.substr(0, c.text.size()), c.text) << exceptions[0].text;
        EXPECT_TRUE(session.WaitDone());
        EXPECT_TRUE(ReadAll(P("d/f")) == old);
    }
}

// The folder of a prepared copy is held from the probe on: when another folder stands
// at its name by the file's RestoreFile, the file fails (and the restore goes on with
// file-failure chosen) instead of being built there.
TEST_F(GuestUpdate, CopyInAFolderThatWasReplacedFails) {
    const std::string old = Bytes(kMiB, 9);
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    WriteAll(P("d/f"), old);
    GuestSession session;
    auto& w = session.Writer();
    Agree(w, true);
    w.ProbeFile(W("d/f"), Like(old + "x", 2));
    for (bool digests = false; !digests;) {
        const GuestEvent e = ReadEvent(session.Appliance());
        ASSERT_NE(e.code, EEvent::Exception) << e.text;
        digests = e.code == EEvent::BlockDigests;
    }
    ASSERT_EQ(::rename(P("d").c_str(), P("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    w.File(W("d/f"), kMiB + 1, FileMeta());
    w.DataSame(0, kMiB);
    w.Block(kMiB, "x");
    const auto rest = session.Finish();
    EXPECT_TRUE(session.WaitDone());
    EXPECT_TRUE(OfCode(rest, EEvent::Exception).empty());
    const auto failed = OfCode(rest, EEvent::FileFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].sourcePath, W("d/f"));
    EXPECT_NE(failed[0].text.find("Its folder was moved or replaced"), std::string::npos) << failed[0].text;
    EXPECT_TRUE(Names(P("d")).empty());
    EXPECT_TRUE(ReadAll(P("moved/f")) == old);
}

// A copy that would leave its file system too little room is not made: the changed file
// is answered "send".
TEST_F(GuestUpdate, NoCopyThatWouldFillTheTarget) {
    WriteAll(P("f"), "old bytes");
    auto settings = GuestSession::PerItemStats();
    settings.writer.copyMinFreeBytes = std::numeric_limits<std::int64_t>::max() / 2;
    GuestSession session(settings);
    Agree(session.Writer(), true);
    session.Writer().ProbeFile(W("f"), Like("new bytes!", 2));
    const auto events = session.Finish();
    EXPECT_TRUE(session.WaitDone());
    const auto answers = OfCode(events, EEvent::ProbeAnswer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].answer, 0);
    EXPECT_TRUE(log.Has("the file system keeps too little room"));
}

// At most eight copies are kept: a ninth changed file is answered "send".
TEST_F(GuestUpdate, AtMostEightCopies) {
    const std::string old = "old bytes";
    for (int i = 0; i < 9; ++i) WriteAll(P("f" + std::to_string(i)), old);
    GuestSession session;
    auto& w = session.Writer();
    Agree(w, true);
    for (int i = 0; i < 9; ++i) w.ProbeFile(W("f" + std::to_string(i)), Like("new bytes!", 2));
    std::vector<GuestEvent> events;
    while (OfCode(events, EEvent::ProbeAnswer).size() < 9 || OfCode(events, EEvent::BlockDigests).size() < 8) {
        events.push_back(ReadEvent(session.Appliance()));
        ASSERT_NE(events.back().code, EEvent::Exception) << events.back().text;
    }
    const auto rest = session.Finish();
    EXPECT_TRUE(session.WaitDone());
    EXPECT_TRUE(OfCode(rest, EEvent::BlockDigests).empty());
    const auto answers = OfCode(events, EEvent::ProbeAnswer);
    ASSERT_EQ(answers.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].answer, 2) << i;
    EXPECT_EQ(answers[8].answer, 0);
    EXPECT_EQ(OfCode(events, EEvent::BlockDigests).size(), 8u);

    // The unused copies have no name: nothing is left beside the files.
    EXPECT_EQ(Names(P("")).size(), 9u);
}

// Files read for their contents on threads of their own keep the answers in the order of
// the probes, more of them than are read at once, a big one first.
TEST_F(GuestUpdate, ContentDigestsKeepTheOrderOfAnswers) {
    std::vector<std::string> data;
    data.push_back(Bytes(32 * kMiB, 1));
    for (int i = 1; i < 10; ++i) data.push_back(Bytes(1000 + i, i));
    for (std::size_t i = 0; i < data.size(); ++i) Existing("f" + std::to_string(i), data[i]);
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        for (std::size_t i = 0; i < data.size(); ++i) {
            auto probe = Like(data[i], 1);
            if (i % 3 == 2) probe.digest[0] ^= 1;  // other contents
            w.ProbeFile(W("f" + std::to_string(i)), probe);
            if (i == 4) w.ProbeFile(W("none"), Like("x"));
        }
    });
    std::vector<std::string> answers;
    for (const auto& e : OfCode(events, EEvent::ProbeAnswer))
        answers.push_back(util::str_w2utf8(e.sourcePath.substr(dir.Path().size() + 1)) + ":" + std::to_string(e.answer));
    const std::vector<std::string> expected = {"f0:1", "f1:1", "f2:0", "f3:1", "f4:1", "none:0",
                                               "f5:0", "f6:1", "f7:1", "f8:0", "f9:1"};
    EXPECT_EQ(answers, expected);
}
