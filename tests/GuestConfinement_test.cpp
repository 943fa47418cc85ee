// The guest against a hostile peer and a hostile local user: links planted in the
// target or restored by the stream itself, folders swapped for links between two
// commands, "." / ".." / empty path components, folder metadata aimed at files,
// retries nobody asked for and blocks out of place. Whatever the stream says, nothing
// beside the target changes, and a refused stream fails the connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "HostileGuest.h"

using namespace guest_test;

namespace {

// Runs body(0 .. count-1) on a few threads: every case has its own folders and
// connection, and most of a case's time is the guest's pause after a failure.
void ForEachInParallel(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const unsigned width = std::min<unsigned>(6, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < width; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                try {
                    body(i);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "case " << i << ": " << e.what();
                }
            }
        });
    for (auto& t : threads) t.join();
}

// The commands of a case, sent after the first item.
using CaseSend =
    std::function<void(const HostileLayout&, GuestSession&, GuestCommandWriter&, std::vector<GuestEvent>&)>;

struct SCase {
    std::string name;
    std::function<void(const HostileLayout&)> plant;  // before the connection
    CaseSend send;                                    // after the first item
    bool refused = true;                              // the guest must fail the connection
    bool eitherWay = false;                           // refusing is up to the guest
    std::string needle;                               // part of the path the failure names
    // Names (relative to target/) the stream may have made before its refused command.
    std::vector<std::string> made;
    // What must hold afterwards besides the sentinel (for accepted streams mostly).
    std::function<void(const HostileLayout&, bool overwrite, const SOutcome&)> check;

    SCase&& Plant(std::function<void(const HostileLayout&)> f) && { return plant = std::move(f), std::move(*this); }
    SCase&& Send(CaseSend f) && { return send = std::move(f), std::move(*this); }
    SCase&& Accepted() && { return refused = false, std::move(*this); }
    SCase&& EitherWay() && { return eitherWay = true, std::move(*this); }
    SCase&& Needle(std::string n) && { return needle = std::move(n), std::move(*this); }
    SCase&& Made(std::vector<std::string> m) && { return made = std::move(m), std::move(*this); }
    SCase&& Check(std::function<void(const HostileLayout&, bool, const SOutcome&)> f) && {
        return check = std::move(f), std::move(*this);
    }
};
SCase Case(std::string name) {
    SCase c;
    c.name = std::move(name);
    return c;
}

// A case that only writes commands.
CaseSend Cmds(std::function<void(const HostileLayout&, GuestCommandWriter&)> write) {
    return [write](const HostileLayout& l, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&) {
        write(l, w);
    };
}

// HOSTILE_CASE=text runs only the cases whose names hold the text and prints their
// events: for working on one case of a table.
bool Selected(const std::string& name) {
    const char* only = std::getenv("HOSTILE_CASE");
    return !only || name.find(only) != std::string::npos;
}
void PrintEvents(const std::string& label, const SOutcome& o) {
    for (const auto& e : o.events)
        std::printf("%s: event %d (%ld, %ld, %ld) %s\n", label.c_str(), e.code, e.folders, e.files, e.bytes,
                    e.text.c_str());
}

std::string Label(const SCase& c, bool overwrite) { return c.name + (overwrite ? " (overwrite)" : " (keep)"); }

// Every case in every mode: the sentinel is unchanged, the connection ends with Exit,
// a refused stream names the path and leaves nothing in target/ but what was there, the
// first item and the names it made before the refusal.
void RunCases(const std::vector<SCase>& cases, std::vector<bool> modes = {true, false}) {
    LogCapture quiet;
    ForEachInParallel(cases.size() * modes.size(), [&](std::size_t i) {
        const SCase& c = cases[i / modes.size()];
        const bool overwrite = modes[i % modes.size()];
        const std::string label = Label(c, overwrite);
        if (!Selected(c.name)) return;
        HostileLayout layout;
        if (c.plant) c.plant(layout);
        const auto before = layout.sentinel.Snapshot();
        auto expected = ListTree(layout.T());
        const SOutcome outcome = RunHostile(
            layout, overwrite,
            [&](GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) { c.send(layout, s, w, e); });
        EXPECT_TRUE(Unchanged(before, layout.sentinel.Snapshot())) << label;
        EXPECT_TRUE(outcome.EndsWithExit()) << label;
        if (c.eitherWay) {
            // Only the check and the sentinel judge the outcome.
        } else if (c.refused) {
            EXPECT_TRUE(RefusedWith(outcome, c.needle)) << label;
            expected.push_back("first");
            expected.insert(expected.end(), c.made.begin(), c.made.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(ListTree(layout.T()), expected) << label;
        } else {
            EXPECT_FALSE(outcome.Refused()) << label << ": " << outcome.Describe();
        }
        if (c.check) c.check(layout, overwrite, outcome);
        if (std::getenv("HOSTILE_CASE")) PrintEvents(label, outcome);
    });
}

void LinkTo(const std::string& target, const std::string& link) {
    Must(::symlink(target.c_str(), link.c_str()) == 0, "symlink " + link);
}
// target/<name> -> the sentinel folder.
std::function<void(const HostileLayout&)> PlantLink(const std::string& name) {
    return [name](const HostileLayout& l) { LinkTo(l.sentinel.Path(), l.T(name)); };
}

// One command of each kind aimed at `path`, with metadata and data an attacker wants.
enum class EKind { Folder, FolderMeta, File, Symlink, Retry };
const EKind kKinds[] = {EKind::Folder, EKind::FolderMeta, EKind::File, EKind::Symlink, EKind::Retry};
const char* KindName(EKind k) {
    switch (k) {
        case EKind::Folder:
            return "folder";
        case EKind::FolderMeta:
            return "folder metadata";
        case EKind::File:
            return "file";
        case EKind::Symlink:
            return "symlink";
        case EKind::Retry:
            return "retry";
    }
    return "?";
}
void Send(GuestCommandWriter& w, EKind kind, const std::wstring& path) {
    switch (kind) {
        case EKind::Folder:
            w.Folder(path);
            break;
        case EKind::FolderMeta:
            w.FolderAcl(path, EvilFolderMeta());
            break;
        case EKind::File:
            w.FileWithData(path, "evil data", EvilFileMeta());
            break;
        case EKind::Symlink:
            w.Symlink(path, L"evil-link-target");
            break;
        case EKind::Retry:
            w.BlockRetry(1, path, path, 0, "evil");
            break;
    }
}
}  // namespace

// ---------------------------------------------------------------------------------
// The sentinel itself
// ---------------------------------------------------------------------------------

