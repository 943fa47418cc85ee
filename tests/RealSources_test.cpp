// Sources that change under a restore as a live or remote mount does: folders removed
// after the scan or after the walk passed them, files rewritten, grown or shrunk while
// they are read. Both sides of the library over a socket pair, the source changed at a
// known moment through the worker's test hook; each case ends complete, with what was
// left out listed and totals that match the target, never in a stall.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "GuestSession.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/DirEnum.h"
#include "platform/ZepArgs.h"

using namespace guest_test;
using namespace filerestore::linuxflr;

namespace {

const long kMiB = 1048576;

struct SOutcome {
    std::shared_ptr<CLinuxFlrWorkerState> state;
    std::vector<SLinuxFlrItemReport> abandoned;
    // Abandoned items by their path below the source root, with their reasons.
    std::map<std::string, std::string> Listed(const std::string& root) const {
        std::map<std::string, std::string> out;
        for (const auto& item : abandoned) {
            std::string path = util::str_w2utf8(item.itemPath);
            if (path.rfind(root + "/", 0) == 0) path = path.substr(root.size() + 1);
            out[path] = item.reason;
        }
        return out;
    }
};

// The appliance's end of the connection, which damages the first block that holds
// `marker` on its way (one byte flipped after its checksum was taken), so that the guest
// asks for that block again.
class DamagingStream final : public io::binary_stream_tt {
public:
    DamagingStream(io::binary_stream_tt& inner, std::string marker) : _inner(inner), _marker(std::move(marker)) {
        SetBreakOff([this] { _inner.BreakOff(); });
    }
    long write(const void* data, long count) override {
        const char* bytes = static_cast<const char*>(data);
        const std::string_view view(bytes, static_cast<std::size_t>(count));
        const std::size_t at = _damaged ? std::string_view::npos : view.find(_marker);
        if (at == std::string_view::npos) return _inner.write(data, count);
        _damaged = true;
        std::string copy(view);
        copy[at] = static_cast<char>(copy[at] ^ 0x5a);
        return _inner.write(copy.data(), count);
    }
    long read(void* data, long count) override { return _inner.read(data, count); }
    bool Damaged() const { return _damaged; }

private:
    io::binary_stream_tt& _inner;
    const std::string _marker;
    bool _damaged = false;  // only the writing thread touches it
};

class RealSources : public ::testing::Test {
protected:
    std::string Src(const std::string& rel = "") const { return rel.empty() ? dir / "src/tree" : dir / ("src/tree/" + rel); }
    std::string Dst(const std::string& rel = "") const { return rel.empty() ? dir / "dst/tree" : dir / ("dst/tree/" + rel); }

    void SetUp() override {
        std::filesystem::create_directories(Src());
        std::filesystem::create_directories(dir / "dst");
    }

    // One restore operation of the tree with one request, the hook called at each of the
    // moments; waits until the snapshot is idle with everything counted restored, or a
    // failure, within a bound that only a stall reaches.
    // `item`: the request's item below the tree, the whole tree when empty.
    SOutcome Restore(std::function<void(ESourceMoment, const std::string&)> hook, bool keepGoing = true,
                     bool offer = true, const std::string& item = "") {
        auto bag = zep::CZEPCommandArgs::Create();
        bag->SetString("PathMapping.SourcePathType", "LinuxPath");
        bag->SetWStringArray("PathMapping.SourcePath[]",
                             std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(dir / "src")));
        bag->SetString("PathMapping.TargetPathType", "LinuxPath");
        bag->SetWStringArray("PathMapping.TargetPath[]",
                             std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(dir / "dst")));
        auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(bag);
        SLinuxFlrRestoreOptions options;
        options.offerExtension = offer;
        options.keepGoing = keepGoing;
        options.answerWaitMs = offer ? 20000 : 0;
        SLinuxFlrWorkerSettings settings;
        settings.sourceHook = [hook](ESourceMoment moment, const std::wstring& path) {
            hook(moment, util::str_w2utf8(path));
        };

