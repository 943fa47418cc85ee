#include "linuxflr/appliance/LinuxFlrTaskDispatchCommand.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "WireTestUtil.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;
using appliancetest::PatternByte;
using appliancetest::RunWithin;
using appliancetest::W;

namespace {

using cmd_t = std::shared_ptr<CLinuxFlrChainCommand>;
using queue_t = CLinuxFlrTaskDispatchCommand::queue_t;

std::shared_ptr<CLinuxFlrItemMeta> EmptyMeta() {
    return std::make_shared<CLinuxFlrItemMeta>(util::CFileInfo{}, util::CPosixAclValue{});
}

// A dispatch task over a source tree in a temporary folder, mapped to "/t" and registered
// as the one source root; its output queue is large enough for the tests to read it
// after the fact.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = CLinuxFlrContext::Create(appliancetest::MakeMapping(dir.Path(), "/t"), raw, false, false);
        context->AddSourceRoot(W(dir.Path()));
        task = std::make_shared<CLinuxFlrTaskDispatchCommand>(trigger, context, input, output);
    }
    void TearDown() override {
        trigger->Activate();
        RunWithin(20, [&] { task->Join(); });
    }

    std::wstring Source(const std::string& name) const { return W(dir / name); }

    // Pops `count` commands from the output queue, waiting generously for each.
    std::vector<cmd_t> Take(std::size_t count) {
        std::vector<cmd_t> out;
        RunWithin(20, [&] {
            while (out.size() < count) {
                cmd_t c;
                if (output->Pop(c, 100)) out.push_back(c);
            }
        });
        return out;
    }

    void RunUntilStopped() {
        synch::IThread::Run(task);
        RunWithin(20, [&] { task->Join(); });
    }

    appliancetest::TempDir dir;
    wiretest::ByteStream raw;
    std::shared_ptr<CLinuxFlrContext> context;
    std::shared_ptr<synch::CTrigger> trigger = synch::CTrigger::Create();
    std::shared_ptr<queue_t> input = std::make_shared<queue_t>(8);
    std::shared_ptr<queue_t> output = std::make_shared<queue_t>(1000);
    std::shared_ptr<CLinuxFlrTaskDispatchCommand> task;
};

}  // namespace

// Every forwarded command takes the next id; a file is its command followed at once by
// its blocks, in file order, read from the source and carrying the mapped path.
TEST_F(DispatchTest, NumbersCommandsAndCutsFilesIntoBlocks) {
    const unsigned long size = 3UL * kDataBlockSize + 1;
    appliancetest::WriteFile(dir / "f", size);
    input->Push(CLinuxFlrChainCommand::CreateTaskSettings(true, L"ts"));
    input->Push(CLinuxFlrChainCommand::CreateRestoreFolder(Source("d")));
    input->Push(CLinuxFlrChainCommand::CreateRestoreFile(Source("f"), static_cast<long>(size), EmptyMeta()));
    input->Push(CLinuxFlrChainCommand::CreateRestoreFolder(Source("e")));
    synch::IThread::Run(task);
    const auto out = Take(8);

    const int codes[] = {ECommand::TaskSettings, ECommand::RestoreFolder, ECommand::RestoreFile, ECommand::DataBlock,
                         ECommand::DataBlock,    ECommand::DataBlock,     ECommand::DataBlock,   ECommand::RestoreFolder};
    for (unsigned long i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->Id(), i);
        EXPECT_EQ(out[i]->Command(), codes[i]) << i;
    }
    EXPECT_EQ(out[0]->PointTimeStamp(), L"ts");
    EXPECT_EQ(out[1]->Path(), L"/t/d");
    EXPECT_EQ(out[2]->Path(), L"/t/f");
    EXPECT_EQ(out[7]->Path(), L"/t/e");
    const long offsets[] = {0, kDataBlockSize, 2L * kDataBlockSize, 3L * kDataBlockSize};
    const int sizes[] = {kDataBlockSize, kDataBlockSize, kDataBlockSize, 1};
    for (int b = 0; b < 4; ++b) {
        const auto block = out[3 + b]->Block();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->Offset(), offsets[b]);
        EXPECT_EQ(block->Size(), sizes[b]);
        bool same = true;
        for (int i = 0; i < block->Size() && same; i += 4099)
            same = block->Data()[i] == PatternByte(static_cast<unsigned long>(block->Offset() + i));
        same = same && block->Data()[block->Size() - 1] ==
                           PatternByte(static_cast<unsigned long>(block->Offset() + block->Size() - 1));
        EXPECT_TRUE(same) << "block " << b;
    }
}

