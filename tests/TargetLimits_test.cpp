// Real file systems with limits of their own, on images mounted on loop devices: a
// symbolic link whose 4,095-byte target ext4 holds and XFS does not (at most 1,024
// bytes), and a file with an extended attribute of 64 KiB that XFS holds and ext4 does
// not (one block). Restored by the tool, the one item is listed with the target's reason
// (exit status 3) and the rest of the tree is restored, its folders with their metadata.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

namespace {

using clitest::SRun;
using fstest::TempDir;

// Runs a command of the system quietly; true when it succeeded.
bool Quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

using clitest::Quote;

// A file system of `type` made in an image file and mounted on a loop device at
// `mountPoint` for the object's life; Why() says why not when it could not be.
class LoopMount {
public:
    LoopMount(const std::string& type, const std::string& image, const std::string& mountPoint)
        : _image(image), _mountPoint(mountPoint) {
        if (::geteuid() != 0) {
            _why = "needs root to mount a file system image";
            return;
        }
        const std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f" : "mkfs." + type + " -q -F";
        if (!Quietly("command -v mkfs." + type)) {
            _why = "needs mkfs." + type;
            return;
        }
        if (!Quietly("truncate -s 320M " + Quote(image)) || !Quietly(mkfs + " " + Quote(image))) {
            _why = "could not make a " + type + " image";
            return;
        }
        std::filesystem::create_directories(mountPoint);
        if (!Quietly("mount -t " + type + " -o loop " + Quote(image) + " " + Quote(mountPoint))) {
            _why = "could not mount a " + type + " image on a loop device";
            return;
        }
        _mounted = true;
    }
    ~LoopMount() {
        if (_mounted && ::umount2(_mountPoint.c_str(), 0) != 0) ::umount2(_mountPoint.c_str(), MNT_DETACH);
        ::unlink(_image.c_str());
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    const std::string& Why() const { return _why; }

private:
    std::string _image, _mountPoint, _why;
    bool _mounted = false;
};

void Write(const std::string& path, const std::string& text) { clitest::Write(path, text, 0644); }

struct SCase {
    const char* name;
    const char* sourceType;  // "" for the test's own folder
    const char* targetType;
    const char* item;        // below the tree
    std::string reason;      // part of the listed reason
};

TEST(TargetLimits, AnItemTheTargetFileSystemCannotHoldIsListedAndTheRestRestored) {
    const SCase cases[] = {
        {"a 4,095-byte link target onto XFS", "", "xfs", "deep/long", "File name too long"},
        {"a 64 KiB attribute onto ext4", "xfs", "ext4", "deep/big", "user.big"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string source = tmp / "src";
        std::filesystem::create_directories(source);
        std::unique_ptr<LoopMount> sourceMount;
        if (*c.sourceType) {
            sourceMount = std::make_unique<LoopMount>(c.sourceType, tmp / "src.img", source);
            if (!sourceMount->Why().empty()) GTEST_SKIP() << sourceMount->Why();
        }
        const std::string target = tmp / "dst";
        LoopMount targetMount(c.targetType, tmp / "dst.img", target);
        if (!targetMount.Why().empty()) GTEST_SKIP() << targetMount.Why();

        const std::string tree = source + "/tree";
        std::filesystem::create_directories(tree + "/deep");
        Write(tree + "/a.txt", "first\n");
        Write(tree + "/deep/z.txt", "last\n");
        if (std::string(c.item) == "deep/long") {
            ASSERT_EQ(::symlink(std::string(4095, 'l').c_str(), (tree + "/deep/long").c_str()), 0);
        } else {
            Write(tree + "/deep/big", "big\n");
            const std::string value(65536, 'v');
            ASSERT_EQ(::setxattr((tree + "/deep/big").c_str(), "user.big", value.data(), value.size(), 0), 0);
        }
        clitest::SetTimes(tree + "/deep", 1500000000, 0);
        ASSERT_EQ(::chmod((tree + "/deep").c_str(), 0750), 0);

        for (const bool remote : {false, true}) {
            SCOPED_TRACE(remote ? "over an agent" : "in one process");
            std::filesystem::remove_all(target + "/tree");
            std::vector<std::string> args = {"restore"};
            if (remote) args.insert(args.end(), {"--remote", Quote(clitest::kCli) + " agent --stdio"});
            args.insert(args.end(), {tree, target});
            const SRun run = clitest::RunCli(args, tmp.path());
            EXPECT_EQ(run.status, 3) << run.err;
            const std::string listed = "linuxflr: abandoned " + tree + "/" + c.item + ": ";
            const auto at = run.err.find(listed);
            ASSERT_NE(at, std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.reason, at), std::string::npos) << run.err;
            EXPECT_EQ(clitest::ReadText(target + "/tree/a.txt"), "first\n");
            EXPECT_EQ(clitest::ReadText(target + "/tree/deep/z.txt"), "last\n");
            struct stat st {};
            EXPECT_NE(::lstat((target + "/tree/" + c.item).c_str(), &st), 0) << "the item is on the target";
            ASSERT_EQ(::lstat((target + "/tree/deep").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0750u) << "its folder got its metadata";
            EXPECT_EQ(st.st_mtim.tv_sec, 1500000001);  // as SetTimes gives it
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(target + "/tree/deep"))
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"z.txt"}) << "a temporary file is left";
        }
    }
}

}  // namespace