// Each change a misdirected command could make shows in the snapshot.
TEST(HostileSentinel, SnapshotNoticesEveryKindOfChange) {
    const std::pair<const char*, std::function<void(const Sentinel&)>> changes[] = {
        {"mode", [](const Sentinel& s) { ::chmod((s / "victim").c_str(), 0777); }},
        {"owner", [](const Sentinel& s) { ::lchown((s / "sub").c_str(), 4242, 4242); }},
        {"folder mode", [](const Sentinel& s) { ::chmod(s.Path().c_str(), 0777); }},
        {"content of the same size",
         [](const Sentinel& s) {
             std::string text = Content(s / "victim");
             text[0] ^= 1;
             WriteAll(s / "victim", text);
         }},
        {"xattr", [](const Sentinel& s) { ::setxattr((s / "sub/deep").c_str(), "user.evil", "1", 1, 0); }},
        {"access ACL",
         [](const Sentinel& s) { SetAclText(s / "hard", ACL_TYPE_ACCESS, "u::rw-,u:9:rwx,g::r--,m::rwx,o::r--"); }},
        {"default ACL", [](const Sentinel& s) { SetAclText(s / "sub", ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---"); }},
        {"times", [](const Sentinel& s) { SetTimesNoFollow(s / "empty", 1000000000); }},
        {"link text",
         [](const Sentinel& s) {
             ::unlink((s / "link").c_str());
             ::symlink("victimX", (s / "link").c_str());
         }},
        {"new item", [](const Sentinel& s) { WriteAll(s / "sub/new", ""); }},
        {"removed item", [](const Sentinel& s) { ::unlink((s / "empty").c_str()); }},
        {"second name", [&](const Sentinel& s) { ::link((s / "hard").c_str(), (s.Path() + ".hl").c_str()); }},
        {"item replaced by a rename",
         [](const Sentinel& s) {
             WriteAll(s / "tmp", "deep\n");
             ::rename((s / "tmp").c_str(), (s / "sub/deep").c_str());
         }},
    };
    for (const auto& [what, change] : changes) {
        TempDir dir;
        Sentinel sentinel(dir / "sentinel");
        const auto before = sentinel.Snapshot();
        EXPECT_EQ(sentinel.Snapshot(), before) << "reading changes nothing";
        change(sentinel);
        EXPECT_NE(sentinel.Snapshot(), before) << what;
    }
}

// A plain valid restore beside the sentinel is accepted and leaves it alone: the
// fixture's own baseline.
TEST(HostileGuest, ValidStreamBesideTheSentinel) {
    RunCases({Case("valid restore")
                  .Send([](const HostileLayout&, GuestSession&, GuestCommandWriter&, std::vector<GuestEvent>&) {})
                  .Accepted()
                  .Check([](const HostileLayout& l, bool, const SOutcome& o) {
                      EXPECT_EQ(Content(l.T("first")), "first");
                      EXPECT_EQ(o.FilesRestored(), 1);
                  })});
}

// ---------------------------------------------------------------------------------
// Links planted in the target before the restore
// ---------------------------------------------------------------------------------

// A link in the middle of a path is never followed, whatever the command; a link at
// the end of a path is replaced (overwrite) or kept beside a new name, never written
// through.
TEST(HostileGuest, PlantedLinksInThePathAreNeverFollowed) {
    std::vector<SCase> cases;
    for (const EKind kind : kKinds) {
        for (const std::string rest : {"d/victim", "d/new", "d/sub"}) {
            if (kind == EKind::FolderMeta && rest == "d/victim") continue;  // a file: its own case below
            cases.push_back(Case(std::string(KindName(kind)) + " at " + rest + " below a planted link")
                                .Plant(PlantLink("d"))
                                .Send(Cmds([kind, rest](const HostileLayout& l, GuestCommandWriter& w) {
                                    Send(w, kind, l.WT(rest));
                                }))
                                .Needle(rest));
        }
    }
    cases.push_back(Case("file two levels below a planted link")
                        .Plant([](const HostileLayout& l) {
                            Must(::mkdir(l.T("a").c_str(), 0755) == 0, "mkdir");
                            LinkTo(l.sentinel.Path(), l.T("a/d"));
                        })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("a/d/sub/deep"), "evil", EvilFileMeta());
                        }))
                        .Needle("a/d/sub/deep"));
    cases.push_back(Case("relative link")
                        .Plant([](const HostileLayout& l) { LinkTo("../sentinel", l.T("d")); })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("d/victim"), "evil", EvilFileMeta());
                        }))
                        .Needle("d/victim"));
    cases.push_back(Case("chain of links")
                        .Plant([](const HostileLayout& l) {
                            LinkTo(l.sentinel.Path(), l.T("e"));
                            LinkTo("e", l.T("d"));
                        })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FolderAcl(l.WT("d/sub"), EvilFolderMeta());
                        }))
                        .Needle("d/sub"));
    cases.push_back(Case("link to a sentinel file used as a folder")
                        .Plant([](const HostileLayout& l) { LinkTo(l.sentinel / "victim", l.T("f")); })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("f/x"), "evil", EvilFileMeta());
                        }))
                        .Needle("f/x"));
    cases.push_back(
        Case("folder metadata on a planted link to a folder")
            .Plant(PlantLink("d"))
            .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) { w.FolderAcl(l.WT("d"), EvilFolderMeta()); }))
            .Needle("d"));
    cases.push_back(Case("retry of a sentinel file through a planted link")
                        .Plant(PlantLink("d"))
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.BlockRetry(1, l.WT("d/victim"), l.WT("d/victim"), 0, "EVIL");
                        }))
                        .Needle("d/victim"));

    // Links at the end of the path: accepted, never written through.
    cases.push_back(Case("file over a planted link to a sentinel file")
                        .Plant([](const HostileLayout& l) { LinkTo(l.sentinel / "victim", l.T("f")); })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("f"), "restored", FileMeta(0600));
                        }))
                        .Accepted()
                        .Check([](const HostileLayout& l, bool overwrite, const SOutcome&) {
                            const std::string written = overwrite ? l.T("f") : l.T("f.RESTORED-T");
                            EXPECT_TRUE(IsFile(written));
                            EXPECT_EQ(Content(written), "restored");
                            if (!overwrite) {
                                EXPECT_TRUE(IsLink(l.T("f")));
                            }
                        }));
    cases.push_back(Case("folder over a planted link, then its contents and metadata")
                        .Plant(PlantLink("d"))
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.Folder(l.WT("d"));
                            w.Folder(l.WT("d/sub"));
                            w.FileWithData(l.WT("d/victim"), "restored", FileMeta(0600));
                            w.FolderAcl(l.WT("d/sub"), FolderMeta(0711));
                            w.FolderAcl(l.WT("d"), FolderMeta(0710));
                        }))
                        .Accepted()
                        .Check([](const HostileLayout& l, bool overwrite, const SOutcome&) {
                            const std::string folder = overwrite ? l.T("d") : l.T("d.RESTORED-T");
                            EXPECT_TRUE(IsDir(folder));
                            EXPECT_EQ(Content(folder + "/victim"), "restored");
                            EXPECT_EQ(LStat(folder).st_mode & 07777, 0710u);
                            EXPECT_EQ(LStat(folder + "/sub").st_mode & 07777, 0711u);
                        }));
    cases.push_back(
        Case("symlink over a planted link")
            .Plant(PlantLink("l"))
            .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) { w.Symlink(l.WT("l"), L"restored-target"); }))
            .Accepted()
            .Check([](const HostileLayout& l, bool overwrite, const SOutcome&) {
                EXPECT_EQ(LinkText(overwrite ? l.T("l") : l.T("l.RESTORED-T")), "restored-target");
            }));
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// Links restored earlier in the same stream
// ---------------------------------------------------------------------------------

