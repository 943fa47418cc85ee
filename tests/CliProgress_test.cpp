// Completion and stall decisions and the progress texts of the linuxflr tool.
#include <gtest/gtest.h>

#include "CliProgress.h"

using namespace filerestore::linuxflr::cli;
using namespace std::chrono_literals;

namespace {

SCounters Announced() {
    SCounters c;
    c.dirsToRestore = 2;
    c.filesToRestore = 3;
    c.bytesToRestore = 3 << 20;
    return c;
}

}  // namespace

// Done needs both: every counter restored, and the snapshot idle (the folders' metadata,
// which no counter shows, has left too). Idle alone, with something missing, is not done.
TEST(CliProgress, DoneOnlyWhenEverythingAnnouncedIsRestoredAndIdle) {
    using V = CCompletionJudge::EVerdict;
    const auto t0 = CCompletionJudge::clock_t::time_point{};
    CCompletionJudge judge(10s, t0);
    SCounters c = Announced();
    EXPECT_EQ(judge.Feed(c, false, t0), V::Running);
    EXPECT_EQ(judge.Feed(c, true, t0), V::Running);
    c.dirsRestored = 2;
    c.filesRestored = 3;
    c.bytesRestored = (3 << 20) - 1;
    EXPECT_EQ(judge.Feed(c, true, t0 + 1s), V::Running);
    c.bytesRestored = 3 << 20;
    EXPECT_EQ(judge.Feed(c, false, t0 + 2s), V::Running);
    EXPECT_EQ(judge.Feed(c, false, t0 + 3s), V::Running);
    EXPECT_EQ(judge.Feed(c, true, t0 + 4s), V::Done);
}

TEST(CliProgress, StallsWhenNothingMoves) {
    using V = CCompletionJudge::EVerdict;
    const auto t0 = CCompletionJudge::clock_t::time_point{};
    SCounters c = Announced();
    c.dirsTransmitted = 2;
    c.filesTransmitted = 3;
    c.bytesTransmitted = 3 << 20;
    CCompletionJudge sent(10s, t0);
    EXPECT_EQ(sent.Feed(c, false, t0), V::Running);
    EXPECT_EQ(sent.Feed(c, false, t0 + 9s), V::Running);
    c.filesRestored = 1;  // a move restarts the clock
    EXPECT_EQ(sent.Feed(c, false, t0 + 9s), V::Running);
    EXPECT_EQ(sent.Feed(c, false, t0 + 18s), V::Running);
    EXPECT_EQ(sent.Feed(c, false, t0 + 19s), V::Stalled);

    // While something is still to be sent the limit is four times as long.
    c.bytesTransmitted = 1 << 20;
    CCompletionJudge sending(10s, t0);
    EXPECT_EQ(sending.Feed(c, false, t0), V::Running);
    EXPECT_EQ(sending.Feed(c, false, t0 + 39s), V::Running);
    EXPECT_EQ(sending.Feed(c, false, t0 + 40s), V::Stalled);

    // Everything restored but never idle: the folders' metadata does not leave.
    c.dirsRestored = 2;
    c.filesRestored = 3;
    c.bytesRestored = c.bytesTransmitted = 3 << 20;
    CCompletionJudge stuck(10s, t0);
    EXPECT_EQ(stuck.Feed(c, false, t0), V::Running);
    EXPECT_EQ(stuck.Feed(c, false, t0 + 9s), V::Running);
    EXPECT_EQ(stuck.Feed(c, false, t0 + 10s), V::Stalled);
}

TEST(CliProgress, MissingAndSummaryTexts) {
    SCounters c = Announced();
    c.dirsRestored = 2;
    c.filesRestored = 1;
    c.bytesRestored = 1 << 20;
    EXPECT_EQ(DescribeMissing(c), "2 of 3 files and 2.0 MiB of 3.0 MiB");
    c.filesRestored = 3;
    c.bytesRestored = 3 << 20;
    EXPECT_EQ(DescribeMissing(c), "nothing");
    c.bytesTransmitted = (3 << 20) + (1 << 20);
    EXPECT_EQ(FormatSummary(c, 2.0), "Restored 5 items (2 folders, 3 files), 3.0 MiB in 2.0 s, 1.5 MiB/s, retried 1.0 MiB");
}

TEST(CliProgress, Formats) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(5L << 30), "5.0 GiB");
    EXPECT_EQ(FormatDuration(7.44), "7.4 s");
    EXPECT_EQ(FormatDuration(17.4), "0:17");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(-1), "0.0 s");

    SCounters c = Announced();
    c.bytesRestored = 1 << 20;
    const std::string item = "/restore/target/with/a/rather/long/path/name.txt";
    const std::string line = FormatProgressLine(c, 33.3, item, 1 << 20, 100);
    EXPECT_LE(line.size(), 100u);
    EXPECT_NE(line.find(" 33.3%"), std::string::npos) << line;
    EXPECT_NE(line.find("1.0 MiB/3.0 MiB"), std::string::npos) << line;
    EXPECT_NE(line.find("0/5 items"), std::string::npos) << line;
    EXPECT_NE(line.find("2.0 s left"), std::string::npos) << line;
    EXPECT_NE(line.find("name.txt"), std::string::npos) << line;
    EXPECT_LE(FormatProgressLine(c, 250, item, 0, 30).size(), 30u);
}

TEST(CliProgress, RateOverRecentSamples) {
    CRateMeter meter;
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    for (int i = 0; i <= 40; ++i) meter.Add(i * 0.5, long(i) * 1000);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 2000);
}
