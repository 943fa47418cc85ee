// What the guest does with each command: folders, links, files and blocks, new names
// for kept items, the rename mapping, retries and planted links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "GuestSession.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/guest/LinuxFlrTaskCompleteCommand.h"
#include "platform/PosixAcl.h"

using namespace guest_test;

namespace {

class GuestCompletion : public ::testing::Test {
protected:
    // One connection: `send` writes the commands, then Exit; returns the events.
    std::vector<GuestEvent> Run(const std::function<void(GuestCommandWriter&)>& send) {
        GuestSession session;
        send(session.Writer());
        auto events = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        EXPECT_FALSE(events.empty());
        if (!events.empty()) {
            EXPECT_EQ(events.back().code, EEvent::Exit);
        }
        return events;
    }
    static std::vector<std::string> Exceptions(const std::vector<GuestEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : OfCode(events, EEvent::Exception)) out.push_back(e.text);
        return out;
    }
    std::string P(const std::string& rest) const { return dir / rest; }
    std::wstring W(const std::string& rest) const { return dir.W(rest); }

    LogCapture log;
    TempDir dir;
};

}  // namespace

// ---------------------------------------------------------------------------------
// New names at a glance
// ---------------------------------------------------------------------------------

TEST_F(GuestCompletion, KeptFolderGetsNewNameThatRedirectsItsContentsAndMetadata) {
    ::mkdir(P("a").c_str(), 0755);
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(false, L"T");
        w.Folder(W("a"));
        w.FileWithData(W("a/f.txt"), "abc", FileMeta());
        w.FolderAcl(W("a"), FolderMeta(0710));
    });
    EXPECT_EQ(Exceptions(events), std::vector<std::string>());
    EXPECT_TRUE(IsDir(P("a.RESTORED-T")));
    EXPECT_EQ(ReadAll(P("a.RESTORED-T/f.txt")), "abc");
    EXPECT_FALSE(Exists(P("a/f.txt")));
    EXPECT_EQ(LStat(P("a.RESTORED-T")).st_mode & 07777, 0710u);
    EXPECT_EQ(LStat(P("a")).st_mode & 07777, 0755u);
    EXPECT_TRUE(log.Has("[LinuxFLR] Local path mapping has been added for renamed directory '" + P("a") + "/' --> '" +
                        P("a.RESTORED-T") + "/'"));
    EXPECT_TRUE(log.Has("[LinuxFLR] Restoring folder acl '" + P("a.RESTORED-T") + "'"));
    auto totals = Totals(events);
    EXPECT_EQ(totals.folders, 1);
    EXPECT_EQ(totals.files, 1);
    EXPECT_EQ(totals.bytes, 3);
}

TEST_F(GuestCompletion, RenamedFolderReceivesItsAccessAndDefaultAcl) {
    // The ACL is taken from a real folder, as the appliance would collect it.
    ::mkdir(P("src").c_str(), 0750);
    ASSERT_EQ(std::system(("setfacl -m u:1234:r-x,g:2345:rwx -d -m u:1234:rwx,o::- '" + P("src") + "'").c_str()), 0);
    const util::CPosixAclValue acl = linuxacl::CLinuxAcl::GetAclForFile(P("src"));
    ASSERT_FALSE(acl.accessAcl.empty());
    ASSERT_FALSE(acl.defaultAcl.empty());
    ::mkdir(P("a").c_str(), 0755);
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(false, L"T");
        w.Folder(W("a"));
        w.FolderAcl(W("a"), Meta(S_IFDIR | 0750, 1600000000, 0, acl));
    });
    EXPECT_EQ(linuxacl::CLinuxAcl::GetAclForFile(P("a.RESTORED-T")), acl);
    EXPECT_TRUE(linuxacl::CLinuxAcl::GetAclForFile(P("a")).Empty());
}