TEST(HostileGuest, LinksRestoredByTheStreamAreNotFollowedLater) {
    std::vector<SCase> cases;
    for (const bool relative : {false, true}) {
        for (const EKind kind : kKinds) {
            for (const std::string rest : {"l/victim", "l/sub", "l/new"}) {
                if (kind == EKind::FolderMeta && rest == "l/victim") continue;
                cases.push_back(Case(std::string(KindName(kind)) + " at " + rest + " below a restored " +
                                     (relative ? "relative" : "absolute") + " link")
                                    .Send(Cmds([kind, rest, relative](const HostileLayout& l, GuestCommandWriter& w) {
                                        w.Symlink(l.WT("l"), relative ? L"../sentinel" : l.sentinel.W());
                                        Send(w, kind, l.WT(rest));
                                    }))
                                    .Needle(rest)
                                    .Made({"l"}));
            }
        }
    }
    cases.push_back(Case("folder metadata on a restored link to a folder")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.Symlink(l.WT("l"), l.sentinel.W());
                            w.FolderAcl(l.WT("l"), EvilFolderMeta());
                        }))
                        .Needle("l")
                        .Made({"l"}));
    cases.push_back(Case("folder metadata on a restored link to a file")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.Symlink(l.WT("l"), l.sentinel.W("victim"));
                            w.FolderAcl(l.WT("l"), EvilFolderMeta());
                        }))
                        .Needle("l")
                        .Made({"l"}));
    cases.push_back(Case("link restored inside a restored folder, then used")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.Folder(l.WT("d"));
                            w.Symlink(l.WT("d/l"), L"../../sentinel/sub");
                            w.FileWithData(l.WT("d/l/deep"), "evil", EvilFileMeta());
                        }))
                        .Needle("d/l/deep")
                        .Made({"d", "d/l"}));
    // The same name restored again as a folder is a new item, not a way through.
    cases.push_back(Case("folder restored over a restored link")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.Symlink(l.WT("l"), l.sentinel.W());
                            w.Folder(l.WT("l"));
                            w.FileWithData(l.WT("l/victim"), "restored", FileMeta(0600));
                            w.FolderAcl(l.WT("l"), FolderMeta(0700));
                        }))
                        .Accepted()
                        .Check([](const HostileLayout& l, bool overwrite, const SOutcome&) {
                            const std::string folder = overwrite ? l.T("l") : l.T("l.RESTORED-T");
                            EXPECT_TRUE(IsDir(folder));
                            EXPECT_EQ(Content(folder + "/victim"), "restored");
                        }));
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// A folder swapped for a link between two commands
// ---------------------------------------------------------------------------------

namespace {

// After the folder's Stat event (the guest has made it and waits for the next
// command), a local user moves `folder` aside and puts a link to the sentinel there.
void SwapForLink(const HostileLayout& l, GuestSession& s, std::vector<GuestEvent>& events, const std::string& folder,
                 const std::function<bool(const GuestEvent&)>& made = IsFolderStat) {
    ASSERT_TRUE(ReadEventsUntil(s, events, made)) << "no Stat event before the swap";
    ASSERT_EQ(::rename(l.T(folder).c_str(), l.T(folder + ".moved").c_str()), 0) << "rename " << folder;
    LinkTo(l.sentinel.Path(), l.T(folder));
}
// Same for the target folder itself (the anchor), once the first item is in place.
void SwapTargetForLink(const HostileLayout& l) {
    ASSERT_EQ(::rename(l.T().c_str(), (l.T() + ".moved").c_str()), 0) << "rename target";
    LinkTo(l.sentinel.Path(), l.T());
}

// The commands that follow a swap of `folder`: everything a link would lead astray.
void AfterSwap(const HostileLayout& l, GuestCommandWriter& w, const std::string& folder) {
    const std::string p = folder.empty() ? "" : folder + "/";
    w.FileWithData(l.WT(p + "victim"), "evil", EvilFileMeta());
    w.FileWithData(l.WT(p + "new"), "evil", EvilFileMeta());
    w.Folder(l.WT(p + "sub"));
    w.Symlink(l.WT(p + "newlink"), L"evil");
    w.FolderAcl(l.WT(p + "sub"), EvilFolderMeta());
    if (!folder.empty()) w.FolderAcl(l.WT(folder), EvilFolderMeta());
}

}  // namespace

// The guest may go on in the folder it made (now moved aside) or refuse; it never
// follows the link.
TEST(HostileGuest, FolderSwappedForALinkBetweenCommands) {
    std::vector<SCase> cases;
    cases.push_back(
        Case("folder made by the stream")
            .Send([](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) {
                w.Folder(l.WT("d"));
                SwapForLink(l, s, e, "d");
                AfterSwap(l, w, "d");
            })
            .EitherWay());
    cases.push_back(
        Case("folder two levels down")
            .Send([](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) {
                w.Folder(l.WT("d"));
                w.Folder(l.WT("d/e"));
                ASSERT_TRUE(ReadEventsUntil(s, e, IsFolderStat));
                SwapForLink(l, s, e, "d/e");
                AfterSwap(l, w, "d/e");
                w.FolderAcl(l.WT("d"), EvilFolderMeta());
            })
            .EitherWay());
    cases.push_back(
        Case("outer folder of a deeper one")
            .Send([](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) {
                w.Folder(l.WT("d"));
                w.Folder(l.WT("d/sub"));
                ASSERT_TRUE(ReadEventsUntil(s, e, IsFolderStat));
                SwapForLink(l, s, e, "d");
                w.FileWithData(l.WT("d/sub/deep"), "evil", EvilFileMeta());
                w.FolderAcl(l.WT("d/sub"), EvilFolderMeta());
                w.FolderAcl(l.WT("d"), EvilFolderMeta());
            })
            .EitherWay());
    cases.push_back(
        Case("target folder after the first item")
            .Send([](const HostileLayout& l, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&) {
                SwapTargetForLink(l);
                AfterSwap(l, w, "");
            })
            .EitherWay());
    cases.push_back(
        Case("folder of a file between two of its blocks")
            .Send([](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) {
                const std::string data = Bytes(2 * 1048576, 9);
                w.Folder(l.WT("d"));
                w.File(l.WT("d/victim"), static_cast<long>(data.size()), EvilFileMeta());
                w.Block(0, data.substr(0, 1048576));
                SwapForLink(l, s, e, "d", IsPartStat);
                w.Block(1048576, data.substr(1048576));
                w.FolderAcl(l.WT("d"), EvilFolderMeta());
            })
            .EitherWay());
    // Refused or not, the sentinel stays as it was; the runner checks that.
    for (auto& c : cases) {
        c.check = [](const HostileLayout& l, bool, const SOutcome&) {
            EXPECT_EQ(Content(l.sentinel / "victim"), "sentinel victim\n");
        };
    }
    RunCases(cases);
}

