#include "linuxflr/wire/LinuxFlrCommandBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrMd5.h"

using filerestore::linuxflr::CLinuxFlrChainCommand;
using filerestore::linuxflr::CLinuxFlrCommandBatch;
using filerestore::linuxflr::CLinuxFlrDataBlock;

namespace {

using Queue = CLinuxFlrCommandBatch::queue_t;

// `count` commands into `queue`: a folder at every third place, blocks between.
std::vector<std::shared_ptr<CLinuxFlrChainCommand>> Fill(Queue& queue, int count) {
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>> sent;
    for (int i = 0; i < count; ++i) {
        auto command = i % 3 == 2 ? CLinuxFlrChainCommand::CreateRestoreFolder(L"/d" + std::to_wstring(i))
                                  : CLinuxFlrChainCommand::CreateDataBlock(
                                        std::make_shared<CLinuxFlrDataBlock>(long(i) * 10, 10), unsigned(i));
        sent.push_back(command);
        queue.Push(command);
    }
    return sent;
}

}  // namespace

TEST(LinuxFlrCommandBatch, TakesWhatWaitsInOrderUpToItsLimitWithTheBlocksAmongIt) {
    Queue queue;
    const auto sent = Fill(queue, 11);
    CLinuxFlrCommandBatch batch(8);
    ASSERT_TRUE(batch.Take(queue, 100));
    ASSERT_EQ(batch.Commands().size(), 8u);
    std::vector<CLinuxFlrDataBlock*> blocks;
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(batch.Commands()[i], sent[i]) << i;
        if (auto block = sent[i]->Block()) blocks.push_back(block.get());
    }
    EXPECT_EQ(std::vector<CLinuxFlrDataBlock*>(batch.Blocks().begin(), batch.Blocks().end()), blocks);
    EXPECT_EQ(blocks.size(), 6u);

    ASSERT_TRUE(batch.Take(queue, 100));
    ASSERT_EQ(batch.Commands().size(), 3u);
    EXPECT_EQ(batch.Commands()[0], sent[8]);
    EXPECT_FALSE(batch.Take(queue, 10));
    EXPECT_TRUE(batch.Commands().empty());
    EXPECT_TRUE(batch.Blocks().empty());
}

// Batches sharing a share hold at most its count beyond their first command each, and
// give it back when they take again or end.
TEST(LinuxFlrCommandBatch, BatchesSharingAShareHoldOneEachAndTheShareBeyond) {
    Queue queue;
    Fill(queue, 30);
    auto share = std::make_shared<CLinuxFlrCommandBatch::CShare>(3);
    CLinuxFlrCommandBatch first(8, share), second(8, share);
    ASSERT_TRUE(first.Take(queue, 100));
    EXPECT_EQ(first.Commands().size(), 4u);
    ASSERT_TRUE(second.Take(queue, 100));
    EXPECT_EQ(second.Commands().size(), 1u);
    EXPECT_EQ(share->Held(), 3);

    ASSERT_TRUE(second.Take(queue, 100));  // the share is still the first one's
    EXPECT_EQ(second.Commands().size(), 1u);
    ASSERT_TRUE(first.Take(queue, 100));  // gives its share back, then takes it again
    EXPECT_EQ(first.Commands().size(), 4u);
    {
        CLinuxFlrCommandBatch third(8, share);
        ASSERT_TRUE(third.Take(queue, 100));
        EXPECT_EQ(third.Commands().size(), 1u);
    }
    EXPECT_EQ(share->Held(), 3);  // the third one's end gave back nothing it did not hold

    Queue empty;
    EXPECT_FALSE(first.Take(empty, 10));
    EXPECT_EQ(share->Held(), 0);
    ASSERT_TRUE(second.Take(queue, 100));
    EXPECT_EQ(second.Commands().size(), 4u);
}

// The threads of a stage hold kLanes commands together, or one each when there are more.
TEST(LinuxFlrCommandBatch, AShareForThreadsLetsThemHoldTheLanesTogether) {
    using filerestore::linuxflr::CLinuxFlrMd5;
    for (const int threads : {1, 3, 8, 12}) {
        Queue queue;
        Fill(queue, 40);
        auto share = CLinuxFlrCommandBatch::CShare::ForThreads(threads);
        std::vector<std::unique_ptr<CLinuxFlrCommandBatch>> batches;
        std::size_t held = 0;
        for (int i = 0; i < threads; ++i) {
            batches.push_back(std::make_unique<CLinuxFlrCommandBatch>(CLinuxFlrMd5::kLanes, share));
            ASSERT_TRUE(batches.back()->Take(queue, 100));
            held += batches.back()->Commands().size();
        }
        EXPECT_EQ(held, std::max<std::size_t>(CLinuxFlrMd5::kLanes, std::size_t(threads))) << threads;
    }
}
