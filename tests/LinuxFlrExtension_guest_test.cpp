// The protocol extension on the guest side: the answer to the first offer, silence
// towards an appliance that does not offer, and the extension's codes refused where the
// negotiation has not made room for them.
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "GuestSession.h"
#include "linuxflr/wire/LinuxFlrExtension.h"

using namespace guest_test;
namespace EExtension = filerestore::linuxflr::EExtension;

namespace {

class GuestExtension : public ::testing::Test {
public:
    std::vector<GuestEvent> Run(const std::function<void(GuestCommandWriter&)>& send) {
        GuestSession session;
        send(session.Writer());
        auto events = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        return events;
    }
    std::wstring W(const std::string& rest) const { return dir.W(rest); }
    std::string P(const std::string& rest) const { return dir / rest; }
    // Settings with the offer, then the choice of `features`.
    static void Agree(GuestCommandWriter& w, bool overwrite,
                      long features = EExtension::GuestFeatures & ~(EExtension::Update | EExtension::BlockDelta)) {
        w.TaskSettingsFlags((overwrite ? 1 : 0) | EExtension::OfferFlag, L"T");
        w.ExtensionSelect(EExtension::Version, features);
    }
    static bool SameFile(const std::string& a, const std::string& b) {
        const struct stat sa = LStat(a), sb = LStat(b);
        return S_ISREG(sa.st_mode) && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
    }
    // In path order: a file is reported once it has its name, which may come after the
    // items that follow it when files are written on several threads.
    static std::vector<std::string> Reports(const std::vector<GuestEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : OfCode(events, EEvent::ItemRestored))
            out.push_back(std::to_string(e.kind) + ":" + std::to_string(e.outcome) + " " + util::str_w2utf8(e.targetPath));
        return ByPath(out);
    }
    static std::vector<std::string> ByPath(std::vector<std::string> reports) {
        std::sort(reports.begin(), reports.end(), [](const std::string& a, const std::string& b) {
            return a.substr(a.find(' ')) < b.substr(b.find(' '));
        });
        return reports;
    }

    LogCapture log;
    TempDir dir;
};

}  // namespace

// The first offer is answered at once, before anything else the guest sends; later
// offers are not answered, and the items restore as in the plain protocol.
TEST_F(GuestExtension, AnswersTheFirstOfferOnly) {
    const auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
        w.Folder(W("a"));
        w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
        w.Folder(W("b"));
    });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].code, EEvent::ExtensionAnswer);
    EXPECT_EQ(events[0].version, EExtension::Version);
    EXPECT_EQ(events[0].features, EExtension::GuestFeatures);
    EXPECT_EQ(OfCode(events, EEvent::ExtensionAnswer).size(), 1u);
    EXPECT_EQ(Totals(events).folders, 2);
    EXPECT_TRUE(IsDir(dir / "a") && IsDir(dir / "b"));
}

// An appliance that does not offer hears nothing new, whatever other bits it sets.
TEST_F(GuestExtension, SilentWithoutTheOffer) {
    const auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettingsFlags(2 | 8 | 0x100, L"T");
        w.Folder(W("a"));
    });
    for (const auto& e : events) EXPECT_TRUE(e.code == EEvent::Stat || e.code == EEvent::Exit) << e.code;
    EXPECT_EQ(Totals(events).folders, 1);
}