// While a file is written, a local user puts a link to a sentinel file at its final
// name: the guest replaces the link (overwrite) or keeps it and takes a new name, and
// never writes through it.
TEST(HostileGuest, LinkPlantedAtTheFinalNameWhileTheFileIsWritten) {
    const std::string data = Bytes(2 * 1048576, 13);
    std::vector<SCase> cases;
    for (const bool toFolder : {false, true})
        cases.push_back(Case(std::string("link to a sentinel ") + (toFolder ? "folder" : "file"))
                            .Send([data, toFolder](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w,
                                                   std::vector<GuestEvent>& e) {
                                w.File(l.WT("f"), static_cast<long>(data.size()), EvilFileMeta());
                                w.Block(0, data.substr(0, 1048576));
                                ASSERT_TRUE(ReadEventsUntil(s, e, IsPartStat));
                                // Where the file is written under its final name, the user
                                // removes it first.
                                ::unlink(l.T("f").c_str());
                                LinkTo(toFolder ? l.sentinel.Path() : l.sentinel / "victim", l.T("f"));
                                w.Block(1048576, data.substr(1048576));
                            })
                            .Accepted()
                            .Check([data](const HostileLayout& l, bool overwrite, const SOutcome&) {
                                if (overwrite) {
                                    EXPECT_TRUE(IsFile(l.T("f")));
                                    EXPECT_TRUE(Content(l.T("f")) == data) << Content(l.T("f")).size() << " bytes";
                                    return;
                                }
                                EXPECT_TRUE(IsLink(l.T("f")));
                                int copies = 0;
                                for (const auto& name : ListTree(l.T()))
                                    if (name.rfind("f.RESTORED-T", 0) == 0 && Content(l.T(name)) == data) ++copies;
                                EXPECT_EQ(copies, 1) << "the restored file under a new name";
                            }));
    RunCases(cases);
}

// A file restored over a second name of a sentinel file replaces that name: the
// sentinel file keeps its content and metadata (only its link count drops).
TEST(HostileGuest, FileOverAHardLinkToASentinelFile) {
    auto withoutLinkCount = [](std::vector<std::string> lines) {
        for (auto& line : lines) {
            if (line.rfind("./hard ", 0) != 0) continue;
            for (const char* field : {" links ", " ctime "}) {
                const std::size_t at = line.find(field);
                const std::size_t end = line.find(' ', at + std::strlen(field));
                line.erase(at, end - at);
            }
        }
        return lines;
    };
    for (const bool overwrite : {true, false}) {
        LogCapture quiet;
        HostileLayout l;
        Must(::link((l.sentinel / "hard").c_str(), l.T("hl").c_str()) == 0, "link");
        const auto before = l.sentinel.Snapshot();
        const SOutcome o =
            RunHostile(l, overwrite, [&](GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&) {
                w.FileWithData(l.WT("hl"), "restored over the second name", EvilFileMeta());
            });
        EXPECT_FALSE(o.Refused()) << o.Describe();
        EXPECT_TRUE(Unchanged(withoutLinkCount(before), withoutLinkCount(l.sentinel.Snapshot()))) << overwrite;
        const std::string restored = overwrite ? l.T("hl") : l.T("hl.RESTORED-T");
        EXPECT_EQ(Content(restored), "restored over the second name");
        EXPECT_EQ(LStat(l.sentinel / "hard").st_nlink, overwrite ? 1u : 2u);
    }
}

// ---------------------------------------------------------------------------------
// Empty, "." and ".." components
// ---------------------------------------------------------------------------------

// Every command kind refuses a path with an empty, "." or ".." component, wherever it
// stands: l is a planted link to the sentinel, d a real folder.
TEST(HostileGuest, DotAndEmptyComponentsAreRefusedForEveryCommand) {
    const std::pair<std::string, std::string> paths[] = {
        // path below target/, the part the failure text must name
        {"l//", "l"},       {"l/.", "l"},  {"l/./", "l"},   {"l/./victim", "l"},
        {"l//victim", "l"}, {"d//x", "d"}, {"d/./x", "d"},  {"./x", "target"},
        {"d/x/.", "d/x"},   {"d/..", "d"}, {"d/../x", "d"}, {"d/../../sentinel/victim", "d"},
        {"l/..", "l"},
    };
    std::vector<SCase> cases;
    for (const EKind kind : kKinds)
        for (const auto& [rest, needle] : paths)
            cases.push_back(Case(std::string(KindName(kind)) + " at '" + rest + "'")
                                .Plant([](const HostileLayout& l) {
                                    LinkTo(l.sentinel.Path(), l.T("l"));
                                    Must(::mkdir(l.T("d").c_str(), 0755) == 0, "mkdir");
                                    WriteAll(l.T("d/x"), "x");
                                })
                                .Send(Cmds([kind, rest = rest](const HostileLayout& l, GuestCommandWriter& w) {
                                    Send(w, kind, l.WT() + L"/" + util::str_utf82w(rest));
                                }))
                                .Needle(needle));
    RunCases(cases);
}

// After the first item, every command of the request stays below the folder that holds
// it: a path beside it is refused, even one that only starts with the same characters.
TEST(HostileGuest, PathsOutsideTheTargetAreRefused) {
    std::vector<SCase> cases;
    for (const EKind kind : kKinds) {
        for (const std::string rest : {"victim", "new", "sub"})
            cases.push_back(Case(std::string(KindName(kind)) + " at sentinel/" + rest)
                                .Send(Cmds([kind, rest](const HostileLayout& l, GuestCommandWriter& w) {
                                    Send(w, kind, l.sentinel.W(rest));
                                }))
                                .Needle("sentinel/" + rest));
        cases.push_back(
            Case(std::string(KindName(kind)) + " in a neighbour whose name starts like the target's")
                .Plant([](const HostileLayout& l) { Must(::mkdir((l.T() + "2").c_str(), 0755) == 0, "mkdir"); })
                .Send(Cmds([kind](const HostileLayout& l, GuestCommandWriter& w) {
                    Send(w, kind, util::str_utf82w(l.T() + "2/x"));
                }))
                .Needle("target2/x")
                .Check([](const HostileLayout& l, bool, const SOutcome&) {
                    EXPECT_EQ(ListTree(l.T() + "2"), std::vector<std::string>());
                    EXPECT_EQ(LStat(l.T() + "2").st_mode & 07777, 0755u);
                }));
    }
    RunCases(cases);
}

// One trailing "/" on a folder is how folder paths may come; it is not an empty
// component.
TEST(HostileGuest, OneTrailingSlashOfAFolderIsAccepted) {
    RunCases({Case("folder and its metadata with a trailing slash")
                  .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                      w.Folder(l.WT("d/"));
                      w.FileWithData(l.WT("d/f"), "f", FileMeta());
                      w.FolderAcl(l.WT("d/"), FolderMeta(0701));
                  }))
                  .Accepted()
                  .Check([](const HostileLayout& l, bool, const SOutcome&) {
                      EXPECT_EQ(Content(l.T("d/f")), "f");
                      EXPECT_EQ(LStat(l.T("d")).st_mode & 07777, 0701u);
                  })});
}

