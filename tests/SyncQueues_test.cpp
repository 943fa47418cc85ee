#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kBoundMs = 20000;
// Long enough that a push that should wait has visibly not returned yet.
constexpr auto kStillBlocked = 50ms;

using Item = std::shared_ptr<int>;
Item MakeItem(int v) { return std::make_shared<int>(v); }

// True when `future` becomes ready within the generous bound.
template <typename T>
bool Ends(std::future<T>& future) {
    return future.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
}

TEST(SyncLimitedList, BoundedQueueWaitsForAFreePlace) {
    synch::CSyncLimitedList<int> queue(8);
    for (int i = 0; i < 8; ++i) queue.Push(MakeItem(i));
    EXPECT_EQ(queue.Count(), 8);

    auto ninth = std::async(std::launch::async, [&] { queue.Push(MakeItem(8)); });
    EXPECT_EQ(ninth.wait_for(kStillBlocked), std::future_status::timeout);

    Item item;
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 0);
    ASSERT_TRUE(Ends(ninth));
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, i);  // first in, first out
    }
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(SyncLimitedList, PopTimeoutLeavesArgumentAlone) {
    synch::CSyncLimitedList<int> queue(8);
    Item item = MakeItem(77);
    const auto start = steady::now();
    EXPECT_FALSE(queue.Pop(item, 30));
    EXPECT_GE(steady::now() - start, 25ms);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 77);
}

// Consumers of queues that know their stop trigger are not held by their time-out once
// it is active, yet still receive what was queued before.
TEST(SyncQueues, PopEndsAtOnceOnStopButStillHandsOutQueuedItems) {
    auto stop = synch::CTrigger::Create();
    synch::CSyncLimitedList<int> bounded(8, stop);
    synch::CSyncLimitedList<int> unbounded{std::shared_ptr<const synch::CTrigger>(stop)};
    synch::CSyncSerializedList<int> ordered(stop);
    auto popBounded = std::async(std::launch::async, [&] {
        Item item;
        return bounded.Pop(item, 10 * kBoundMs);
    });
    auto popUnbounded = std::async(std::launch::async, [&] {
        Item item;
        return unbounded.Pop(item, 10 * kBoundMs);
    });
    auto popOrdered = std::async(std::launch::async, [&] {
        Item item;
        return ordered.Pop(item, 10 * kBoundMs);
    });
    EXPECT_EQ(popBounded.wait_for(kStillBlocked), std::future_status::timeout);
    stop->Activate();
    ASSERT_TRUE(Ends(popBounded));
    ASSERT_TRUE(Ends(popUnbounded));
    ASSERT_TRUE(Ends(popOrdered));
    EXPECT_FALSE(popBounded.get());
    EXPECT_FALSE(popUnbounded.get());
    EXPECT_FALSE(popOrdered.get());

    bounded.Push(MakeItem(1));
    ordered.Push(0, MakeItem(2));
    Item item;
    ASSERT_TRUE(bounded.Pop(item, 10 * kBoundMs));
    EXPECT_EQ(*item, 1);
    ASSERT_TRUE(ordered.Pop(item, 10 * kBoundMs));
    EXPECT_EQ(*item, 2);
    const auto before = steady::now();
    EXPECT_FALSE(bounded.Pop(item, 10 * kBoundMs));
    EXPECT_LT(steady::now() - before, std::chrono::milliseconds(kBoundMs));
}

TEST(SyncLimitedList, UnboundedQueueNeverWaits) {
    synch::CSyncLimitedList<int> queue;
    for (int i = 0; i < 1000; ++i) queue.Push(MakeItem(i));
    EXPECT_EQ(queue.Count(), 1000);
    Item item;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.Pop(item, 0));
        ASSERT_EQ(*item, i);
    }
    EXPECT_FALSE(queue.Pop(item, 0));
}

TEST(SyncLimitedList, PushOnFullQueueGivesUpOnStop) {
    synch::CSyncLimitedList<int> queue(8);
    auto stop = synch::CTrigger::Create();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.Push(MakeItem(i), *stop));
    auto blocked = std::async(std::launch::async, [&] { return queue.Push(MakeItem(8), *stop); });
    EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);
    stop->Activate();
    ASSERT_TRUE(Ends(blocked));
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(queue.Count(), 8);  // the refused item was not queued
}

// An item's weight is its value: bytes of a block, say.
std::size_t WeightOfItem(const int& value) { return static_cast<std::size_t>(value); }

