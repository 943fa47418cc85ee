/*
 * Pins down the command object that carries restore work, by building one with each factory under
 * test and reading it back through its accessors. Several accessors are views of one stored value:
 * a first text, a second text and a number each answer to two or three names, and which name makes
 * sense depends on the command code. The tests therefore read a command through all of these
 * names, including those that do not belong to its kind. The later tests cover the task flag bits,
 * the two setters, and the commands that carry a probe or an unchanged range.
 */
#include "linuxflr/wire/LinuxFlrChainCommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"

using filerestore::linuxflr::CLinuxFlrChainCommand;
using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrItemMeta;
namespace ECommand = filerestore::linuxflr::ECommand;

TEST(LinuxFlrChainCommand, FactoriesFillTheirFields) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(0, 16);
    auto meta = std::make_shared<CLinuxFlrItemMeta>(util::CFileInfo(), util::CPosixAclValue());
    struct Case {
        const char* name;
        std::shared_ptr<CLinuxFlrChainCommand> command;
        int code;
        // `first` is expected from Path, SourcePath and PointTimeStamp, `second` from TargetPath
        // and LinkTo. Text a factory does not take must read back as empty.
        unsigned long id;
        std::wstring first, second;
        // Expected from Size, Flags and TryNumber alike; the boolean form of the task settings
        // lands here as 1 or 0.
        long number;
        bool hasBlock, hasMeta;
    } cases[] = {
        {"folder", CLinuxFlrChainCommand::CreateRestoreFolder(L"/a"), ECommand::RestoreFolder, 0, L"/a", L"", 0, false,
         false},
        {"folder meta", CLinuxFlrChainCommand::CreateRestoreFolderMeta(L"/a", meta), ECommand::RestoreFolderAcl, 0,
         L"/a", L"", 0, false, true},
        {"file", CLinuxFlrChainCommand::CreateRestoreFile(L"/a/f", 5000000000L, meta), ECommand::RestoreFile, 0,
         L"/a/f", L"", 5000000000L, false, true},
        {"symlink", CLinuxFlrChainCommand::CreateRestoreSymlink(L"/a/l", L"../t"), ECommand::RestoreSymlink, 0,
         L"/a/l", L"../t", 0, false, false},
        {"symlink to nothing", CLinuxFlrChainCommand::CreateRestoreSymlink(L"/a/l", L""), ECommand::RestoreSymlink, 0,
         L"/a/l", L"", 0, false, false},
        {"block", CLinuxFlrChainCommand::CreateDataBlock(block, 7), ECommand::DataBlock, 7, L"", L"", 0, true, false},
        {"retry", CLinuxFlrChainCommand::CreateDataBlockRetry(block, 9, L"/s", L"/t", 3), ECommand::DataBlockRetry, 9,
         L"/s", L"/t", 3, true, false},
        {"settings true", CLinuxFlrChainCommand::CreateTaskSettings(true, L"ts"), ECommand::TaskSettings, 0, L"ts",
         L"", 1, false, false},
        {"settings false", CLinuxFlrChainCommand::CreateTaskSettings(false, L"ts"), ECommand::TaskSettings, 0, L"ts",
         L"", 0, false, false},
        {"settings flags", CLinuxFlrChainCommand::CreateTaskSettings(0x7FL, L""), ECommand::TaskSettings, 0, L"", L"",
         0x7F, false, false},
    };
    for (const auto& c : cases) {
        // The expectations below do not stop the loop, so the row's name is what tells failures
        // apart.
        SCOPED_TRACE(c.name);
        const auto& cmd = *c.command;
        EXPECT_EQ(cmd.Command(), c.code);
        EXPECT_EQ(cmd.Id(), c.id);
        EXPECT_EQ(cmd.Path(), c.first);
        EXPECT_EQ(cmd.SourcePath(), c.first);
        EXPECT_EQ(cmd.PointTimeStamp(), c.first);
        EXPECT_EQ(cmd.TargetPath(), c.second);
        EXPECT_EQ(cmd.LinkTo(), c.second);
        EXPECT_EQ(cmd.Size(), c.number);
        EXPECT_EQ(cmd.Flags(), c.number);
        // TryNumber is the same number narrowed to int: the "file" row's 5000000000 reads back as
        // 705032704, its low 32 bits.
        EXPECT_EQ(cmd.TryNumber(), static_cast<int>(c.number));
        // Attachments are shared, never copied.
        EXPECT_EQ(cmd.Block(), c.hasBlock ? block : nullptr);
        // Comparing the pointers checks identity, so an equal but separate object would fail.
        EXPECT_EQ(cmd.Meta(), c.hasMeta ? meta : nullptr);
    }
}