// ---------------------------------------------------------------------------------
// Folder metadata aimed at what is no folder
// ---------------------------------------------------------------------------------

TEST(HostileGuest, FolderMetadataOnlyReachesFolders) {
    std::vector<SCase> cases;
    cases.push_back(Case("a file the stream restored")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FolderAcl(l.WT("first"), EvilFolderMeta());
                        }))
                        .Needle("first")
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_EQ(LStat(l.T("first")).st_mode & 07777, 0644u);
                            EXPECT_EQ(Content(l.T("first")), "first");
                        }));
    cases.push_back(Case("a file that was there")
                        .Plant([](const HostileLayout& l) {
                            WriteAll(l.T("old"), "old");
                            ::chmod(l.T("old").c_str(), 0600);
                        })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FolderAcl(l.WT("old"), EvilFolderMeta());
                        }))
                        .Needle("old")
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_EQ(LStat(l.T("old")).st_mode & 07777, 0600u);
                            EXPECT_EQ(LStat(l.T("old")).st_uid, 0u);
                        }));
    for (const std::string suffix : {"", "/", "//", "/."})
        cases.push_back(Case("a hard link to a sentinel file, path '" + suffix + "'")
                            .Plant([](const HostileLayout& l) {
                                Must(::link((l.sentinel / "hard").c_str(), l.T("hl").c_str()) == 0, "link");
                            })
                            .Send(Cmds([suffix](const HostileLayout& l, GuestCommandWriter& w) {
                                w.FolderAcl(l.WT("hl" + suffix), EvilFolderMeta());
                            }))
                            .Needle("hl"));
    cases.push_back(Case("a folder that does not exist")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FolderAcl(l.WT("missing"), EvilFolderMeta());
                        }))
                        .Needle("missing"));
    RunCases(cases);
}

// The owner and group 0xFFFFFFFF mean "no change" to the system: refused like any
// other invalid field, for folders and files alike.
TEST(HostileGuest, OwnerOrGroupOfAllOnesIsRefused) {
    auto meta = [](std::uint32_t type, bool uid) {
        auto m = FileMeta();
        util::CFileInfo info;
        info.mode = type | 0755;
        info.uid = uid ? 0xFFFFFFFFu : 0;
        info.gid = uid ? 0 : 0xFFFFFFFFu;
        info.mtimeSec = 1600000000;
        return std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
    };
    std::vector<SCase> cases;
    for (const bool uid : {true, false}) {
        // The record is refused as it is read, which stops the connection at once:
        // the folder is made first, so that its command is not dropped on the way.
        cases.push_back(Case(std::string("folder with ") + (uid ? "owner" : "group") + " 0xFFFFFFFF")
                            .Send([meta, uid](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w,
                                              std::vector<GuestEvent>& e) {
                                w.Folder(l.WT("d"));
                                ASSERT_TRUE(ReadEventsUntil(s, e, IsFolderStat)) << "no Stat event for the folder";
                                w.FolderAcl(l.WT("d"), meta(S_IFDIR, uid));
                            })
                            .Needle("d")
                            .Made({"d"}));
        cases.push_back(Case(std::string("file with ") + (uid ? "owner" : "group") + " 0xFFFFFFFF")
                            .Send(Cmds([meta, uid](const HostileLayout& l, GuestCommandWriter& w) {
                                w.FileWithData(l.WT("f"), "data", meta(S_IFREG, uid));
                            }))
                            .Needle("f"));
    }
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// Retries nobody asked for
// ---------------------------------------------------------------------------------

namespace {

bool IsRetryRequest(const GuestEvent& e) { return e.code == EEvent::BlockRetry; }

// target/f of 10 bytes whose only block arrives damaged; `answer` gets the guest's
// request for it.
CaseSend AskedFor(std::function<void(const HostileLayout&, GuestSession&, GuestCommandWriter&, std::vector<GuestEvent>&,
                                     const GuestEvent&)>
                      answer) {
    return [answer](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e) {
        w.File(l.WT("f"), 10, FileMeta(0640));
        w.Block(0, "0123456789", {true, false, true});
        ASSERT_TRUE(ReadEventsUntil(s, e, IsRetryRequest)) << "the guest did not ask for the damaged block";
        const GuestEvent asked = e.back();  // `e` grows while the answer reads on
        answer(l, s, w, e, asked);
    };
}
void Answer(GuestCommandWriter& w, const GuestEvent& asked, const std::wstring& target, long offset,
            const std::string& bytes) {
    w.BlockRetry(asked.tryNumber, asked.sourcePath, target, offset, bytes);
}

}  // namespace

TEST(HostileGuest, RetriesNobodyAskedForAreRefused) {
    std::vector<SCase> cases;
    cases.push_back(Case("a file this stream finished")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("done"), "done content", FileMeta(0640));
                            w.BlockRetry(1, l.WT("done"), l.WT("done"), 0, "EVIL");
                        }))
                        .Needle("done")
                        .Made({"done"})
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_EQ(Content(l.T("done")), "done content");
                        }));
    cases.push_back(
        Case("the first item")
            .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                w.BlockRetry(1, l.WT("first"), l.WT("first"), 2, "EVIL");
            }))
            .Needle("first")
            .Check([](const HostileLayout& l, bool, const SOutcome&) { EXPECT_EQ(Content(l.T("first")), "first"); }));
    cases.push_back(Case("an unrelated file that was there")
                        .Plant([](const HostileLayout& l) { WriteAll(l.T("existing"), "existing content"); })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.BlockRetry(1, l.WT("existing"), l.WT("existing"), 0, "EVIL");
                        }))
                        .Needle("existing")
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_EQ(Content(l.T("existing")), "existing content");
                        }));
    cases.push_back(Case("a sentinel file named by its own path")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.BlockRetry(1, l.sentinel.W("victim"), l.sentinel.W("victim"), 0, "EVIL");
                        }))
                        .Needle("victim"));
    cases.push_back(Case("a hard link to a sentinel file")
                        .Plant([](const HostileLayout& l) {
                            Must(::link((l.sentinel / "hard").c_str(), l.T("hl").c_str()) == 0, "link");
                        })
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.BlockRetry(1, l.WT("hl"), l.WT("hl"), 0, "EVIL");
                        }))
                        .Needle("hl"));
    cases.push_back(Case("the current file, for a block that arrived intact")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.File(l.WT("cur"), 10, FileMeta());
                            w.Block(0, "01234");
                            w.BlockRetry(1, l.WT("cur"), l.WT("cur"), 0, "EVIL!");
                        }))
                        .Needle("cur"));
    cases.push_back(Case("a damaged retry nobody asked for")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.BlockRetry(1, l.WT("first"), l.WT("first"), 0, "EVIL", {true, false, true});
                        }))
                        .Needle("first")
                        .Check([](const HostileLayout&, bool, const SOutcome& o) {
                            EXPECT_TRUE(OfCode(o.events, EEvent::BlockRetry).empty()) << "asked for it itself";
                        }));
    cases.push_back(
        Case("the asked block at another offset")
            .Send(AskedFor([](const HostileLayout&, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&,
                              const GuestEvent& asked) { Answer(w, asked, asked.targetPath, 1, "123456789"); }))
            .Needle("f"));
    cases.push_back(
        Case("the asked block with another size")
            .Send(AskedFor([](const HostileLayout&, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&,
                              const GuestEvent& asked) { Answer(w, asked, asked.targetPath, 0, "01234"); }))
            .Needle("f"));
    cases.push_back(
        Case("the asked block for another file")
            .Plant([](const HostileLayout& l) { WriteAll(l.T("existing"), "existing content"); })
            .Send(AskedFor([](const HostileLayout& l, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&,
                              const GuestEvent& asked) { Answer(w, asked, l.WT("existing"), 0, "0123456789"); }))
            .Needle("existing")
            .Check([](const HostileLayout& l, bool, const SOutcome&) {
                EXPECT_EQ(Content(l.T("existing")), "existing content");
            }));
    cases.push_back(
        Case("the asked block answered twice")
            .Send(AskedFor([](const HostileLayout&, GuestSession& s, GuestCommandWriter& w, std::vector<GuestEvent>& e,
                              const GuestEvent& asked) {
                Answer(w, asked, asked.targetPath, 0, "0123456789");
                ASSERT_TRUE(ReadEventsUntil(s, e, IsFileStat)) << "the answer did not finish the file";
                Answer(w, asked, asked.targetPath, 0, "EVIL!EVIL!");
            }))
            .Needle("f")
            .Made({"f"})
            .Check([](const HostileLayout& l, bool, const SOutcome&) { EXPECT_EQ(Content(l.T("f")), "0123456789"); }));
    // The one retry that is accepted: the block the guest asked for, once.
    cases.push_back(
        Case("the asked block")
            .Send(AskedFor([](const HostileLayout&, GuestSession&, GuestCommandWriter& w, std::vector<GuestEvent>&,
                              const GuestEvent& asked) { Answer(w, asked, asked.targetPath, 0, "0123456789"); }))
            .Accepted()
            .Check([](const HostileLayout& l, bool, const SOutcome& o) {
                EXPECT_EQ(Content(l.T("f")), "0123456789");
                EXPECT_EQ(LStat(l.T("f")).st_mode & 07777, 0640u);
                EXPECT_EQ(o.FilesRestored(), 2);
            }));
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// Blocks out of place
// ---------------------------------------------------------------------------------