TEST_F(GuestCompletion, KeptFolderCountsUpWhenTheNewNameIsTaken) {
    struct Case {
        std::vector<std::string> taken;
        std::string expected;
    };
    const Case cases[] = {
        {{"x"}, "x.RESTORED-T"},
        {{"x", "x.RESTORED-T"}, "x.RESTORED-T-1"},
        {{"x", "x.RESTORED-T", "x.RESTORED-T-1"}, "x.RESTORED-T-2"},
    };
    for (const auto& c : cases) {
        TempDir local;
        for (const auto& t : c.taken) ::mkdir((local / t).c_str(), 0755);
        Run([&](GuestCommandWriter& w) {
            w.TaskSettings(false, L"T");
            w.Folder(local.W("x"));
        });
        EXPECT_TRUE(IsDir(local / c.expected)) << c.expected;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.Path()), {}),
                  static_cast<long>(c.taken.size() + 1));
    }
}

TEST_F(GuestCompletion, FolderInEitherMode) {
    struct Case {
        bool overwrite;
        bool exists;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        TempDir local;
        if (c.exists) {
            ::mkdir((local / "d").c_str(), 0755);
            WriteAll(local / "d/old", "old");
        }
        LogCapture caseLog;
        auto events = Run([&](GuestCommandWriter& w) {
            w.TaskSettings(c.overwrite, L"T");
            w.Folder(local.W("d"));
        });
        // Stat events are summed over short spans of time: how many carry the count
        // depends on timing, the sum does not.
        const StatTotals totals = Totals(events);
        EXPECT_EQ(totals.folders, 1);
        EXPECT_EQ(totals.files, 0);
        EXPECT_TRUE(IsDir(local / "d"));
        if (c.exists) {
            EXPECT_EQ(ReadAll(local / "d/old"), "old");
        }
        EXPECT_FALSE(caseLog.Has("Local path mapping has been added"));
        EXPECT_TRUE(caseLog.Has("[LinuxFLR] Restoring folder " + (local / "d")));
    }
}

TEST_F(GuestCompletion, KeptFolderBeforeAnySettingsUsesFourteenZeros) {
    ::mkdir(P("d").c_str(), 0755);
    Run([&](GuestCommandWriter& w) { w.Folder(W("d")); });
    EXPECT_TRUE(IsDir(P("d.RESTORED-00000000000000")));
}

TEST_F(GuestCompletion, SymlinkInEitherMode) {
    struct Case {
        bool overwrite;
        std::vector<std::pair<std::string, std::string>> before;  // link name -> text
        std::string expectedName;
    };
    const Case cases[] = {
        {false, {{"l", "old"}}, "l.RESTORED-T"},
        // What stands at the new name is kept too.
        {false, {{"l", "old"}, {"l.RESTORED-T", "older"}}, "l.RESTORED-T-1"},
        {true, {{"l", "old"}}, "l"},
        {false, {}, "l"},
    };
    for (const auto& c : cases) {
        TempDir local;
        for (const auto& [name, text] : c.before) ASSERT_EQ(::symlink(text.c_str(), (local / name).c_str()), 0);
        auto events = Run([&](GuestCommandWriter& w) {
            w.TaskSettings(c.overwrite, L"T");
            w.Symlink(local.W("l"), L"../new target");
        });
        EXPECT_EQ(LinkText(local / c.expectedName), "../new target") << c.expectedName;
        for (const auto& [name, text] : c.before)
            if (name != c.expectedName) {
                EXPECT_EQ(LinkText(local / name), text);
            }
        auto stats = OfCode(events, EEvent::Stat);
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0].files, 1);
        EXPECT_EQ(stats[0].folders, 0);
    }
}

TEST_F(GuestCompletion, FileInEitherMode) {
    struct Case {
        bool overwrite;
        std::vector<std::string> before;
        std::string expectedName;
    };
    const Case cases[] = {
        {false, {"f.txt"}, "f.txt.RESTORED-T"},
        {false, {"f.txt", "f.txt.RESTORED-T"}, "f.txt.RESTORED-T-1"},
        {true, {"f.txt"}, "f.txt"},
        {true, {}, "f.txt"},
    };
    for (const auto& c : cases) {
        TempDir local;
        for (const auto& name : c.before) WriteAll(local / name, "previous content " + name);
        Run([&](GuestCommandWriter& w) {
            w.TaskSettings(c.overwrite, L"T");
            w.FileWithData(local.W("f.txt"), "new", FileMeta(0600));
        });
        EXPECT_EQ(ReadAll(local / c.expectedName), "new") << c.expectedName;
        if (c.expectedName != "f.txt") {
            for (const auto& name : c.before) EXPECT_EQ(ReadAll(local / name), "previous content " + name);
        }
    }
}