// The extension's codes where the negotiation gives them no meaning end the connection
// as any unknown code does; a choice the guest cannot honour ends it with its reason.
TEST_F(GuestExtension, RefusesCodesAndChoicesItHasNotAgreedTo) {
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&, const GuestExtension&)> send;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"select without offer",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettings(false, L"T");
             w.ExtensionSelect(1, 0);
         },
         "(Guest) Unexpected Linux FLR protocol command '64'"},
        {"hard link before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.HardLink(t.W("b"), t.W("a"));
         },
         "(Guest) Unexpected Linux FLR protocol command '65'"},
        {"abandon before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.AbandonFile(t.W("f"), "gone");
         },
         "(Guest) Unexpected Linux FLR protocol command '67'"},
        {"other version",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.ExtensionSelect(2, 0);
         },
         "(Guest) Unsupported Linux FLR protocol extension version '2'"},
        {"hole before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.File(t.W("f"), 10, FileMeta());
             w.Hole(0, 10);
         },
         "(Guest) Unexpected Linux FLR protocol command '68'"},
        {"special file before select",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.Special(t.W("p"), 0, Meta(S_IFIFO | 0644));
         },
         "(Guest) Unexpected Linux FLR protocol command '69'"},
        {"special file of a regular type",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             Agree(w, false);
             w.Special(t.W("p"), 0, Meta(S_IFREG | 0644));
         },
         "(Guest) Invalid special file type on the wire: 32768"},
        {"hole of no length",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             Agree(w, false);
             w.File(t.W("f"), 10, FileMeta());
             w.Hole(0, 0);
         },
         "(Guest) Invalid hole length on the wire: 0 at offset 0"},
        {"hole past the largest offset",
         [](GuestCommandWriter& w, const GuestExtension& t) {
             Agree(w, false);
             w.File(t.W("f"), 10, FileMeta());
             w.Hole(10, std::numeric_limits<long>::max() - 9);
         },
         "(Guest) Invalid hole length on the wire: 9223372036854775798 at offset 10"},
        {"features not answered",
         [](GuestCommandWriter& w, const GuestExtension&) {
             w.TaskSettingsFlags(EExtension::OfferFlag, L"T");
             w.ExtensionSelect(1, 1L << 40);
         },
         "(Guest) Unsupported Linux FLR protocol extension features '1099511627776'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestSession session;
        c.send(session.Writer(), *this);
        const auto events = session.EventsUntilExit();
        const auto exceptions = OfCode(events, EEvent::Exception);
        ASSERT_EQ(exceptions.size(), 1u);
        EXPECT_EQ(exceptions[0].text, c.text);
        EXPECT_TRUE(session.WaitDone());
    }
}

// Hard links within a folder and across folders share the first path's file; each
// counts as a file restored and is reported as a hard link.
TEST_F(GuestExtension, HardLinksShareTheFirstFile) {
    const std::string data = Bytes(1500000, 3);
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, false);
        w.Folder(W("d"));
        w.FileWithData(W("d/a"), data, FileMeta());
        w.HardLink(W("d/b"), W("d/a"));
        w.Folder(W("d/sub"));
        w.HardLink(W("d/sub/c"), W("d/a"));
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;
    EXPECT_EQ(ReadAll(P("d/a")), data);
    EXPECT_TRUE(SameFile(P("d/a"), P("d/b")));
    EXPECT_TRUE(SameFile(P("d/a"), P("d/sub/c")));
    EXPECT_EQ(LStat(P("d/a")).st_nlink, 3u);
    EXPECT_EQ(Totals(events).files, 3);
    const std::vector<std::string> expected = {"0:0 " + P("d"), "1:0 " + P("d/a"), "3:0 " + P("d/b"),
                                               "0:0 " + P("d/sub"), "3:0 " + P("d/sub/c")};
    EXPECT_EQ(Reports(events), ByPath(expected));
}

// The first path kept an existing file and took a ".RESTORED-" name, or lies in a
// folder restored under a new name: the links follow it there, never to the old item.
TEST_F(GuestExtension, HardLinksFollowWhereTheirFirstPathWent) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("d/x").c_str(), 0755), 0);
    WriteAll(P("d/a"), "old a");
    const std::string data = "restored a";
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, false);
        w.FileWithData(W("d/a"), data, FileMeta());
        w.HardLink(W("d/b"), W("d/a"));
        w.Folder(W("d/x"));
        w.FileWithData(W("d/x/f"), "in x", FileMeta());
        w.HardLink(W("d/g"), W("d/x/f"));
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    EXPECT_EQ(ReadAll(P("d/a")), "old a");
    EXPECT_TRUE(SameFile(P("d/a.RESTORED-T"), P("d/b")));
    EXPECT_EQ(ReadAll(P("d/b")), data);
    EXPECT_TRUE(SameFile(P("d/x.RESTORED-T/f"), P("d/g")));
    const std::vector<std::string> expected = {"1:2 " + P("d/a.RESTORED-T"), "3:0 " + P("d/b"),
                                               "0:2 " + P("d/x.RESTORED-T"), "1:0 " + P("d/x.RESTORED-T/f"),
                                               "3:0 " + P("d/g")};
    EXPECT_EQ(Reports(events), ByPath(expected));
}