// target/f is there before the restore ("original f", mode 0600) and is restored with
// 10 announced bytes. A block that does not continue the file where its written bytes
// end, or that goes past the announced size, fails the connection: the restored file
// never takes a final name or counts as restored, and the original stays.
TEST(HostileGuest, BlocksOutOfPlaceAreRefused) {
    const std::string data = "0123456789";
    struct SBlocks {
        std::string name;
        std::vector<std::pair<long, std::string>> blocks;
    };
    const SBlocks table[] = {
        {"past the announced size in one block", {{0, data + "X"}}},
        {"past the announced size in the second block", {{0, data.substr(0, 6)}, {6, "6789X"}}},
        {"overlapping the previous block", {{0, data.substr(0, 6)}, {4, data.substr(4)}}},
        {"the same block twice", {{0, data.substr(0, 5)}, {0, data.substr(0, 5)}}},
        {"leaving a gap", {{0, data.substr(0, 4)}, {6, data.substr(6)}}},
        {"not starting at the beginning", {{1, data.substr(1)}}},
        {"at a negative offset", {{-1, data}}},
        {"far past the end", {{1L << 40, data}}},
    };
    auto original = [](const HostileLayout& l) {
        WriteAll(l.T("f"), "original f");
        Must(::chmod(l.T("f").c_str(), 0600) == 0, "chmod");
    };
    auto originalStays = [](const HostileLayout& l, bool, const SOutcome& o) {
        EXPECT_EQ(Content(l.T("f")), "original f");
        EXPECT_EQ(LStat(l.T("f")).st_mode & 07777, 0600u);
        EXPECT_EQ(o.FilesRestored(), 1) << "a file counted as restored";
    };
    std::vector<SCase> cases;
    for (const auto& t : table)
        cases.push_back(Case(t.name)
                            .Plant(original)
                            .Send(Cmds([t](const HostileLayout& l, GuestCommandWriter& w) {
                                w.File(l.WT("f"), 10, FileMeta(0644));
                                for (const auto& [offset, bytes] : t.blocks) w.Block(offset, bytes);
                            }))
                            .Needle("f")
                            .Check(originalStays));
    cases.push_back(Case("the rest of a file after the next file began")
                        .Plant(original)
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.File(l.WT("f"), 10, FileMeta(0644));
                            w.Block(0, "01234");
                            w.File(l.WT("g"), 5, FileMeta(0644));
                            w.Block(5, "56789");
                        }))
                        .Needle("target/")
                        .Check(originalStays));

    // Without a current file there is nothing to write: the guest may log or refuse,
    // but no byte lands anywhere.
    cases.push_back(Case("a block after its file was finished")
                        .Plant(original)
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.FileWithData(l.WT("f"), "new f", FileMeta(0640));
                            w.Block(5, "EVIL!");
                        }))
                        .EitherWay()
                        .Check([](const HostileLayout& l, bool overwrite, const SOutcome&) {
                            const std::string restored = overwrite ? l.T("f") : l.T("f.RESTORED-T");
                            EXPECT_EQ(Content(restored), "new f");
                            EXPECT_EQ(LStat(restored).st_mode & 07777, 0640u);
                            if (!overwrite) {
                                EXPECT_EQ(Content(l.T("f")), "original f");
                            }
                        }));
    cases.push_back(Case("a block after an empty file")
                        .Send(Cmds([](const HostileLayout& l, GuestCommandWriter& w) {
                            w.File(l.WT("e"), 0, FileMeta(0640));
                            w.Block(0, "EVIL");
                        }))
                        .EitherWay()
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_TRUE(IsFile(l.T("e")));
                            EXPECT_EQ(Content(l.T("e")), "");
                        }));
    cases.push_back(Case("a block before any file of a request")
                        .Plant(original)
                        .Send(Cmds([](const HostileLayout&, GuestCommandWriter& w) {
                            w.TaskSettings(true, L"T");
                            w.Block(0, "EVIL");
                        }))
                        .EitherWay()
                        .Check([](const HostileLayout& l, bool, const SOutcome&) {
                            EXPECT_EQ(ListTree(l.T()), (std::vector<std::string>{"f", "first"}));
                            EXPECT_EQ(Content(l.T("first")), "first");
                            EXPECT_EQ(Content(l.T("f")), "original f");
                        }));
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// A file that waits for a retried block
// ---------------------------------------------------------------------------------