TEST_F(DispatchTest, BlockCountFollowsFileSize) {
    const struct {
        unsigned long size;
        int blocks;
    } cases[] = {{0, 0}, {1, 1}, {static_cast<unsigned long>(kDataBlockSize), 1},
                 {static_cast<unsigned long>(kDataBlockSize) + 1, 2}};
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(c.size);
        appliancetest::WriteFile(dir / name, c.size);
        task->RestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(Source(name), static_cast<long>(c.size), EmptyMeta()));
        cmd_t head;
        ASSERT_TRUE(output->Pop(head, 0));
        EXPECT_EQ(head->Command(), ECommand::RestoreFile);
        EXPECT_EQ(output->Count(), c.blocks) << c.size;
        cmd_t block;
        while (output->Pop(block, 0)) EXPECT_EQ(block->Command(), ECommand::DataBlock);
    }
}

// A file whose size is no longer the one its command announced would not fit what the
// guest takes: without the extension to withdraw it, no block goes out and the task fails.
TEST_F(DispatchTest, AFileOfAnotherSizeThanAnnouncedSendsNoBlock) {
    appliancetest::WriteFile(dir / "grown", static_cast<unsigned long>(kDataBlockSize) + 7);
    try {
        task->RestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(Source("grown"), 5, EmptyMeta()));
        ADD_FAILURE() << "no failure";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read file '" + (dir / "grown") + "': it changed while it was read");
    }
    const auto out = Take(1);
    EXPECT_EQ(out[0]->Size(), 5);
    EXPECT_EQ(output->Count(), 0);
}

// Codes other than the five item commands are dropped and take no id.
TEST_F(DispatchTest, DropsOtherCodesWithoutAnId) {
    input->Push(std::make_shared<CLinuxFlrChainCommand>(ECommand::Exit, 0, L"", L"", 0, nullptr, nullptr));
    input->Push(std::make_shared<CLinuxFlrChainCommand>(ECommand::DataBlock, 0, L"", L"", 0, nullptr, nullptr));
    input->Push(CLinuxFlrChainCommand::CreateRestoreSymlink(Source("l"), L"../x"));
    synch::IThread::Run(task);
    const auto out = Take(1);
    EXPECT_EQ(out[0]->Command(), ECommand::RestoreSymlink);
    EXPECT_EQ(out[0]->Id(), 0u);
    EXPECT_EQ(out[0]->Path(), L"/t/l");
    EXPECT_EQ(out[0]->LinkTo(), L"../x");  // the link's own text is never mapped
}

// A waiting retry request goes out before the next queued command, with the next id,
// the descriptor's offset, size and try number, re-read from the source.
TEST_F(DispatchTest, ServesRetryBeforeTheNextCommand) {
    appliancetest::WriteFile(dir / "f", 3000);
    task->RestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(Source("f"), 3000, EmptyMeta()));
    Take(2);  // the file command and its one block, ids 0 and 1
    context->RetryBlockPush(
        std::make_shared<CLinuxFlrDataBlockDescriptor>(Source("f"), L"/t/f.RESTORED-x", 1000, 500, 3));
    input->Push(CLinuxFlrChainCommand::CreateRestoreFolder(Source("d")));
    synch::IThread::Run(task);
    const auto out = Take(2);
    ASSERT_EQ(out[0]->Command(), ECommand::DataBlockRetry);
    EXPECT_EQ(out[0]->Id(), 2u);
    EXPECT_EQ(out[0]->SourcePath(), L"/t/f");
    EXPECT_EQ(out[0]->TargetPath(), L"/t/f.RESTORED-x");
    EXPECT_EQ(out[0]->TryNumber(), 3);
    EXPECT_EQ(out[0]->Block()->Offset(), 1000);
    ASSERT_EQ(out[0]->Block()->Size(), 500);
    EXPECT_EQ(out[0]->Block()->Data()[0], PatternByte(1000));
    EXPECT_EQ(out[0]->Block()->Data()[499], PatternByte(1499));
    EXPECT_EQ(out[1]->Command(), ECommand::RestoreFolder);
    EXPECT_EQ(out[1]->Id(), 3u);
}