// A first path that waits for a block asked for again: its link is made once it has
// its name, not before (in overwrite mode the old item would still stand there).
TEST_F(GuestExtension, HardLinkWaitsForItsFirstFile) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    WriteAll(P("d/a"), "old a");
    const std::string data = Bytes(2 * filerestore::linuxflr::kDataBlockSize, 5);
    const std::string first = data.substr(0, filerestore::linuxflr::kDataBlockSize);
    const std::string second = data.substr(filerestore::linuxflr::kDataBlockSize);
    GuestSession session;
    auto& w = session.Writer();
    Agree(w, true);
    w.File(W("d/a"), static_cast<long>(data.size()), FileMeta());
    w.Block(0, first, {true, false, true});
    w.Block(filerestore::linuxflr::kDataBlockSize, second);
    w.HardLink(W("d/b"), W("d/a"));
    w.BlockRetry(1, W("d/a"), W("d/a"), 0, first);
    const auto events = session.Finish();
    EXPECT_TRUE(session.WaitDone());
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    EXPECT_EQ(OfCode(events, EEvent::BlockRetry).size(), 1u);
    EXPECT_EQ(ReadAll(P("d/a")), data);
    EXPECT_TRUE(SameFile(P("d/a"), P("d/b")));
    EXPECT_EQ(Totals(events).files, 2);
}

// A link that would point at anything but a file this restore wrote is refused.
TEST_F(GuestExtension, HardLinkToAFolderIsRefused) {
    GuestSession session;
    Agree(session.Writer(), false);
    session.Writer().Folder(W("d"));
    session.Writer().Folder(W("d/x"));
    session.Writer().HardLink(W("d/b"), W("d/x"));
    const auto events = session.EventsUntilExit();
    const auto exceptions = OfCode(events, EEvent::Exception);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].text.find("is a folder"), std::string::npos) << exceptions[0].text;
    EXPECT_FALSE(Exists(P("d/b")));
}

// Symbolic links get their owner and times on the link itself, in both modes.
TEST_F(GuestExtension, SymbolicLinksKeepTheirOwnerAndTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("old", P("d/kept").c_str()), 0);
    auto meta = Meta(S_IFLNK | 0777, 1000000000, 42);
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, false);
        auto owned = Meta(S_IFLNK | 0777, 1000000000, 42);
        w.SymlinkMeta(W("d/l"), L"../target", owned);
        w.SymlinkMeta(W("d/kept"), L"new", owned);
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    for (const char* name : {"d/l", "d/kept.RESTORED-T"}) {
        SCOPED_TRACE(name);
        const struct stat st = LStat(P(name));
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    }
    EXPECT_EQ(LinkText(P("d/l")), "../target");
    EXPECT_EQ(LinkText(P("d/kept")), "old");
    const std::vector<std::string> expected = {"2:0 " + P("d/l"), "2:2 " + P("d/kept.RESTORED-T")};
    EXPECT_EQ(Reports(events), ByPath(expected));
    EXPECT_EQ(Totals(events).files, 2);
}

TEST_F(GuestExtension, SymbolicLinkOwnerIsSetOnTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    WriteAll(P("d/target"), "t");
    util::CFileInfo info;
    info.mode = S_IFLNK | 0777;
    info.uid = 1234;
    info.gid = 5678;
    info.mtimeSec = info.atimeSec = 1200000000;
    const auto meta = std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
    Run([&](GuestCommandWriter& w) {
        Agree(w, false);
        w.SymlinkMeta(W("d/l"), L"target", meta);
    });
    EXPECT_EQ(LStat(P("d/l")).st_uid, 1234u);
    EXPECT_EQ(LStat(P("d/l")).st_gid, 5678u);
    EXPECT_EQ(LStat(P("d/target")).st_uid, 0u);  // not followed
}

// An abandoned file leaves nothing behind, is answered with ItemAbandoned and counts
// nothing; the restore goes on with the next file.
TEST_F(GuestExtension, AbandonedFileLeavesNothing) {
    const std::string block(filerestore::linuxflr::kDataBlockSize, 'x');
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.Folder(W("d"));
        w.File(W("d/big"), 3L * filerestore::linuxflr::kDataBlockSize, FileMeta());
        w.Block(0, block);
        w.AbandonFile(W("d/big"), "Input/output error");
        w.FileWithData(W("d/next"), "next", FileMeta());
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty());
    const auto abandoned = OfCode(events, EEvent::ItemAbandoned);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].sourcePath, W("d/big"));
    EXPECT_EQ(abandoned[0].text, "Input/output error");
    EXPECT_EQ(ReadAll(P("d/next")), "next");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(P("d"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"next"});
    EXPECT_EQ(Totals(events).files, 1);
}

