#include "linuxflr/appliance/LinuxFlrTaskProcessBlock.h"

#include <atomic>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ApplianceTestGuest.h"
#include "WireTestUtil.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/appliance/LinuxFlrFlowSender.h"

using namespace filerestore::linuxflr;
using appliancetest::RunWithin;

namespace {

using cmd_t = std::shared_ptr<CLinuxFlrChainCommand>;

struct Stage {
    explicit Stage(bool compress, bool checkSum, int width = CLinuxFlrFlowSender::kMaxProcessThreads)
        : context(CLinuxFlrContext::Create(appliancetest::MakeMapping(), raw, compress, checkSum)) {
        for (int i = 0; i < width; ++i)
            tasks.push_back(std::make_shared<CLinuxFlrTaskProcessBlock>(trigger, context, input, output));
        for (const auto& t : tasks) synch::IThread::Run(t);
    }
    ~Stage() {
        trigger->Activate();
        for (const auto& t : tasks) t->Join();
    }

    wiretest::ByteStream raw;
    std::shared_ptr<CLinuxFlrContext> context;
    std::shared_ptr<synch::CTrigger> trigger = synch::CTrigger::Create();
    std::shared_ptr<CLinuxFlrTaskProcessBlock::input_queue_t> input =
        std::make_shared<CLinuxFlrTaskProcessBlock::input_queue_t>(8);
    std::shared_ptr<CLinuxFlrTaskProcessBlock::output_queue_t> output =
        std::make_shared<CLinuxFlrTaskProcessBlock::output_queue_t>();
    std::vector<std::shared_ptr<CLinuxFlrTaskProcessBlock>> tasks;
};

// Command `id` of the test stream: every tenth a full block of random bytes (slow to
// checksum and hopeless to compress), the others tiny zero blocks or folder commands,
// so that the instances finish out of order.
cmd_t MakeCommand(unsigned long id, std::mt19937& random) {
    if (id % 7 == 3) {
        auto c = CLinuxFlrChainCommand::CreateRestoreFolder(L"/d" + std::to_wstring(id));
        c->SetId(id);
        return c;
    }
    const int size = id % 10 == 0 ? kDataBlockSize : 4096;
    auto block = std::make_shared<CLinuxFlrDataBlock>(static_cast<long>(id), size);
    if (id % 10 == 0)
        for (int i = 0; i < size; ++i) block->Data()[i] = static_cast<unsigned char>(random());
    return CLinuxFlrChainCommand::CreateDataBlock(block, id);
}

}  // namespace

// With all instances working on blocks of very different cost, the ordered queue still
// hands every command over exactly once, in id order, each block processed.
TEST(LinuxFlrTaskProcessBlock, OutputOrderIsExactWithAllThreads) {
    Stage stage(true, true);
    const unsigned long count = 300;
    std::thread producer([&] {
        std::mt19937 random(7);
        for (unsigned long id = 0; id < count; ++id) stage.input->Push(MakeCommand(id, random));
    });
    std::vector<cmd_t> out;
    RunWithin(30, [&] {
        while (out.size() < count) {
            cmd_t c;
            if (stage.output->Pop(c, 100)) out.push_back(c);
        }
    });
    producer.join();
    for (unsigned long id = 0; id < count; ++id) {
        ASSERT_EQ(out[id]->Id(), id);
        if (id % 7 == 3) {
            EXPECT_EQ(out[id]->Command(), ECommand::RestoreFolder);
            continue;
        }
        const auto block = out[id]->Block();
        EXPECT_TRUE(block->CheckSum()) << id;
        EXPECT_EQ(block->Compressed(), id % 10 != 0) << id;  // zeros shrink, random bytes do not
    }
    cmd_t extra;
    EXPECT_FALSE(stage.output->Pop(extra, 10));
}

// With both options off, blocks pass unchanged and in order.
TEST(LinuxFlrTaskProcessBlock, OptionsOffPassBlocksUnchanged) {
    Stage stage(false, false, 2);
    for (unsigned long id = 0; id < 6; ++id) {
        auto block = std::make_shared<CLinuxFlrDataBlock>(static_cast<long>(id), 100);
        block->Data()[0] = static_cast<unsigned char>(id);
        stage.input->Push(CLinuxFlrChainCommand::CreateDataBlock(block, id));
    }
    for (unsigned long id = 0; id < 6; ++id) {
        cmd_t c;
        RunWithin(20, [&] {
            while (!stage.output->Pop(c, 100)) {
            }
        });
        EXPECT_EQ(c->Id(), id);
        EXPECT_FALSE(c->Block()->Compressed());
        EXPECT_FALSE(c->Block()->CheckSum());
        EXPECT_EQ(c->Block()->Data()[0], id);
    }
}

// Nobody takes from the ordered queue: once its 16 released places are used, a release
// waits; the stop trigger ends that wait and every instance ends.
TEST(LinuxFlrTaskProcessBlock, StopEndsAReleaseIntoAFullOrderedQueue) {
    Stage stage(false, false);
    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        for (unsigned long id = 0; id < 40; ++id) {
            auto c = CLinuxFlrChainCommand::CreateRestoreFolder(L"/d");
            c->SetId(id);
            if (!stage.input->Push(c, *stage.trigger)) break;
        }
        producerDone = true;
    });
    // Every released place is taken and the producer can go no further: the instances
    // are stuck behind the full ordered queue (or file what they hold as pending).
    RunWithin(20, [&] {
        while (stage.output->Released() < 16 || !(stage.input->Count() == 8 || producerDone))
            synch::IThread::Sleep(1);
    });
    synch::IThread::Sleep(100);
    stage.trigger->Activate();
    RunWithin(20, [&] {
        for (const auto& t : stage.tasks) t->Join();
    });
    producer.join();
    int released = 0;
    cmd_t c;
    while (stage.output->Pop(c, 0)) ++released;
    EXPECT_EQ(released, 16);
}
