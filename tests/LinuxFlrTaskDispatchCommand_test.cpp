#include "linuxflr/LinuxFlrTaskDispatchCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "WireTestUtil.h"
#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrWorkerState.h"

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

// A dispatch task over a source tree in a temporary folder, mapped to "/t"; its output
// queue is large enough for the tests to read it after the fact.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = CLinuxFlrContext::Create(appliancetest::MakeMapping(dir.Path(), "/t"), raw, false, false);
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

// The blocks cover the size of the file as opened, not the size its command announced.
TEST_F(DispatchTest, BlocksFollowTheOpenedFile) {
    appliancetest::WriteFile(dir / "grown", static_cast<unsigned long>(kDataBlockSize) + 7);
    task->RestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(Source("grown"), 5, EmptyMeta()));
    const auto out = Take(3);
    EXPECT_EQ(out[0]->Size(), 5);
    EXPECT_EQ(out[1]->Block()->Size(), kDataBlockSize);
    EXPECT_EQ(out[2]->Block()->Size(), 7);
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

// Retry requests come from the peer: a path this task never sent (any file on the
// appliance) or an oversized block is refused and ends the pipeline.
TEST_F(DispatchTest, RefusesRetryOfFilesNotSent) {
    appliancetest::WriteFile(dir / "secret", 100);
    context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(Source("secret"), L"/t/x", 0, 100, 1));
    RunUntilStopped();
    EXPECT_TRUE(trigger->IsActive());
    EXPECT_EQ(output->Count(), 0);
    EXPECT_EQ(context->State()->Exception().rfind(L"(Appliance) Refused block retry request for '", 0), 0u)
        << util::str_w2utf8(context->State()->Exception());
}

TEST_F(DispatchTest, RefusesOversizedRetry) {
    appliancetest::WriteFile(dir / "f", 10);
    task->RestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(Source("f"), 10, EmptyMeta()));
    Take(2);
    context->RetryBlockPush(
        std::make_shared<CLinuxFlrDataBlockDescriptor>(Source("f"), L"/t/f", 0, kDataBlockSize + 1, 1));
    RunUntilStopped();
    EXPECT_EQ(output->Count(), 0);
    EXPECT_NE(context->State()->Exception().find(L"invalid block size"), std::wstring::npos);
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