// A queue bounded by bytes holds pushes while its items weigh the budget, lets an item
// heavier than the whole budget through alone, and gives the place back to a push that
// gives up on the stop.
TEST(SyncLimitedList, ByteBudgetHoldsPushesUntilBytesAreFree) {
    auto stop = synch::CTrigger::Create();
    synch::CSyncLimitedList<int> queue(8);
    queue.SetByteBudget(10, WeightOfItem);
    ASSERT_TRUE(queue.Push(MakeItem(6), *stop));
    ASSERT_TRUE(queue.Push(MakeItem(4), *stop));
    auto third = std::async(std::launch::async, [&] { return queue.Push(MakeItem(5), *stop); });
    EXPECT_EQ(third.wait_for(kStillBlocked), std::future_status::timeout);
    Item item;
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 6);
    ASSERT_TRUE(Ends(third));
    EXPECT_TRUE(third.get());

    // 4 + 5 held: a push of 2 waits, and gives up on the stop without its place.
    auto waiting = std::async(std::launch::async, [&] { return queue.Push(MakeItem(2), *stop); });
    EXPECT_EQ(waiting.wait_for(kStillBlocked), std::future_status::timeout);
    stop->Activate();
    ASSERT_TRUE(Ends(waiting));
    EXPECT_FALSE(waiting.get());
    for (int expected : {4, 5}) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, expected);
    }
    EXPECT_TRUE(queue.IsEmpty());

    // Empty, it takes an item above the budget, and all 8 places are there again.
    synch::CSyncLimitedList<int> fresh(8);
    fresh.SetByteBudget(10, WeightOfItem);
    ASSERT_TRUE(fresh.Push(MakeItem(50), *synch::CTrigger::Create()));
    ASSERT_TRUE(fresh.Pop(item, kBoundMs));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(fresh.Push(MakeItem(0), *stop));
    EXPECT_EQ(fresh.Count(), 8);
}

TEST(SyncLimitedList, ManyProducersAndConsumersLoseNothing) {
    synch::CSyncLimitedList<int> queue(8);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::atomic<long> sum{0};
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) queue.Push(MakeItem(p * kPerProducer + i));
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            Item item;
            while (popped.load() < kProducers * kPerProducer) {
                if (queue.Pop(item, 5)) {
                    sum += *item;
                    ++popped;
                }
            }
        });
    for (auto& t : threads) t.join();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(SyncSerializedList, ReleasesInIdOrder) {
    synch::CSyncSerializedList<int> queue;
    Item item;
    queue.Push(2, MakeItem(2));
    queue.Push(1, MakeItem(1));
    EXPECT_FALSE(queue.Pop(item, 10));
    EXPECT_EQ(queue.NextId(), 0u);
    queue.Push(0, MakeItem(0));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, i);
    }
    EXPECT_EQ(queue.NextId(), 3u);

    // An id ahead of its turn waits until the gap is filled.
    queue.Push(5, MakeItem(5));
    EXPECT_FALSE(queue.Pop(item, 10));
    queue.Push(3, MakeItem(3));
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 3);
    EXPECT_FALSE(queue.Pop(item, 10));
    EXPECT_EQ(*item, 3);  // a timed-out pop leaves the argument alone
    queue.Push(4, MakeItem(4));
    for (int i = 4; i <= 5; ++i) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, i);
    }
    EXPECT_EQ(queue.NextId(), 6u);
}

TEST(SyncSerializedList, FullReleasedListHoldsTheNextPush) {
    synch::CSyncSerializedList<int> queue;
    const int places = synch::CSyncSerializedList<int>::kReleasedPlaces;
    for (int i = 0; i < places; ++i) queue.Push(i, MakeItem(i));

    auto next = std::async(std::launch::async, [&] { queue.Push(places, MakeItem(places)); });
    EXPECT_EQ(next.wait_for(kStillBlocked), std::future_status::timeout);
    Item item;
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 0);
    ASSERT_TRUE(Ends(next));
    for (int i = 1; i <= places; ++i) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, i);
    }
}

// Released items are bounded by bytes too: the release of the next one waits for a pop,
// and one that gives up on the stop stays unreleased.
TEST(SyncSerializedList, ByteBudgetHoldsTheReleaseUntilBytesAreFree) {
    auto stop = synch::CTrigger::Create();
    synch::CSyncSerializedList<int> queue;
    queue.SetByteBudget(10, WeightOfItem);
    ASSERT_TRUE(queue.Push(0, MakeItem(8), *stop));
    auto next = std::async(std::launch::async, [&] { return queue.Push(1, MakeItem(7), *stop); });
    EXPECT_EQ(next.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_EQ(queue.Released(), 1);
    Item item;
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 8);
    ASSERT_TRUE(Ends(next));
    EXPECT_TRUE(next.get());

    auto held = std::async(std::launch::async, [&] { return queue.Push(2, MakeItem(9), *stop); });
    EXPECT_EQ(held.wait_for(kStillBlocked), std::future_status::timeout);
    stop->Activate();
    ASSERT_TRUE(Ends(held));
    EXPECT_FALSE(held.get());
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 7);
    EXPECT_FALSE(queue.Pop(item, 0));
}