TEST(LinuxFlrChainCommand, TaskSettingsFlagBits) {
    auto overwrite = CLinuxFlrChainCommand::CreateTaskSettings(true, L"ts");
    EXPECT_TRUE(overwrite->TaskOverwriteExistingFiles());
    EXPECT_FALSE(overwrite->SymlinkTargetObjectIsInBackup());
    // Bit 1 alone; `true` above is stored as 1, which is bit 0.
    auto inBackup = CLinuxFlrChainCommand::CreateTaskSettings(2L, L"ts");
    EXPECT_FALSE(inBackup->TaskOverwriteExistingFiles());
    EXPECT_TRUE(inBackup->SymlinkTargetObjectIsInBackup());
    // Bit 2 belongs to neither question, yet Flags must still return it unchanged.
    auto other = CLinuxFlrChainCommand::CreateTaskSettings(4L, L"ts");
    EXPECT_FALSE(other->TaskOverwriteExistingFiles());
    EXPECT_FALSE(other->SymlinkTargetObjectIsInBackup());
    EXPECT_EQ(other->Flags(), 4L);
}

TEST(LinuxFlrChainCommand, SetIdAndSetPathChangeOnlyTheirField) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(0, 1);
    // A retry fills the id, both texts, the number and the block, so a setter that spills into a
    // neighbouring field shows up.
    auto cmd = CLinuxFlrChainCommand::CreateDataBlockRetry(block, 9, L"/s", L"/t", 3);
    cmd->SetId(42);
    cmd->SetPath(L"/p");
    EXPECT_EQ(cmd->Id(), 42UL);
    EXPECT_EQ(cmd->Path(), L"/p");
    EXPECT_EQ(cmd->SourcePath(), L"/p");
    EXPECT_EQ(cmd->PointTimeStamp(), L"/p");
    EXPECT_EQ(cmd->TargetPath(), L"/t");
    EXPECT_EQ(cmd->TryNumber(), 3);
    EXPECT_EQ(cmd->Command(), ECommand::DataBlockRetry);
    EXPECT_EQ(cmd->Block(), block);
}

TEST(LinuxFlrChainCommand, ProbeAndSameCarryTheirFields) {
    filerestore::linuxflr::SLinuxFlrProbe probe;
    probe.size = 5000000000L;
    probe.mtimeSeconds = 1500000000;
    probe.mtimeNanoseconds = 250000000;
    probe.mode = 0100644;
    probe.uid = 1000;
    probe.gid = 1001;
    probe.flags = filerestore::linuxflr::EProbeFlag::Known;
    // Multiples of 17 give neighbouring bytes different values (0, 17, 34, ...), so a shifted or
    // dropped byte breaks the comparison of the probes.
    for (unsigned i = 0; i < probe.digest.size(); ++i) probe.digest[i] = static_cast<unsigned char>(i * 17);
    auto command = CLinuxFlrChainCommand::CreateProbeFile(L"/a/f", probe);
    EXPECT_EQ(command->Command(), ECommand::ProbeFile);
    EXPECT_EQ(command->Path(), L"/a/f");
    EXPECT_EQ(command->Size(), probe.size);
    EXPECT_EQ(command->Probe(), probe);
    EXPECT_EQ(command->Meta(), nullptr);
    EXPECT_EQ(command->Block(), nullptr);

    // The offset, 3221225472, does not fit a signed 32-bit integer, so narrowing on the way would
    // be noticed.
    auto same = CLinuxFlrChainCommand::CreateDataSame(3L << 30, 7L << 20, 12);
    EXPECT_EQ(same->Command(), ECommand::DataSame);
    EXPECT_EQ(same->Id(), 12u);
    EXPECT_EQ(same->SameOffset(), 3L << 30);
    EXPECT_EQ(same->SameLength(), 7L << 20);
    // The command only names a range, so it counts as holding no data.
    EXPECT_EQ(same->HeldBytes(), 0u);
}