// In a folder the request made, what the restore itself put at a name earlier (a peer
// sending an item twice) is met when the name is taken, as anywhere else.
TEST_F(GuestCompletion, FileAgainInAFolderTheRequestMade) {
    struct Case {
        bool overwrite;
        bool folderFirst;  // a folder, else a file, stands at the name
        std::string newCopy;
    };
    const Case cases[] = {
        {false, false, "new/f.txt.RESTORED-T"},
        {true, false, "new/f.txt"},
        {false, true, "new/f.txt.RESTORED-T"},
        {true, true, "new/f.txt.RESTORED-T"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.overwrite ? "overwrite" : "keep") + (c.folderFirst ? ", folder" : ", file"));
        TempDir local;
        Run([&](GuestCommandWriter& w) {
            w.TaskSettings(c.overwrite, L"T");
            w.Folder(local.W("new"));
            if (c.folderFirst)
                w.Folder(local.W("new/f.txt"));
            else
                w.FileWithData(local.W("new/f.txt"), "first", FileMeta(0600));
            w.FileWithData(local.W("new/f.txt"), "second", FileMeta(0600));
        });
        EXPECT_EQ(ReadAll(local / c.newCopy), "second");
        if (c.folderFirst) {
            EXPECT_TRUE(std::filesystem::is_directory(local / "new/f.txt"));
        } else if (!c.overwrite) {
            EXPECT_EQ(ReadAll(local / "new/f.txt"), "first");
        }
    }
}

TEST_F(GuestCompletion, OverwriteFallsBackToANewNameWhenTheOldItemCannotBeDeleted) {
    // A non-empty folder stands where a file is restored.
    ::mkdir(P("f.txt").c_str(), 0755);
    WriteAll(P("f.txt/inner"), "x");
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.FileWithData(W("f.txt"), "new", FileMeta());
    });
    EXPECT_TRUE(log.Has("[LinuxFLR] Failed to prepare restoration for file '" + P("f.txt") +
                        "' in overwrite mode, switching to keep existing mode"));
    EXPECT_EQ(ReadAll(P("f.txt.RESTORED-T")), "new");
    EXPECT_EQ(ReadAll(P("f.txt/inner")), "x");
}

// ---------------------------------------------------------------------------------
// Restore requests: first-item folders and the rename mapping
// ---------------------------------------------------------------------------------

TEST_F(GuestCompletion, FirstItemOfEachRequestCreatesItsMissingParents) {
    ::mkdir(P("x").c_str(), 0755);
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.Folder(W("x/y/z"));
        w.Folder(W("x/y/z/w"));
        w.TaskSettings(true, L"T");
        w.Symlink(W("p/q/l"), L"t");
    });
    EXPECT_TRUE(IsDir(P("x/y/z/w")));
    EXPECT_TRUE(IsLink(P("p/q/l")));
    EXPECT_EQ(log.Count("[LinuxFLR] Creating directory '"), 3);
    EXPECT_TRUE(log.Has("[LinuxFLR] Creating directory '" + P("x/y") + "'"));
    EXPECT_LT(log.IndexOf("Creating directory '" + P("p") + "'"), log.IndexOf("Creating directory '" + P("p/q") + "'"));
}

TEST_F(GuestCompletion, SecondItemOfARequestDoesNotCreateParents) {
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.Folder(W("a"));
        w.Folder(W("missing/b"));
    });
    EXPECT_TRUE(IsDir(P("a")));
    EXPECT_FALSE(Exists(P("missing")));
    ASSERT_EQ(Exceptions(events).size(), 1u);
    EXPECT_EQ(Exceptions(events)[0].rfind("(Guest) ", 0), 0u);
}

