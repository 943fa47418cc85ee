// Writer threads of the guest: order within a lane, independence of lanes, the bounds
// of what a lane holds, failures and the stop trigger.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "linuxflr/guest/LinuxFlrFileLanes.h"

using filerestore::linuxflr::CLinuxFlrFileLanes;

namespace {

constexpr auto kHang = std::chrono::seconds(20);

struct Failures {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::function<void(const std::exception&)> Sink() {
        return [this](const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(e.what());
        };
    }
};

TEST(FileLanes, WorksOfALaneRunInOrderAndLanesRunAtOnce) {
    Failures failures;
    CLinuxFlrFileLanes lanes(2, 64, 1 << 20, synch::CTrigger::Create(), failures.Sink());
    std::latch laneOneRan(1);
    std::vector<int> order;  // lane 0 only
    // Lane 0 waits for lane 1: were the lanes one thread, this would never end.
    ASSERT_TRUE(lanes.Post(0, [&] { laneOneRan.wait(); }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(lanes.Post(0, [&order, i] { order.push_back(i); }));
    ASSERT_TRUE(lanes.Post(1, [&] { laneOneRan.count_down(); }));
    auto drained = std::async(std::launch::async, [&] { return lanes.WaitForPostedWorks(); });
    ASSERT_EQ(drained.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(failures.texts.empty());
}

TEST(FileLanes, AFullLaneHoldsThePosterUntilItHasRoom) {
    Failures failures;
    CLinuxFlrFileLanes lanes(1, 2, 100, synch::CTrigger::Create(), failures.Sink());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(lanes.Post(0, [released, &ran] { released.wait(); ++ran; }));
    ASSERT_TRUE(lanes.Post(0, [&ran] { ++ran; }, 60));
    // Over the byte bound (60 + 60 > 100) while the lane holds work: the post waits.
    auto third = std::async(std::launch::async, [&] { return lanes.Post(0, [&ran] { ++ran; }, 60); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(third.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(third.get());
    ASSERT_TRUE(lanes.WaitForPostedWorks());
    EXPECT_EQ(ran.load(), 3);
}

TEST(FileLanes, AFailureIsReportedOnceAndEndsTheWork) {
    Failures failures;
    CLinuxFlrFileLanes lanes(2, 64, 1 << 20, synch::CTrigger::Create(), failures.Sink());
    std::atomic<bool> laterRan{false};
    ASSERT_TRUE(lanes.Post(0, [] { throw std::runtime_error("disk on fire"); }));
    lanes.Post(0, [&] { laterRan = true; });
    EXPECT_FALSE(lanes.WaitForPostedWorks());
    EXPECT_TRUE(lanes.Failed());
    EXPECT_FALSE(lanes.Post(1, [] {}));
    lanes.Stop();
    EXPECT_FALSE(laterRan.load());
    ASSERT_EQ(failures.texts.size(), 1u);
    EXPECT_EQ(failures.texts[0], "disk on fire");
}

TEST(FileLanes, TheStopTriggerFreesEveryWait) {
    Failures failures;
    auto stop = synch::CTrigger::Create();
    CLinuxFlrFileLanes lanes(1, 1, 100, stop, failures.Sink());
    std::promise<void> never;
    std::shared_future<void> blocked = never.get_future().share();
    std::atomic<bool> secondRan{false};
    // The lane is busy until the test ends; its queue is full.
    ASSERT_TRUE(lanes.Post(0, [blocked] { blocked.wait_for(std::chrono::milliseconds(300)); }));
    ASSERT_TRUE(lanes.Post(0, [&] { secondRan = true; }));
    auto post = std::async(std::launch::async, [&] { return lanes.Post(0, [] {}); });
    auto drain = std::async(std::launch::async, [&] { return lanes.WaitForPostedWorks(); });
    stop->Activate();
    ASSERT_EQ(post.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(drain.wait_for(kHang), std::future_status::ready);
    EXPECT_FALSE(post.get());
    EXPECT_FALSE(drain.get());
    lanes.Stop();
    EXPECT_FALSE(secondRan.load());
    EXPECT_TRUE(failures.texts.empty());
}

}  // namespace