// A budget shared by two queues bounds what lies between them: the bytes an item took at
// the first push stay taken while a consumer holds it, until the second queue's pop.
TEST(SyncQueues, SharedBudgetHoldsUntilTheLaterQueueGivesTheBytesBack) {
    auto stop = synch::CTrigger::Create();
    auto budget = std::make_shared<synch::CByteBudget>(10);
    synch::CSyncLimitedList<int> first(8);
    first.SetByteBudget(budget, WeightOfItem, false);
    synch::CSyncSerializedList<int> second;
    second.SetPopRelease(budget, WeightOfItem);
    ASSERT_TRUE(first.Push(MakeItem(6), *stop));
    Item item;
    ASSERT_TRUE(first.Pop(item, kBoundMs));  // a consumer holds it now
    EXPECT_EQ(budget->Held(), 6u);
    auto next = std::async(std::launch::async, [&] { return first.Push(MakeItem(5), *stop); });
    EXPECT_EQ(next.wait_for(kStillBlocked), std::future_status::timeout);
    second.Push(0, item);
    ASSERT_TRUE(second.Pop(item, kBoundMs));
    ASSERT_TRUE(Ends(next));
    EXPECT_TRUE(next.get());
    EXPECT_EQ(budget->Held(), 5u);
}

TEST(SyncSerializedList, ReleaseLoopGivesUpOnStop) {
    synch::CSyncSerializedList<int> queue;
    auto stop = synch::CTrigger::Create();
    const int places = synch::CSyncSerializedList<int>::kReleasedPlaces;
    // Ids 1.. wait pending; the push of 0 must release a run longer than the free places.
    for (int i = 1; i <= places + 3; ++i) ASSERT_TRUE(queue.Push(i, MakeItem(i), *stop));
    auto blocked = std::async(std::launch::async, [&] { return queue.Push(0, MakeItem(0), *stop); });
    EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);
    stop->Activate();
    ASSERT_TRUE(Ends(blocked));
    EXPECT_FALSE(blocked.get());

    // What was released before the stop still comes out in order.
    Item item;
    for (int i = 0; i < places; ++i) {
        ASSERT_TRUE(queue.Pop(item, kBoundMs));
        EXPECT_EQ(*item, i);
    }
    EXPECT_FALSE(queue.Pop(item, 0));
}

TEST(SyncSerializedList, ManyProducersReleaseStrictlyInOrder) {
    synch::CSyncSerializedList<int> queue;
    auto stop = synch::CTrigger::Create();
    constexpr int kTotal = 4000, kProducers = 4;
    // One numbering counter, as in the pipelines; producers take ids from it and push
    // them after a random delay, so that they overtake each other.
    std::atomic<int> nextToTake{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            std::mt19937 random(static_cast<unsigned>(p));
            for (int id = nextToTake++; id < kTotal; id = nextToTake++) {
                if (random() % 8 == 0) std::this_thread::yield();
                if (!queue.Push(static_cast<unsigned long>(id), MakeItem(id), *stop)) return;
            }
        });
    // However the check below ends, the producers are stopped and joined.
    struct Joiner {
        synch::CTrigger& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop.Activate();
            for (auto& t : threads) t.join();
        }
    } joiner{*stop, producers};

    Item item;
    int expected = 0;
    const auto deadline = steady::now() + std::chrono::milliseconds(kBoundMs);
    while (expected < kTotal && steady::now() < deadline) {
        if (!queue.Pop(item, 10)) continue;
        ASSERT_EQ(*item, expected);
        ++expected;
    }
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(queue.NextId(), static_cast<unsigned long>(kTotal));
}

}  // namespace

namespace {

// The consumer of an ordered queue gets a call once it has run out of released items,
// before it waits on; not while items keep coming.
TEST(SyncSerializedList, IdleHookRunsWhenTheConsumerRunsOutOfWork) {
    synch::CSyncSerializedList<int> queue;
    std::atomic<int> idle{0};
    queue.SetIdleHook([&] { ++idle; });
    queue.Push(0, MakeItem(0));
    queue.Push(1, MakeItem(1));
    Item item;
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(idle.load(), 0);
    EXPECT_FALSE(queue.Pop(item, 20));
    EXPECT_EQ(idle.load(), 1);
    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        queue.Push(2, MakeItem(2));
    });
    ASSERT_TRUE(queue.Pop(item, kBoundMs));
    EXPECT_EQ(*item, 2);
    EXPECT_EQ(idle.load(), 2);
    late.get();
}

}  // namespace