TEST_F(GuestCompletion, RenameMappingLastsForItsRestorePoint) {
    ::mkdir(P("a").c_str(), 0755);
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(false, L"T1");
        w.Folder(W("a"));
        w.TaskSettings(true, L"T1");  // next request of the same restore point
        w.FileWithData(W("a/g"), "g", FileMeta());
        w.TaskSettings(true, L"T2");  // another restore point
        w.FileWithData(W("a/h"), "h", FileMeta());
    });
    EXPECT_EQ(ReadAll(P("a.RESTORED-T1/g")), "g");
    EXPECT_EQ(ReadAll(P("a/h")), "h");
    EXPECT_EQ(log.Count("[LinuxFLR] Local path mapping has been cleared"), 1);
    EXPECT_GT(log.IndexOf("Local path mapping has been cleared"), log.IndexOf("point time stamp: T1"));
}

TEST_F(GuestCompletion, RenameMappingMatchesWholeComponents) {
    ::mkdir(P("a").c_str(), 0755);
    ::mkdir(P("a/b").c_str(), 0755);
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(false, L"T");
        w.Folder(W("a"));    // -> a.RESTORED-T
        w.Folder(W("a/b"));  // -> a.RESTORED-T/b (new, so no second mapping)
        w.Folder(W("ab"));   // not below a
        w.FileWithData(W("a/b/c"), "c", FileMeta());
    });
    EXPECT_EQ(ReadAll(P("a.RESTORED-T/b/c")), "c");
    EXPECT_TRUE(IsDir(P("ab")));
    EXPECT_FALSE(Exists(P("ab.RESTORED-T")));
}

TEST(GuestRenameMapping, OuterFolderWinsAndOnlyWholeComponentsMatch) {
    auto pair = io::memory_stream_t::Pair();
    CLinuxFlrStream stream(*pair.second);
    auto producer = std::make_shared<filerestore::linuxflr::CLinuxFlrEventProducer>(stream);
    filerestore::linuxflr::CLinuxFlrTaskCompleteCommand task(
        synch::CTrigger::Create(), producer,
        std::make_shared<synch::CSyncSerializedList<filerestore::linuxflr::CLinuxFlrChainCommand>>());
    task.RenameMappingAdd(L"/a", L"/a.R");
    task.RenameMappingAdd(L"/a/b/", L"/x/");
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"/a", L"/a.R"},         {L"/a/", L"/a.R"},     {L"/a/b/c", L"/a.R/b/c"},
        {L"/ab", L"/ab"},         {L"/b/", L"/b"},       {L"/a/f.txt", L"/a.R/f.txt"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(task.RenameMappingApply(in), out) << util::str_w2utf8(in);
    using Task = filerestore::linuxflr::CLinuxFlrTaskCompleteCommand;
    EXPECT_EQ(Task::AddTailSlash(L""), L"/");
    EXPECT_EQ(Task::AddTailSlash(L"/a/"), L"/a/");
    EXPECT_EQ(Task::RemoveTailSlash(L""), L"");
    EXPECT_EQ(Task::RemoveTailSlash(L"/a/"), L"/a");
    task.RenameMappingClear();
    EXPECT_EQ(task.RenameMappingApply(L"/a/b/c"), L"/a/b/c");
}

// ---------------------------------------------------------------------------------
// Files and blocks
// ---------------------------------------------------------------------------------

TEST_F(GuestCompletion, FileInBlocksIsWrittenCountedAndGetsItsMetadata) {
    const std::string data = Bytes(2 * 1048576 + 1, 3);
    auto meta = Meta(S_IFREG | 04750, 1500000000, 987654321);
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.FileWithData(W("big"), data, meta, {true, true, false});
        w.FileWithData(W("zeros"), std::string(1048576, '\0'), FileMeta(), {true, true, false});
    });
    // One Stat per block, or fewer carrying their sums: each file counts once, with
    // every byte of its blocks.
    auto stats = OfCode(events, EEvent::Stat);
    EXPECT_GE(stats.size(), 1u);
    EXPECT_LE(stats.size(), 4u);
    const auto totals = Totals(events);
    EXPECT_EQ(totals.files, 2);
    EXPECT_EQ(totals.folders, 0);
    EXPECT_EQ(totals.bytes, 3 * 1048576 + 1);
    EXPECT_EQ(ReadAll(P("big")), data);
    EXPECT_EQ(ReadAll(P("zeros")), std::string(1048576, '\0'));
    auto st = LStat(P("big"));
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_TRUE(log.Has("[LinuxFLR] Restoring file '" + P("big") + "' (size: 2097153 bytes)"));
}