        auto pair = io::fd_stream_t::SocketPair();
        DamagingStream damaging(*pair.first, damageMarker);
        io::binary_stream_tt& applianceEnd = damageMarker.empty() ? static_cast<io::binary_stream_tt&>(*pair.first)
                                                                  : damaging;
        auto& guestEnd = *pair.second;
        std::thread guest([&] {
            try {
                unsigned char opening = 0;
                guestEnd.read(&opening, 1);
                CLinuxFlrStream stream(guestEnd);
                CLinuxFlrWorker::ServerHandler(stream);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        SOutcome out;
        try {
            CLinuxFlrManager::Start(mapping, applianceEnd, false, true, options, settings);
            CLinuxFlrManager::Restore(std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(
                util::str_utf82w(Dst(item)), L"", true, L"20240101000000", 0, 0, 0));
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                CLinuxFlrManager::WaitStateChange(200);
                out.state = CLinuxFlrManager::State();
                if (!out.state->Exception().empty() || (out.state->Idle() && Complete(*out.state))) break;
                if (std::chrono::steady_clock::now() > limit) {
                    ADD_FAILURE() << "the restore stalled";
                    break;
                }
            }
            out.state = CLinuxFlrManager::Stop();
            out.abandoned = CLinuxFlrManager::AbandonedItems();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // The host closes its end once the operation has stopped: a guest that got no
        // Exit (a failed restore) ends by that.
        applianceEnd.BreakOff();
        guest.join();
        return out;
    }

    static bool Complete(const CLinuxFlrWorkerState& s) {
        return s.FilesRestored() == s.FilesToRestore() && s.DirectoriesRestored() == s.DirectoriesToRestore() &&
               s.BytesRestored() == s.BytesToRestore();
    }

    // Bytes of the regular files below the target root.
    long BytesOnTarget() const {
        long bytes = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Dst()))
            if (e.is_regular_file()) bytes += static_cast<long>(e.file_size());
        return bytes;
    }

    TempDir dir;
    // When set, the first block that holds it arrives damaged (DamagingStream).
    std::string damageMarker;
};

void ExpectComplete(const SOutcome& out) {
    ASSERT_TRUE(out.state);
    EXPECT_EQ(out.state->Exception(), L"");
    EXPECT_EQ(out.state->FilesRestored(), out.state->FilesToRestore());
    EXPECT_EQ(out.state->DirectoriesRestored(), out.state->DirectoriesToRestore());
    EXPECT_EQ(out.state->BytesRestored(), out.state->BytesToRestore());
}

}  // namespace

// A tree whose walk takes two batches: `sub` is read in the second, after the worker has
// sent the first (the files a0000 to a1099 before it).
void BuildTwoBatchTree(const std::string& root) {
    std::filesystem::create_directories(root + "/sub/deeper");
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "a%04d", i);
        WriteAll(root + "/" + name, "x");
    }
    static_assert(fslib::lindir::lin_dir_enum::kBatchSize < 1100);
    for (int i = 0; i < 40; ++i) WriteAll(root + "/sub/f" + std::to_string(i), Bytes(1000, i));
    WriteAll(root + "/sub/deeper/g", "g");
    WriteAll(root + "/z", "last");
}

