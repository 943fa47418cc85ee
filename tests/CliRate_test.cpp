// The smoothed throughput of the progress bar and the JSON snapshots.
#include <gtest/gtest.h>

#include "CliRate.h"

using filerestore::linuxflr::cli::CSmoothedRate;

TEST(CliRate, SteadyRateFromTheFirstSamples) {
    CSmoothedRate rate(5.0);
    EXPECT_EQ(rate.BytesPerSecond(), 0);
    EXPECT_LT(rate.SecondsLeft(100), 0);  // unknown yet
    rate.Add(0, 0);
    rate.Add(0.1, 100000);
    EXPECT_NEAR(rate.BytesPerSecond(), 1e6, 1);  // not pulled towards 0 by its start
    for (int i = 2; i <= 50; ++i) rate.Add(i * 0.1, i * 100000L);
    EXPECT_NEAR(rate.BytesPerSecond(), 1e6, 1);
    EXPECT_NEAR(rate.SecondsLeft(3000000), 3.0, 0.01);
    EXPECT_EQ(rate.SecondsLeft(0), 0);
}

TEST(CliRate, PausesAndBurstsMoveItGradually) {
    CSmoothedRate rate(5.0);
    long bytes = 0;
    double t = 0;
    rate.Add(t, bytes);
    for (int i = 0; i < 100; ++i) rate.Add(t += 0.1, bytes += 100000);  // 1 MB/s for 10 s
    // Blocks arrive in bursts: one second without progress, then a second's worth at once.
    rate.Add(t += 1.0, bytes);
    EXPECT_GT(rate.BytesPerSecond(), 0.7e6);
    rate.Add(t += 0.1, bytes += 1000000);
    EXPECT_LT(rate.BytesPerSecond(), 2.5e6);
    // A long pause brings it down, towards 0 but never below.
    for (int i = 0; i < 300; ++i) rate.Add(t += 0.1, bytes);
    EXPECT_LT(rate.BytesPerSecond(), 0.01e6);
    EXPECT_GE(rate.BytesPerSecond(), 0);
    // Samples out of order or at the same time change nothing.
    const double before = rate.BytesPerSecond();
    rate.Add(t, bytes + 5000000);
    rate.Add(t - 1, bytes);
    EXPECT_EQ(rate.BytesPerSecond(), before);
}