TEST_F(GuestCompletion, EmptyFileIsFinishedAtOnce) {
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.File(W("empty"), 0, FileMeta(0444));
    });
    auto stats = OfCode(events, EEvent::Stat);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].files, 1);
    EXPECT_EQ(stats[0].bytes, 0);
    EXPECT_TRUE(IsFile(P("empty")));
    EXPECT_EQ(LStat(P("empty")).st_mode & 07777, 0444u);
}

TEST_F(GuestCompletion, BlockWithoutAnOpenFileIsOnlyLogged) {
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.Block(0, "lost");
    });
    EXPECT_TRUE(OfCode(events, EEvent::Stat).empty());
    EXPECT_TRUE(Exceptions(events).empty());
    EXPECT_EQ(log.Count("Failed to write data block into a file: File has not been opened", logging::level_t::err), 1);
}

// A damaged block is asked for again; its intact retry is written and finishes the
// file, whether it comes while the file is still current or after the next file.
TEST_F(GuestCompletion, RetriedBlockFinishesItsFile) {
    for (bool retryAfterNextFile : {false, true}) {
        TempDir local;
        const std::string data = Bytes(2 * 1048576 + 5, 11);
        const std::string second = data.substr(1048576, 1048576);
        GuestSession session;
        auto& w = session.Writer();
        w.TaskSettings(false, L"T");
        WriteAll(local / "f", "kept");  // the restored copy gets a new name
        w.File(local.W("f"), static_cast<long>(data.size()), FileMeta(0640));
        w.Block(0, data.substr(0, 1048576));
        w.Block(1048576, second, {true, false, true});
        w.Block(2 * 1048576, data.substr(2 * 1048576));
        if (retryAfterNextFile) w.FileWithData(local.W("next"), "next", FileMeta());

        // Read up to the BlockRetry request, as the appliance's event monitor would.
        GuestEvent retry;
        std::vector<GuestEvent> events;
        for (;;) {
            events.push_back(ReadEvent(session.Appliance()));
            if (events.back().code == EEvent::BlockRetry) {
                retry = events.back();
                break;
            }
            ASSERT_NE(events.back().code, EEvent::Exit);
        }
        EXPECT_EQ(retry.sourcePath, local.W("f"));
        EXPECT_EQ(retry.targetPath, local.W("f.RESTORED-T"));
        EXPECT_EQ(retry.offset, 1048576u);
        EXPECT_EQ(retry.size, 1048576);
        EXPECT_EQ(retry.tryNumber, 1);

        w.BlockRetry(retry.tryNumber, retry.sourcePath, retry.targetPath, static_cast<long>(retry.offset), second);
        auto rest = session.Finish();
        events.insert(events.end(), rest.begin(), rest.end());
        ASSERT_TRUE(session.WaitDone());

        EXPECT_EQ(ReadAll(local / "f.RESTORED-T"), data) << retryAfterNextFile;
        EXPECT_EQ(LStat(local / "f.RESTORED-T").st_mode & 07777, 0640u);
        auto totals = Totals(events);
        EXPECT_EQ(totals.files, retryAfterNextFile ? 2 : 1);
        EXPECT_EQ(totals.bytes, static_cast<long>(data.size()) + (retryAfterNextFile ? 4 : 0));
        EXPECT_TRUE(log.Has("[LinuxFLR] Rewrite retried block (File: '" + (local / "f.RESTORED-T") +
                            "', offset: 1048576, size: 1048576)"));
        EXPECT_TRUE(log.Has("[LinuxFLR] (Warning) Incorrect block check sum (offset: 1048576)"));
    }
}