// A folder removed after the scan, while the walk is before it, and one removed right
// after the walk has read it (its command sent, its items listed, their commands not):
// both are named, the totals follow what was sent, the rest arrives with its metadata.
TEST_F(RealSources, AFolderThatVanishesIsNamedAndNeverStalls) {
    for (const bool afterTheWalk : {false, true}) {
        SCOPED_TRACE(afterTheWalk);
        std::filesystem::remove_all(Src());
        std::filesystem::remove_all(Dst());
        BuildTwoBatchTree(Src());
        ASSERT_EQ(::chmod(Src().c_str(), 0750), 0);
        std::atomic<bool> removed{false};
        const std::string when = afterTheWalk ? Src("sub") : Src("a0000");
        const auto out = Restore([&](ESourceMoment moment, const std::string& path) {
            if (moment == ESourceMoment::ItemPushed && path == when && !removed.exchange(true))
                std::filesystem::remove_all(Src("sub"));
        });
        ASSERT_TRUE(removed);
        ExpectComplete(out);
        EXPECT_EQ(ReadAll(Dst("a1099")), "x");
        EXPECT_EQ(ReadAll(Dst("z")), "last");
        EXPECT_EQ(LStat(Dst()).st_mode & 07777, 0750u) << "the root's metadata arrived";
        const auto listed = out.Listed(Src());
        if (!afterTheWalk) {
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed.at("sub"), "vanished while the source was walked (left out with everything below it)");
            EXPECT_FALSE(Exists(Dst("sub")));
            EXPECT_EQ(out.state->FilesToRestore(), 1101);
            EXPECT_EQ(out.state->DirectoriesToRestore(), 1);
        } else {
            // Its files one by one, and the metadata of both folders.
            EXPECT_EQ(listed.size(), 43u);
            EXPECT_EQ(listed.count("sub/f0"), 1u);
            EXPECT_EQ(listed.count("sub/deeper/g"), 1u);
            EXPECT_EQ(listed.at("sub/deeper").rfind("its metadata could not be read: ", 0), 0u);
            EXPECT_EQ(listed.at("sub").rfind("its metadata could not be read: ", 0), 0u) << listed.at("sub");
            EXPECT_EQ(out.state->FilesToRestore(), 1101);
        }
        EXPECT_EQ(out.state->BytesRestored(), BytesOnTarget());
    }
}