// Retry requests come from the peer: a refused one ends the pipeline through the
// thread's failure path, with nothing forwarded.
TEST_F(DispatchTest, RefusedRetryEndsThePipeline) {
    appliancetest::LogLines log;
    context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(L"/etc/passwd", L"/t/x", 0, 100, 1));
    RunUntilStopped();
    EXPECT_TRUE(trigger->IsActive());
    EXPECT_EQ(output->Count(), 0);
    EXPECT_EQ(context->State()->Exception(),
              L"(Appliance) Refused block retry request for '/etc/passwd': not inside the restored sources");
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskDispatchCommand} termination: Refused block retry request "
                           "for '/etc/passwd'")
                  .size(),
              1u);
}

// Only regular files inside the source roots, by their resolved paths, and blocks of at
// most 1 MiB are served; ".." and links on the way are resolved before the check.
TEST_F(DispatchTest, RefusesRetriesOutsideTheSourcesOrOfOtherItems) {
    appliancetest::TempDir elsewhere;
    appliancetest::WriteFile(elsewhere / "secret", 100);
    appliancetest::WriteFile(dir / "f", 100);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_directory_symlink(elsewhere.Path(), dir / "out");
    std::filesystem::create_symlink("f", dir / "flink");
    std::filesystem::create_symlink(elsewhere / "secret", dir / "slink");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string up = "../" + std::filesystem::path(elsewhere.Path()).filename().string() + "/secret";

    const std::string outside = "not inside the restored sources";
    const struct {
        std::string path;
        int size;
        std::string reason;
    } cases[] = {
        {elsewhere / "secret", 10, outside},
        {"/etc/passwd", 10, outside},
        {dir / "out/secret", 10, outside},  // a linked folder inside the source
        {dir / "slink", 10, outside},       // a linked file inside the source
        {dir / up, 10, outside},
        {dir / "flink", 10, "not a regular file"},  // a link, even to a file inside
        {dir / "sub", 10, "not a regular file"},
        {dir / "fifo", 10, "not a regular file"},
        {dir / "missing", 10, "cannot be resolved: No such file or directory"},
        {dir / "f", -1, "invalid block size -1"},
        {dir / "f", kDataBlockSize + 1, "invalid block size 1048577"},
    };
    for (const auto& c : cases) {
        context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(W(c.path), L"/t/x", 0, c.size, 1));
        try {
            task->RetryBlock();
            ADD_FAILURE() << "served " << c.path;
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()), "Refused block retry request for '" + c.path + "': " + c.reason);
        }
        EXPECT_EQ(output->Count(), 0) << c.path;
    }
}

TEST_F(DispatchTest, ServesRetriesOfFilesInsideTheSources) {
    appliancetest::WriteFile(dir / "f", static_cast<unsigned long>(kDataBlockSize) + 10);
    std::filesystem::create_directories(dir / "a/b");
    appliancetest::WriteFile(dir / "a/b/g", 20);
    const struct {
        std::string name;
        unsigned long offset;
        int size;
    } cases[] = {{"f", 10, kDataBlockSize}, {"f", 5, 0}, {"a/b/g", 3, 17}, {"a/./b/../b/g", 0, 1}};
    unsigned long id = 0;
    for (const auto& c : cases) {
        context->RetryBlockPush(
            std::make_shared<CLinuxFlrDataBlockDescriptor>(Source(c.name), L"/t/y", c.offset, c.size, 2));
        ASSERT_TRUE(task->RetryBlock()) << c.name;
        const auto out = Take(1);
        ASSERT_EQ(out[0]->Command(), ECommand::DataBlockRetry);
        EXPECT_EQ(out[0]->Id(), id++);
        EXPECT_EQ(out[0]->SourcePath(), L"/t/" + W(c.name));
        EXPECT_EQ(out[0]->TargetPath(), L"/t/y");
        EXPECT_EQ(out[0]->Block()->Offset(), static_cast<long>(c.offset));
        ASSERT_EQ(out[0]->Block()->Size(), c.size);
        if (c.size > 0) {
            EXPECT_EQ(out[0]->Block()->Data()[c.size - 1], PatternByte(c.offset + static_cast<unsigned long>(c.size) - 1));
        }
    }
    EXPECT_FALSE(task->RetryBlock());  // nothing waiting
}