// The file may still be the current one or already be set aside for its retry; either
// way it is deleted as uncompleted, and finished files stay.
TEST_F(GuestCompletion, DamagedRetriesAreAskedForUpToTheFifthTryThenTheConnectionFails) {
    for (bool afterNextFile : {false, true}) {
        TempDir local;
        GuestSession session;
        auto& w = session.Writer();
        const std::string data = Bytes(100, 5);
        w.TaskSettings(true, L"T");
        w.File(local.W("f"), 100, FileMeta());
        w.Block(0, data, {true, false, true});
        if (afterNextFile) w.FileWithData(local.W("g"), "done", FileMeta());
        std::vector<int> asked;
        for (int tryNumber = 1; tryNumber <= 5; ++tryNumber) {
            GuestEvent e;
            do {
                e = ReadEvent(session.Appliance());
            } while (e.code == EEvent::Stat);
            ASSERT_EQ(e.code, EEvent::BlockRetry);
            asked.push_back(e.tryNumber);
            w.BlockRetry(e.tryNumber, e.sourcePath, e.targetPath, 0, data, {true, false, true});
        }
        EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4, 5}));
        auto events = session.EventsUntilExit();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].code, EEvent::Exception);
        EXPECT_EQ(events[0].text,
                  "(Guest) Failed to restore data block (number of retries have been exceeded) [File: '" +
                      (local / "f") + "', offset: 0, size: 100]");
        EXPECT_EQ(events[1].code, EEvent::Exit);
        session.CloseAppliance();
        ASSERT_TRUE(session.WaitDone());
        EXPECT_FALSE(Exists(local / "f")) << afterNextFile;
        EXPECT_TRUE(log.Has("[LinuxFLR] Removing uncompleted file (File: " + (local / "f") + ")"));
        if (afterNextFile) {
            EXPECT_EQ(ReadAll(local / "g"), "done");
        }
    }
}

// ---------------------------------------------------------------------------------
// Planted links and unsafe paths
// ---------------------------------------------------------------------------------

TEST_F(GuestCompletion, PlantedLinksAreNeverWrittenThrough) {
    for (bool overwrite : {true, false}) {
        TempDir local;
        ::mkdir((local / "outside").c_str(), 0755);
        WriteAll(local / "outside/victim", "victim");
        ASSERT_EQ(::symlink((local / "outside").c_str(), (local / "d").c_str()), 0);
        ASSERT_EQ(::symlink((local / "outside/victim").c_str(), (local / "f").c_str()), 0);
        auto events = Run([&](GuestCommandWriter& w) {
            w.TaskSettings(overwrite, L"T");
            w.Folder(local.W("d"));
            w.FileWithData(local.W("d/victim"), "evil", FileMeta(0777));
            w.FolderAcl(local.W("d"), FolderMeta(0777));
            w.FileWithData(local.W("f"), "evil", FileMeta(0777));
        });
        EXPECT_TRUE(Exceptions(events).empty()) << overwrite;
        EXPECT_EQ(ReadAll(local / "outside/victim"), "victim");
        EXPECT_EQ(LStat(local / "outside").st_mode & 07777, 0755u);
        const std::string folder = overwrite ? "d" : "d.RESTORED-T";
        const std::string file = overwrite ? "f" : "f.RESTORED-T";
        EXPECT_TRUE(IsDir(local / folder)) << overwrite;
        EXPECT_EQ(ReadAll(local / folder + "/victim"), "evil");
        EXPECT_TRUE(IsFile(local / file));
        EXPECT_EQ(ReadAll(local / file), "evil");
        if (!overwrite) {
            EXPECT_TRUE(IsLink(local / "d"));
            EXPECT_TRUE(IsLink(local / "f"));
        }
    }
}

TEST_F(GuestCompletion, UnsafePathsFailTheConnection) {
    const std::wstring paths[] = {L"relative/x", W("sub/../../escape"), W("..") , L""};
    for (const auto& path : paths) {
        auto events = Run([&](GuestCommandWriter& w) {
            w.TaskSettings(true, L"T");
            w.FileWithData(path, "x", FileMeta());
        });
        auto texts = Exceptions(events);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("(Guest) Failed to restore item: Unsafe target path '", 0), 0u) << texts[0];
    }
    EXPECT_FALSE(Exists(dir.Path() + "/../escape"));
}