// Holes: a file that starts with one, has one between blocks (after a block asked for
// again) and ends with one, and a file that is one hole; the bytes read back, the holes
// take no room and count as restored. A hole that does not fit its file ends the restore.
TEST_F(GuestExtension, HolesTakeNoRoom) {
    const long mib = filerestore::linuxflr::kDataBlockSize;
    const std::string block = Bytes(static_cast<std::size_t>(mib), 5);
    const std::string tail = Bytes(1000, 6);
    const long size = 8 * mib + 4096 + 1000 + 3 * mib;
    const auto events = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.Folder(W("d"));
        w.File(W("d/sparse"), size, FileMeta());
        w.Hole(0, 4 * mib);
        w.Block(4 * mib, block, BlockOptions{.damage = true});
        w.Hole(5 * mib, 3 * mib + 4096);
        w.Block(8 * mib + 4096, tail);
        w.Hole(8 * mib + 4096 + 1000, 3 * mib);
        w.BlockRetry(1, W("d/sparse"), W("d/sparse"), 4 * mib, block);
        w.File(W("d/hole"), 7 * mib, FileMeta());
        w.Hole(0, 7 * mib);
    });
    EXPECT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;
    const std::string expected = std::string(4 * mib, '\0') + block + std::string(3 * mib + 4096, '\0') + tail +
                                 std::string(3 * mib, '\0');
    EXPECT_EQ(ReadAll(P("d/sparse")), expected);
    EXPECT_LE(long(LStat(P("d/sparse")).st_blocks) * 512, mib + 3 * 4096);
    EXPECT_EQ(LStat(P("d/hole")).st_size, 7 * mib);
    EXPECT_EQ(LStat(P("d/hole")).st_blocks, 0);
    EXPECT_EQ(Totals(events).files, 2);
    EXPECT_EQ(Totals(events).bytes, size + 7 * mib);

    const auto refused = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.File(W("f"), 10, FileMeta());
        w.Block(0, "abc");
        w.Hole(3, 8);
    });
    const auto exceptions = OfCode(refused, EEvent::Exception);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].text, "(Guest) Failed to write hole into '" + P("f") +
                                      "': The hole at offset 3 of 8 bytes does not follow the file's blocks (3) "
                                      "within its size of 10 bytes");
    EXPECT_FALSE(Exists(P("f")));
}

// Special files take their place as links do: a file in the way is replaced in overwrite
// mode and kept in keep mode (the FIFO gets the ".RESTORED-" name); mode, owner and
// times are the item's own, and each is reported as a special file.
TEST_F(GuestExtension, SpecialFilesTakeTheirPlaceAsLinksDo) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        TempDir target;
        ASSERT_EQ(::mkdir((target / "d").c_str(), 0755), 0);
        WriteAll(target / "d/p", "in the way");
        const auto events = Run([&](GuestCommandWriter& w) {
            Agree(w, overwrite);
            w.Special(target.W("d/p"), 0, Meta(S_IFIFO | 0640, 1500000000));
            w.Special(target.W("d/s"), 0, Meta(S_IFSOCK | 0700, 1500000000));
        });
        EXPECT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;
        const std::string fifo = overwrite ? target / "d/p" : target / "d/p.RESTORED-T";
        const struct stat st = LStat(fifo);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_TRUE(S_ISSOCK(LStat(target / "d/s").st_mode));
        if (!overwrite) {
            EXPECT_EQ(ReadAll(target / "d/p"), "in the way");
        }
        EXPECT_EQ(Totals(events).files, 2);
        const std::vector<std::string> expected = {std::string(overwrite ? "4:1 " : "4:2 ") + fifo,
                                                   "4:0 " + target / "d/s"};
        EXPECT_EQ(Reports(events), ByPath(expected));
    }
}

// Item reports: new, replaced (overwrite mode) and renamed (keep mode) for every kind;
// without the feature chosen, none.
TEST_F(GuestExtension, ItemReportsTellWhereEachItemWent) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
    WriteAll(P("d/f"), "old");
    ASSERT_EQ(::symlink("old", P("d/l").c_str()), 0);
    const auto overwrite = Run([&](GuestCommandWriter& w) {
        Agree(w, true);
        w.Folder(W("d"));
        w.FileWithData(W("d/f"), "new", FileMeta());
        w.Symlink(W("d/l"), L"new");
        w.Folder(W("d/n"));
    });
    const std::vector<std::string> replaced = {"0:1 " + P("d"), "1:1 " + P("d/f"), "2:1 " + P("d/l"),
                                               "0:0 " + P("d/n")};
    EXPECT_EQ(Reports(overwrite), ByPath(replaced));

    const auto plain = Run([&](GuestCommandWriter& w) {
        Agree(w, false, EExtension::HardLink);
        w.FileWithData(W("d/f"), "again", FileMeta());
    });
    EXPECT_TRUE(Reports(plain).empty());
    EXPECT_EQ(ReadAll(P("d/f.RESTORED-T")), "again");
}