// A single-file request registers the file itself: its own blocks are served, its
// neighbours are not.
TEST_F(DispatchTest, SingleFileRootServesItsOwnFileOnly) {
    appliancetest::WriteFile(dir / "one", 50);
    appliancetest::WriteFile(dir / "two", 50);
    context = CLinuxFlrContext::Create(appliancetest::MakeMapping(dir.Path(), "/t"), raw, false, false);
    context->AddSourceRoot(Source("one"));
    task = std::make_shared<CLinuxFlrTaskDispatchCommand>(trigger, context, input, output);
    context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(Source("one"), L"/t/one", 10, 40, 1));
    ASSERT_TRUE(task->RetryBlock());
    const auto out = Take(1);
    EXPECT_EQ(out[0]->SourcePath(), L"/t/one");
    EXPECT_EQ(out[0]->Block()->Data()[39], PatternByte(49));
    context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(Source("two"), L"/t/two", 0, 40, 1));
    EXPECT_THROW(task->RetryBlock(), exc::CRuntimeExc);
    EXPECT_EQ(output->Count(), 0);
}

// An unreadable source ends the thread after its file command went out.
TEST_F(DispatchTest, MissingSourceFileFailsAfterItsCommand) {
    appliancetest::LogLines log;
    input->Push(CLinuxFlrChainCommand::CreateRestoreFile(Source("gone"), 5, EmptyMeta()));
    input->Push(CLinuxFlrChainCommand::CreateRestoreFolder(Source("d")));
    RunUntilStopped();
    EXPECT_TRUE(trigger->IsActive());
    ASSERT_EQ(output->Count(), 1);
    cmd_t c;
    ASSERT_TRUE(output->Pop(c, 0));
    EXPECT_EQ(c->Command(), ECommand::RestoreFile);
    EXPECT_EQ(context->State()->Exception().rfind(L"(Appliance) ", 0), 0u);
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskDispatchCommand} termination: ").size(), 1u);
    EXPECT_TRUE(input->IsEmpty());  // drained
}

// A stop while the block queue is full and nobody takes from it: the push gives up, the
// file's remaining blocks are not produced and the thread ends.
TEST_F(DispatchTest, StopEndsAPushIntoAFullQueue) {
    output = std::make_shared<queue_t>(8);
    task = std::make_shared<CLinuxFlrTaskDispatchCommand>(trigger, context, input, output);
    appliancetest::WriteSparseFile(dir / "big", 64UL * kDataBlockSize);
    input->Push(CLinuxFlrChainCommand::CreateRestoreFile(Source("big"), 64L * kDataBlockSize, EmptyMeta()));
    synch::IThread::Run(task);
    RunWithin(20, [&] {
        while (output->Count() < 8) synch::IThread::Sleep(1);
    });
    trigger->Activate();
    RunWithin(20, [&] { task->Join(); });
    EXPECT_EQ(output->Count(), 8);
}

// With a direct output, a command goes past the processing threads only when nothing is
// left to do for it there: always for a block under kSmallBlockBytes, for a whole block
// only when neither compression nor checksums are on. Either way the numbering holds.
TEST_F(DispatchTest, DirectOutputTakesWhatNeedsNoProcessing) {
    struct SCase {
        bool compress, checkSum;
        std::size_t processed;  // of the file's command and its two 1 MiB blocks
    };
    const SCase cases[] = {{false, false, 0}, {true, false, 2}, {false, true, 2}, {true, true, 2}};
    appliancetest::WriteFile(dir / "f", 2UL * kDataBlockSize);
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "compress " << c.compress << ", checksum " << c.checkSum);
        auto stop = synch::CTrigger::Create();
        auto in = std::make_shared<queue_t>(8);
        auto out = std::make_shared<queue_t>(8);
        auto ordered = std::make_shared<CLinuxFlrTaskDispatchCommand::ordered_queue_t>(stop);
        auto dispatch = std::make_shared<CLinuxFlrTaskDispatchCommand>(stop, context, in, out);
        dispatch->SetDirectOutput(ordered, c.compress, c.checkSum);
        in->Push(CLinuxFlrChainCommand::CreateRestoreFile(Source("f"), 2L * kDataBlockSize, EmptyMeta()));
        synch::IThread::Run(dispatch);
        // What went to the processing queue is handed on as a processing thread would.
        std::vector<cmd_t> got;
        std::size_t processed = 0;
        RunWithin(20, [&] {
            while (got.size() < 3) {
                cmd_t cmd;
                if (out->Pop(cmd, 5)) {
                    ++processed;
                    ordered->Push(cmd->Id(), cmd);
                }
                if (ordered->Pop(cmd, 5)) got.push_back(cmd);
            }
        });
        EXPECT_EQ(processed, c.processed);
        for (unsigned long i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->Id(), i);
        stop->Activate();
        RunWithin(20, [&] { dispatch->Join(); });
        EXPECT_TRUE(out->IsEmpty());
    }
}