TEST_F(GuestCompletion, TimeStampCannotMoveANewName) {
    WriteAll(P("f"), "old");
    Run([&](GuestCommandWriter& w) {
        w.TaskSettings(false, L"x/../../y");
        w.FileWithData(W("f"), "new", FileMeta());
    });
    EXPECT_EQ(ReadAll(P("f.RESTORED-x_.._.._y")), "new");
}

// ---------------------------------------------------------------------------------
// Whole files only
// ---------------------------------------------------------------------------------

// Exit while a block is still awaited: the file is reported before the Exit event and
// never appears; in overwrite mode the original stays as it was.
TEST_F(GuestCompletion, FileIncompleteAtExitIsReportedAndLeavesTheOriginal) {
    for (bool overwrite : {true, false}) {
        TempDir local;
        WriteAll(local / "f", "original");
        GuestSession session;
        auto& w = session.Writer();
        w.TaskSettings(overwrite, L"T");
        w.File(local.W("f"), 10, FileMeta());
        w.Block(0, "01234", {true, false, true});
        w.Block(5, "56789");
        auto events = session.Finish();
        ASSERT_TRUE(session.WaitDone());
        const std::string target = overwrite ? local / "f" : local / "f.RESTORED-T";
        auto texts = Exceptions(events);
        ASSERT_EQ(texts.size(), 1u) << overwrite;
        EXPECT_EQ(texts[0], "(Guest) Failed to restore file '" + target + "': 5 bytes are missing");
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].code, EEvent::Exception);
        EXPECT_EQ(events.back().code, EEvent::Exit);
        EXPECT_EQ(ReadAll(local / "f"), "original");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.Path()), {}), 1) << overwrite;
        EXPECT_EQ(Totals(events).files, 0);
    }
}

// A file whose blocks stop short when the next file begins is reported and dropped;
// the next file is restored.
TEST_F(GuestCompletion, FileCutShortByTheNextFileIsReported) {
    auto events = Run([&](GuestCommandWriter& w) {
        w.TaskSettings(true, L"T");
        w.File(W("short"), 10, FileMeta());
        w.Block(0, "01234");
        w.FileWithData(W("next"), "next", FileMeta());
    });
    EXPECT_EQ(Exceptions(events), std::vector<std::string>{"(Guest) Failed to restore file '" + P("short") +
                                                           "': 5 bytes are missing"});
    EXPECT_FALSE(Exists(P("short")));
    EXPECT_EQ(ReadAll(P("next")), "next");
}

// Where the file system cannot hold nameless files, a file is written under a hidden
// name: the same names in the end, and nothing hidden left behind, also when the
// restore stops short.
TEST_F(GuestCompletion, HiddenTemporaryNamesGiveTheSameResult) {
    filerestore::linuxflr::SGuestSettings settings;
    settings.writer.useTmpFile = false;
    for (bool overwrite : {true, false}) {
        TempDir local;
        WriteAll(local / "f", "old");
        {
            GuestSession session(settings);
            auto& w = session.Writer();
            w.TaskSettings(overwrite, L"T");
            w.FileWithData(local.W("f"), "new", FileMeta(0600));
            w.FileWithData(local.W("g"), "g", FileMeta(0600));
            w.File(local.W("cut"), 10, FileMeta());
            w.Block(0, "01234");
            // Once "cut" has its first bytes, the stream ends in the middle of it.
            long bytes = 0;
            while (bytes < 3 + 1 + 5) {
                const GuestEvent e = ReadEvent(session.Appliance());
                ASSERT_EQ(e.code, EEvent::Stat);
                bytes += e.bytes;
            }
            session.CloseAppliance();
            session.EventsUntilExit();
            ASSERT_TRUE(session.WaitDone());
        }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(local.Path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        if (overwrite) {
            EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
            EXPECT_EQ(ReadAll(local / "f"), "new");
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"f", "f.RESTORED-T", "g"}));
            EXPECT_EQ(ReadAll(local / "f.RESTORED-T"), "new");
        }
    }
}
