#include "linuxflr/appliance/LinuxFlrFlowSender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Util.h"

using namespace filerestore::linuxflr;
using appliancetest::GuestCommand;
using appliancetest::RunWithin;
using appliancetest::TestGuest;
using appliancetest::W;

namespace {

std::shared_ptr<CLinuxFlrItemMeta> EmptyMeta() {
    return std::make_shared<CLinuxFlrItemMeta>(util::CFileInfo{}, util::CPosixAclValue{});
}

}  // namespace

TEST(LinuxFlrFlowSender, ProcessThreadCountFollowsProcessors) {
    const int cases[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {16, 4}, {0, 1}};
    for (const auto& c : cases) EXPECT_EQ(CLinuxFlrFlowSender::ProcessThreadCount(c[0]), c[1]) << c[0];
    EXPECT_EQ(CLinuxFlrFlowSender::Min(3, 3), 3);
    EXPECT_EQ(CLinuxFlrFlowSender::Max(-1, 2), 2);
}

// Commands pushed at one end reach the stream in push order, each file followed by its
// blocks, and the transmitted counters add up.
TEST(LinuxFlrFlowSender, CommandsReachTheStreamInOrder) {
    appliancetest::TempDir dir;
    const unsigned long size = 5UL * kDataBlockSize + 123;
    appliancetest::WriteFile(dir / "f", size);
    auto [appliance, guestEnd] = io::memory_stream_t::Pair();
    TestGuest guest(*guestEnd, {.sendStats = false, .keepData = true});
    auto context = CLinuxFlrContext::Create(appliancetest::MakeMapping(), *appliance, true, true);
    context->Stream().WriteUInt8(kOpeningByte);
    auto trigger = synch::CTrigger::Create();
    CLinuxFlrFlowSender sender(trigger, context);

    EXPECT_TRUE(sender.Push(CLinuxFlrChainCommand::CreateRestoreFolder(W(dir / "a"))));
    EXPECT_TRUE(sender.Push(CLinuxFlrChainCommand::CreateRestoreFile(W(dir / "f"), static_cast<long>(size), EmptyMeta())));
    EXPECT_TRUE(sender.Push(CLinuxFlrChainCommand::CreateRestoreFolder(W(dir / "b"))));
    ASSERT_TRUE(guest.WaitFor([](const auto& c) { return c.size() == 9; }));
    trigger->Activate();
    RunWithin(20, [&] { sender.Join(); });
    sender.BackTrace();

    const auto got = guest.Commands();
    EXPECT_EQ(got[0].code, ECommand::RestoreFolder);
    EXPECT_EQ(got[0].path, W(dir / "a"));
    EXPECT_EQ(got[1].code, ECommand::RestoreFile);
    EXPECT_EQ(got[1].number, static_cast<long>(size));
    unsigned long offset = 0;
    for (int b = 0; b < 6; ++b) {
        const GuestCommand& block = got[2 + b];
        ASSERT_EQ(block.code, ECommand::DataBlock);
        EXPECT_FALSE(block.damaged);
        EXPECT_EQ(block.offset, static_cast<long>(offset));
        EXPECT_EQ(block.data[0], appliancetest::PatternByte(offset));
        offset += static_cast<unsigned long>(block.size);
    }
    EXPECT_EQ(offset, size);
    EXPECT_EQ(got[8].code, ECommand::RestoreFolder);
    EXPECT_EQ(got[8].path, W(dir / "b"));
    const auto state = context->State();
    EXPECT_EQ(state->DirectoriesTransmitted(), 2);
    EXPECT_EQ(state->FilesTransmitted(), 1);
    EXPECT_EQ(state->BytesTransmitted(), static_cast<long>(size));
}

// Once the trigger is active every thread ends, queued commands are dropped, and a push
// into the full command queue gives up instead of waiting for ever.
TEST(LinuxFlrFlowSender, StopEndsEveryThreadAndEveryPush) {
    appliancetest::LogLines log;
    auto [appliance, guestEnd] = io::memory_stream_t::Pair();
    auto context = CLinuxFlrContext::Create(appliancetest::MakeMapping(), *appliance, false, false);
    auto trigger = synch::CTrigger::Create();
    CLinuxFlrFlowSender sender(trigger, context);
    // One processing thread until blocks wait for more.
    EXPECT_EQ(sender.ThreadCount(), 1);
    EXPECT_EQ(sender.MaxThreadCount(), CLinuxFlrFlowSender::ProcessThreadCount(util::GetCpuNum()));
    trigger->Activate();
    RunWithin(20, [&] {
        // The dispatch thread drains what it finds queued as it ends; once it has ended,
        // the queue fills, and a push into the full queue gives up.
        int accepted = 0;
        bool refused = false;
        while (!refused && accepted < 100000) {
            if (sender.Push(CLinuxFlrChainCommand::CreateRestoreFolder(L"/x")))
                ++accepted;
            else
                refused = true;
        }
        EXPECT_TRUE(refused) << accepted;
        EXPECT_GE(accepted, CLinuxFlrFlowSender::kQueueCapacity);
        sender.Join();
    });
    EXPECT_EQ(context->State()->DirectoriesTransmitted(), 0);
    EXPECT_EQ(log.Matching("} was terminated").size(), static_cast<std::size_t>(sender.ThreadCount() + 2));
}
