// The probe window on its own: its bounds, the order of answers, and waits that end.
#include "linuxflr/appliance/LinuxFlrProbeWindow.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ApplianceTestGuest.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/Synch.h"

using namespace filerestore::linuxflr;
using appliancetest::RunWithin;

// At most kMaxProbes probes not taken, their paths within kMaxPathBytes; room again once
// the oldest answer is taken, and only the oldest can be taken.
TEST(LinuxFlrProbeWindow, BoundsAndOrder) {
    CLinuxFlrProbeWindow window;
    std::vector<unsigned long> numbers;
    for (std::size_t i = 0; i < CLinuxFlrProbeWindow::kMaxProbes; ++i) {
        ASSERT_TRUE(window.HasRoom(2));
        numbers.push_back(window.Probed(L"/p", 10, 0));
    }
    EXPECT_FALSE(window.HasRoom(2));
    EXPECT_FALSE(window.Take(numbers[0]).has_value());  // not answered yet
    EXPECT_EQ(window.Answer(L"/p", EProbeAnswer::UpToDate, 0), "");
    EXPECT_EQ(window.Answer(L"/p", EProbeAnswer::Send, 0), "");
    EXPECT_FALSE(window.Take(numbers[1]).has_value());  // the oldest goes first
    const auto first = window.Take(numbers[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->answer, EProbeAnswer::UpToDate);
    EXPECT_TRUE(window.HasRoom(2));
    EXPECT_EQ(window.Take(numbers[1])->answer, EProbeAnswer::Send);

    CLinuxFlrProbeWindow paths;
    const std::wstring longPath(1u << 20, L'x');  // 2 MiB on the wire
    EXPECT_TRUE(paths.HasRoom(longPath.size()));
    paths.Probed(longPath, 1, 0);
    EXPECT_TRUE(paths.HasRoom(longPath.size()));
    paths.Probed(longPath, 1, 0);
    EXPECT_FALSE(paths.HasRoom(1));
}

// A wait for an answer or a digest ends when the connection is gone, and a digest wait
// when its stop trigger fires; an unanswered probe is then "send".
TEST(LinuxFlrProbeWindow, WaitsEndWhenTheConnectionIsGoneOrOnStop) {
    CLinuxFlrProbeWindow window;
    const unsigned long number = window.Probed(L"/f", 3L << 20, EProbeFlag::BlockDigests);
    const unsigned long next = window.Probed(L"/g", 3L << 20, EProbeFlag::BlockDigests);
    ASSERT_EQ(window.Answer(L"/f", EProbeAnswer::SendChangedBlocks, 3L << 20), "");
    const auto answer = window.Take(number);
    ASSERT_TRUE(answer && answer->digests);
    EXPECT_EQ(answer->digests->Count(), 3);

    auto stop = synch::CTrigger::Create();
    CLinuxFlrGuestDigests::digest_t digest{};
    std::thread stopper([&] {
        synch::IThread::Sleep(20);
        stop->Activate();
    });
    RunWithin(20, [&] { EXPECT_FALSE(answer->digests->Wait(0, *stop, digest)); }, "digest wait on stop");
    stopper.join();

    auto never = synch::CTrigger::Create();
    std::thread closer([&] {
        synch::IThread::Sleep(20);
        window.Close();
    });
    RunWithin(20, [&] { EXPECT_FALSE(answer->digests->Wait(0, *never, digest)); }, "digest wait on close");
    RunWithin(20, [&] { window.WaitAnswer(next, 60000); }, "answer wait on close");
    closer.join();
    const auto unanswered = window.Take(next);
    ASSERT_TRUE(unanswered.has_value());
    EXPECT_EQ(unanswered->answer, EProbeAnswer::Send);
}