// A file rewritten, grown or shrunk between its first and its last read is sent again
// as it is then; one that changes on every read is abandoned, never restored torn.
TEST_F(RealSources, AFileThatChangesWhileItIsReadIsSentAgainOnceOrAbandoned) {
    struct Case {
        const char* name;
        int changes;                // how many of its reads to end with a change
        std::function<void(const std::string&)> change;
        long finalSize;             // -1: abandoned
    };
    const std::string before = Bytes(3 * kMiB + 10, 1);
    const Case cases[] = {
        {"rewritten", 1, [](const std::string& p) { WriteAll(p, Bytes(3 * kMiB + 10, 2)); }, 3 * kMiB + 10},
        {"grown", 1, [](const std::string& p) { WriteAll(p, Bytes(3 * kMiB + 10, 2) + "more"); }, 3 * kMiB + 14},
        {"shrunk", 1, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }, 100},
        {"rewritten twice", 2, [](const std::string& p) { WriteAll(p, Bytes(3 * kMiB + 10, 3)); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Src());
        std::filesystem::remove_all(Dst());
        std::filesystem::create_directories(Src());
        WriteAll(Src("f"), before);
        WriteAll(Src("other"), "other");
        std::atomic<int> reads{0};
        const auto out = Restore([&](ESourceMoment moment, const std::string& path) {
            if (moment != ESourceMoment::FileReadToEnd || path != Src("f")) return;
            if (reads++ < c.changes) {
                c.change(path);
                // A change within the file system's time granularity still shows in the size
                // or content; make sure the times move as well.
                const timespec times[2] = {{0, UTIME_NOW}, {1000000000L + reads, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            }
        });
        ExpectComplete(out);
        EXPECT_EQ(ReadAll(Dst("other")), "other");
        const auto listed = out.Listed(Src());
        if (c.finalSize < 0) {
            EXPECT_FALSE(Exists(Dst("f")));
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed.at("f"), "changed while it was read");
        } else {
            EXPECT_TRUE(listed.empty());
            EXPECT_EQ(ReadAll(Dst("f")), ReadAll(Src("f")));
            EXPECT_EQ(static_cast<long>(ReadAll(Dst("f")).size()), c.finalSize);
        }
        EXPECT_EQ(out.state->BytesRestored(), BytesOnTarget());
    }
}

// A single-file request whose file changes on every read: abandoned and listed, nothing
// of it on the target or in the counts, and the snapshot ends complete.
TEST_F(RealSources, ASingleFileThatChangesOnEveryReadIsAbandoned) {
    WriteAll(Src("f"), Bytes(2 * kMiB + 10, 1));
    std::atomic<int> reads{0};
    const auto out = Restore(
        [&](ESourceMoment moment, const std::string& path) {
            if (moment != ESourceMoment::FileReadToEnd || path != Src("f")) return;
            ++reads;
            WriteAll(path, Bytes(2 * kMiB + 10, static_cast<unsigned>(2 + reads)));
            const timespec times[2] = {{0, UTIME_NOW}, {1000000000L + reads, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        },
        true, true, "f");
    EXPECT_EQ(reads.load(), 2);
    ExpectComplete(out);
    EXPECT_FALSE(Exists(Dst("f")));
    EXPECT_EQ(out.Listed(Src()).at("f"), "changed while it was read");
    EXPECT_EQ(out.state->BytesRestored(), 0);
    EXPECT_EQ(out.state->FilesToRestore(), 0);
}

// A block that arrives damaged is read again for the guest, after the rest of its file
// went out: read from a file that changed since, it would make a copy the source never
// held (the old blocks with one of the new version). The file read again is checked
// against what it was when it was sent; a changed one is abandoned and listed with
// keep-going, and ends the restore without it, never torn on the target.
TEST_F(RealSources, ABlockAskedForAgainIsNeverReadFromAChangedFile) {
    struct Case {
        const char* name;
        bool change;     // rewritten just before the block is read again
        bool keepGoing;
        bool hardLinked = false;  // with a second name, which goes with it
    };
    const Case cases[] = {{"unchanged", false, true},
                          {"changed", true, true},
                          {"changed, fail-fast", true, false},
                          {"changed, hard-linked", true, true, true}};
    damageMarker = "<<damage this block>>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Src());
        std::filesystem::remove_all(Dst());
        std::filesystem::create_directories(Src());
        std::string content = Bytes(3 * kMiB + 10, 1);
        content.replace(kMiB + 1000, damageMarker.size(), damageMarker);  // in the second block
        WriteAll(Src("f"), content);
        WriteAll(Src("other"), "other");
        if (c.hardLinked) {
            ASSERT_EQ(::link(Src("f").c_str(), Src("g").c_str()), 0);
        }
        std::atomic<int> readsAgain{0};
        const auto out = Restore(
            [&](ESourceMoment moment, const std::string& path) {
                if (moment != ESourceMoment::BlockReadAgain || path != Src("f") || readsAgain++ > 0 || !c.change)
                    return;
                WriteAll(path, Bytes(3 * kMiB + 10, 2));
                const timespec times[2] = {{0, UTIME_NOW}, {1000000000L, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            },
            c.keepGoing);
        ASSERT_TRUE(out.state);
        EXPECT_EQ(readsAgain.load(), 1) << "the damaged block was asked for once";
        if (!c.change) {
            ExpectComplete(out);
            EXPECT_EQ(ReadAll(Dst("f")), content);
            EXPECT_EQ(out.state->BytesRetried(), kMiB);
            EXPECT_TRUE(out.Listed(Src()).empty());
        } else if (c.keepGoing) {
            ExpectComplete(out);
            EXPECT_FALSE(Exists(Dst("f")));
            EXPECT_EQ(ReadAll(Dst("other")), "other");
            const auto listed = out.Listed(Src());
            ASSERT_EQ(listed.size(), c.hardLinked ? 2u : 1u);
            EXPECT_EQ(listed.at("f"), "changed while it was read");
            if (c.hardLinked) {
                EXPECT_EQ(listed.count("g"), 1u);
                EXPECT_FALSE(Exists(Dst("g")));
            }
            EXPECT_EQ(out.state->BytesRetried(), 0) << "no block of the new version went out";
        } else {
            EXPECT_EQ(util::str_w2utf8(out.state->FirstException()),
                      "(Appliance) Failed to read file '" + Src("f") + "': it changed while it was read");
            EXPECT_FALSE(Exists(Dst("f")));
        }
        if (c.keepGoing) {
            EXPECT_EQ(out.state->BytesRestored(), BytesOnTarget());
        }
    }
}

// The library's own behaviour unless the host asks to go on: a folder that vanishes is
// a failure that names it, never a silent success.
TEST_F(RealSources, WithoutKeepGoingAVanishedFolderFailsTheRestore) {
    BuildTwoBatchTree(Src());
    const auto out = Restore(
        [&](ESourceMoment moment, const std::string& path) {
            if (moment == ESourceMoment::ItemPushed && path == Src("a0000")) std::filesystem::remove_all(Src("sub"));
        },
        false, false);
    ASSERT_TRUE(out.state);
    EXPECT_EQ(util::str_w2utf8(out.state->FirstException()),
              "(Appliance) Source item '" + Src("sub") + "' vanished while the source was walked");
}

// A file that changes on every read, against a guest that cannot withdraw a file: the
// restore ends with the reason, and the guest keeps no torn copy.
TEST_F(RealSources, AgainstAPlainGuestAChangingFileEndsTheRestoreWithoutATornCopy) {
    WriteAll(Src("f"), Bytes(2 * kMiB + 1, 1));
    const auto out = Restore(
        [&](ESourceMoment moment, const std::string& path) {
            if (moment == ESourceMoment::FileReadToEnd && path == Src("f")) WriteAll(path, Bytes(2 * kMiB + 1, 2));
        },
        true, false);
    ASSERT_TRUE(out.state);
    EXPECT_EQ(util::str_w2utf8(out.state->FirstException()),
              "(Appliance) Failed to read file '" + Src("f") + "': it changed while it was read");
    EXPECT_FALSE(Exists(Dst("f")));
}

namespace {

// True when `path` holds a `bytes`-byte user attribute.
bool HoldsXattr(const std::string& path, std::size_t bytes) {
    const std::string value(bytes, 'v');
    const bool held = ::setxattr(path.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
    if (held) ::removexattr(path.c_str(), "user.probe");
    return held;
}

}  // namespace

// A folder whose attribute the target cannot hold (10,000 bytes on a tmpfs source, one
// block of ext4 on the target): the guest names it and goes on; the folders above it and
// everything else get their metadata, and the restore is complete with it listed.
TEST_F(RealSources, AnItemTheTargetCannotHoldIsNamedAndTheRestGoesOn) {
    const std::string mount = dir / "src/tree";
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=4m tmpfs '" + mount + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs a tmpfs mounted as the source";
    struct SUnmount {
        std::string path;
        ~SUnmount() { (void)std::system(("umount '" + path + "'").c_str()); }
    } unmount{mount};
    const std::string big(10000, 'x');
    std::filesystem::create_directories(Src("big"));
    ASSERT_EQ(::setxattr(Src("big").c_str(), "user.big", big.data(), big.size(), 0), 0);
    WriteAll(Src("big/inside"), "inside");
    WriteAll(Src("z"), "last");
    ASSERT_EQ(::chmod(Src().c_str(), 0750), 0);
    if (HoldsXattr(dir / "dst", big.size())) GTEST_SKIP() << "the target holds the attribute";

    const auto out = Restore([](ESourceMoment, const std::string&) {});
    ExpectComplete(out);
    EXPECT_EQ(ReadAll(Dst("big/inside")), "inside");
    EXPECT_EQ(ReadAll(Dst("z")), "last");
    EXPECT_EQ(LStat(Dst()).st_mode & 07777, 0750u) << "the folder above it got its metadata";
    const auto listed = out.Listed(Src());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed.at("big").find("user.big"), std::string::npos) << listed.at("big");
}