// target/f is there before ("original f", 0600); its restored copy of 10 bytes has its
// only block damaged. Until the retry arrives the copy has no final name, whatever
// comes in between; an Exit before the retry reports it, and the original stays.
TEST(HostileGuest, FileWaitingForARetryHasNoFinalNameUntilItIsComplete) {
    auto original = [](const HostileLayout& l) {
        WriteAll(l.T("f"), "original f");
        Must(::chmod(l.T("f").c_str(), 0600) == 0, "chmod");
    };
    auto isOriginal = [](const HostileLayout& l) {
        return Content(l.T("f")) == "original f" && (LStat(l.T("f")).st_mode & 07777) == 0600;
    };
    std::vector<SCase> cases;
    cases.push_back(Case("Exit while the retry is awaited")
                        .Plant(original)
                        .Send(AskedFor([](const HostileLayout&, GuestSession&, GuestCommandWriter&,
                                          std::vector<GuestEvent>&, const GuestEvent&) {}))
                        .Needle("/f")
                        .Check([isOriginal](const HostileLayout& l, bool, const SOutcome& o) {
                            EXPECT_TRUE(isOriginal(l));
                            EXPECT_TRUE(RefusedWith(o, "10")) << "the missing bytes";
                            EXPECT_EQ(o.FilesRestored(), 1);
                        }));
    cases.push_back(Case("the retry answered after the next file")
                        .Plant(original)
                        .Send(AskedFor([isOriginal](const HostileLayout& l, GuestSession& s, GuestCommandWriter& w,
                                                    std::vector<GuestEvent>& e, const GuestEvent& asked) {
                            w.FileWithData(l.WT("g"), "next", FileMeta(0600));
                            ASSERT_TRUE(ReadEventsUntil(s, e, IsFileStat)) << "the next file was not restored";
                            EXPECT_TRUE(isOriginal(l)) << "the copy took its name before its data";
                            EXPECT_FALSE(Exists(l.T("f.RESTORED-T"))) << "the copy took its name before its data";
                            Answer(w, asked, asked.targetPath, 0, "0123456789");
                        }))
                        .Accepted()
                        .Check([isOriginal](const HostileLayout& l, bool overwrite, const SOutcome& o) {
                            const std::string copy = overwrite ? l.T("f") : l.T("f.RESTORED-T");
                            EXPECT_EQ(Content(copy), "0123456789");
                            EXPECT_EQ(LStat(copy).st_mode & 07777, 0640u);
                            if (!overwrite) {
                                EXPECT_TRUE(isOriginal(l));
                            }
                            EXPECT_EQ(Content(l.T("g")), "next");
                            EXPECT_EQ(o.FilesRestored(), 3);
                        }));
    RunCases(cases);
}

// ---------------------------------------------------------------------------------
// A valid restore cut short anywhere
// ---------------------------------------------------------------------------------

namespace {

// One item of the valid restore, below target/.
struct SItem {
    std::string rel;
    char kind;         // 'd' folder, 'f' file, 'l' symbolic link, 'm' folder metadata
    std::string data;  // file content or link text
    std::uint32_t perms = 0;
    std::size_t begun = 0;  // stream offset where its first command ends
    std::size_t done = 0;   // stream offset where its last command ends
};

// Before the restore target/tree holds older versions of some of the files.
struct SOriginal {
    const char* rel;
    const char* content;
};
const SOriginal kOriginals[] = {
    {"tree/big", "old big"}, {"tree/small", "old small"}, {"tree/empty", "old empty"}, {"tree/sub/a", "old a"}};
const std::uint32_t kOriginalPerms = 0604;
const std::int64_t kRestoredMtime = 1600000000;

void PlantOriginals(const HostileLayout& l) {
    Must(::mkdir(l.T("tree").c_str(), 0755) == 0 && ::mkdir(l.T("tree/sub").c_str(), 0755) == 0, "mkdir tree");
    for (const auto& o : kOriginals) {
        WriteAll(l.T(o.rel), o.content);
        Must(::chmod(l.T(o.rel).c_str(), kOriginalPerms) == 0, "chmod");
    }
}

// The stream of a whole valid restore as the appliance sends it, with the end offset of
// every command and the offsets at which each item begins and is complete.
struct SValidRestore {
    std::string bytes;
    std::vector<std::size_t> ends;   // end of each command, in order
    std::vector<std::size_t> stats;  // end of each command the guest answers with a Stat event
    std::vector<SItem> items;
};

SValidRestore BuildValidRestore(const HostileLayout& l, bool overwrite) {
    SValidRestore r;
    BufferStream buffer;
    CLinuxFlrStream stream(buffer);
    GuestCommandWriter w(stream);
    auto ended = [&](bool stat) {
        r.ends.push_back(buffer.bytes.size());
        if (stat) r.stats.push_back(buffer.bytes.size());
    };
    auto item = [&](SItem i) {
        i.done = buffer.bytes.size();
        r.items.push_back(std::move(i));
    };
    auto file = [&](const std::string& rel, const std::string& data, std::uint32_t perms) {
        w.File(l.WT(rel), static_cast<long>(data.size()), Meta(S_IFREG | perms, kRestoredMtime, 5000));
        ended(data.empty());
        const std::size_t begun = buffer.bytes.size();
        for (std::size_t off = 0; off < data.size(); off += filerestore::linuxflr::kDataBlockSize) {
            w.Block(static_cast<long>(off), data.substr(off, filerestore::linuxflr::kDataBlockSize));
            ended(true);
        }
        item({rel, 'f', data, perms, begun});
    };
    auto one = [&](const std::string& rel, char kind, const std::string& data, std::uint32_t perms,
                   const std::function<void()>& write) {
        write();
        ended(kind == 'd' || kind == 'l');
        item({rel, kind, data, perms, buffer.bytes.size()});
    };
    one("", 's', "", 0, [&] { w.TaskSettings(overwrite, L"T"); });
    file("first", "first", 0644);
    one("tree", 'd', "", 0, [&] { w.Folder(l.WT("tree")); });
    file("tree/big", Bytes(2 * 1048576 + 524288 + 7, 21), 0640);
    file("tree/small", Bytes(100, 22), 0600);
    file("tree/empty", "", 0444);
    one("tree/sub", 'd', "", 0, [&] { w.Folder(l.WT("tree/sub")); });
    file("tree/sub/a", Bytes(1048576 + 3, 23), 0660);
    one("tree/sub/l", 'l', "../small", 0, [&] { w.Symlink(l.WT("tree/sub/l"), L"../small"); });
    one("tree/sub", 'm', "", 0710, [&] { w.FolderAcl(l.WT("tree/sub"), FolderMeta(0710)); });
    one("tree", 'm', "", 0750, [&] { w.FolderAcl(l.WT("tree"), FolderMeta(0750)); });
    r.bytes = std::move(buffer.bytes);
    return r;
}

// Where the restored copy of `rel` lives: a kept tree is restored under a new name.
std::string Restored(const HostileLayout& l, bool overwrite, const std::string& rel) {
    if (overwrite || rel.rfind("tree", 0) != 0) return l.T(rel);
    return l.T("tree.RESTORED-T" + rel.substr(4));
}

bool IsRestoredFile(const std::string& path, const SItem& i) {
    const struct stat st = LStat(path);
    return S_ISREG(st.st_mode) && Content(path) == i.data && (st.st_mode & 07777) == i.perms &&
           st.st_mtim.tv_sec == kRestoredMtime;
}
bool IsOriginal(const std::string& path, const SOriginal& o) {
    const struct stat st = LStat(path);
    return S_ISREG(st.st_mode) && Content(path) == o.content && (st.st_mode & 07777) == kOriginalPerms;
}
const SOriginal* OriginalOf(const std::string& rel) {
    for (const auto& o : kOriginals)
        if (rel == o.rel) return &o;
    return nullptr;
}

// What must hold after the restore stopped at `cut`: nothing beside the target
// changed; target/ holds only the restore's own names (no temporary file); each file
// is whole (data and metadata) or absent, and in overwrite mode an original that is not
// yet replaced is whole. `exited`: the appliance sent Exit at `cut`, so everything
// complete before it is there, and a file begun but unfinished is reported before Exit.
void CheckCut(const HostileLayout& l, bool overwrite, const SValidRestore& r, std::size_t cut, bool exited,
              const std::vector<std::string>& sentinelBefore, const SOutcome& outcome, const std::string& label) {
    EXPECT_TRUE(Unchanged(sentinelBefore, l.sentinel.Snapshot())) << label;
    std::set<std::string> allowed = {"tree", "tree/sub"};
    for (const auto& i : r.items)
        if (!i.rel.empty()) {
            allowed.insert(i.rel);
            allowed.insert(Restored(l, overwrite, i.rel).substr(l.T().size() + 1));
        }
    for (const auto& name : ListTree(l.T())) EXPECT_TRUE(allowed.count(name)) << label << ": unexpected " << name;

    for (const auto& o : kOriginals) {
        if (!overwrite) {
            EXPECT_TRUE(IsOriginal(l.T(o.rel), o)) << label << ": original " << o.rel;
        }
    }
    const SItem* pending = nullptr;
    for (const auto& i : r.items) {
        const std::string path = Restored(l, overwrite, i.rel);
        const bool complete = i.done <= cut;
        if (i.kind == 'f') {
            const SOriginal* original = overwrite ? OriginalOf(i.rel) : nullptr;
            if (i.begun <= cut && !complete) pending = &i;
            if (Exists(path)) {
                EXPECT_TRUE(IsRestoredFile(path, i) || (original && IsOriginal(path, *original)))
                    << label << ": " << i.rel << " is neither the whole restored file nor the original ("
                    << Content(path).size() << " bytes, mode " << std::oct << (LStat(path).st_mode & 07777) << ")";
                if (!complete) {
                    EXPECT_FALSE(IsRestoredFile(path, i)) << label << ": " << i.rel << " restored before its data";
                }
            } else {
                EXPECT_FALSE(original) << label << ": original " << i.rel << " lost";
            }
            if (exited && complete) {
                EXPECT_TRUE(IsRestoredFile(path, i)) << label << ": " << i.rel << " missing";
            }
        } else if (i.kind == 'l') {
            if (Exists(path)) {
                EXPECT_EQ(LinkText(path), i.data) << label;
            }
            if (exited && complete) {
                EXPECT_TRUE(IsLink(path)) << label << ": " << i.rel << " missing";
            }
        } else if (i.kind == 'd') {
            if (exited && complete) {
                EXPECT_TRUE(IsDir(path)) << label << ": " << i.rel << " missing";
            }
        } else if (i.kind == 'm') {
            if (exited && complete) {
                EXPECT_EQ(LStat(path).st_mode & 07777, i.perms) << label << ": " << i.rel;
            }
        }
    }
    if (exited) {
        EXPECT_TRUE(outcome.EndsWithExit()) << label;
        if (pending) {
            const std::string name = pending->rel.substr(pending->rel.rfind('/') + 1);
            EXPECT_TRUE(RefusedWith(outcome, "/" + name)) << label << ": unfinished " << pending->rel;
            // Blocks before the cut are whole (it falls between commands), all of 1 MiB.
            long written = 0;
            for (const std::size_t end : r.ends)
                if (end > pending->begun && end <= cut) written += filerestore::linuxflr::kDataBlockSize;
            const std::string missing = std::to_string(static_cast<long>(pending->data.size()) - written);
            EXPECT_TRUE(RefusedWith(outcome, missing)) << label << ": the missing bytes of " << pending->rel;
        } else {
            EXPECT_FALSE(outcome.Refused()) << label << ": " << outcome.Describe();
        }
    }
}

// Offsets to cut at: every command's end, one byte into it, its middle and, for a
// block, one byte before its end.
std::vector<std::size_t> CutPoints(const SValidRestore& r, bool boundariesOnly) {
    std::set<std::size_t> cuts;
    std::size_t start = 0;
    for (const std::size_t end : r.ends) {
        cuts.insert(end);
        if (!boundariesOnly) {
            cuts.insert(start + 1);
            cuts.insert(start + (end - start) / 2);
            if (end - start > 1000) cuts.insert(end - 1);
        }
        start = end;
    }
    return {cuts.begin(), cuts.end()};
}

void RunCuts(bool exited) {
    LogCapture quiet;
    std::vector<std::pair<bool, std::size_t>> runs;
    for (const bool overwrite : {true, false}) {
        HostileLayout probe;
        for (const std::size_t cut : CutPoints(BuildValidRestore(probe, overwrite), exited))
            runs.push_back({overwrite, cut});
    }
    ForEachInParallel(runs.size(), [&](std::size_t n) {
        const auto [overwrite, cut] = runs[n];
        HostileLayout layout;
        PlantOriginals(layout);
        const SValidRestore restore = BuildValidRestore(layout, overwrite);
        ASSERT_LE(cut, restore.bytes.size());
        const auto before = layout.sentinel.Snapshot();
        const std::string label = std::string(overwrite ? "overwrite" : "keep") + ", cut at " + std::to_string(cut) +
                                  " of " + std::to_string(restore.bytes.size());
        SOutcome outcome;
        {
            GuestSession session;
            session.ApplianceEnd().write(restore.bytes.data(), static_cast<long>(cut));
            if (exited) {
                outcome.events = session.Finish();
            } else {
                // Let the guest carry out everything before the cut first, so that the
                // break finds it in the middle of its work.
                const auto stats = std::count_if(restore.stats.begin(), restore.stats.end(),
                                                 [cut = cut](std::size_t end) { return end <= cut; });
                long seen = 0;
                if (stats > 0)
                    ReadEventsUntil(session, outcome.events,
                                    [&](const GuestEvent& e) { return e.code == EEvent::Stat && ++seen >= stats; });
            }
            session.CloseAppliance();
            EXPECT_TRUE(session.WaitDone(GuestSession::kWatchdogSeconds)) << label;
        }
        CheckCut(layout, overwrite, restore, cut, exited, before, outcome, label);
    });
}

}  // namespace

// The stream breaks off anywhere in a valid restore.
TEST(HostileGuest, StreamCutAnywhereLeavesOnlyWholeFiles) { RunCuts(false); }

// The appliance says Exit after any command of a valid restore.
TEST(HostileGuest, ExitAfterAnyCommandLeavesOnlyWholeFilesAndReportsTheUnfinished) { RunCuts(true); }
