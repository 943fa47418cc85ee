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

    // A limit of 0 is none.
    CCompletionJudge never(0s, t0);
    EXPECT_EQ(never.Feed(c, false, t0), V::Running);
    EXPECT_EQ(never.Feed(c, false, t0 + 86400s * 365), V::Running);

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
    // After a failure the summary tells what was restored, never the announced totals.
    EXPECT_EQ(FormatFailureSummary(c), "Restored 2 of 2 folders, 1 of 3 files, 1.0 of 3.0 MiB before the failure");
    SCounters files;
    files.filesToRestore = 5;
    files.filesRestored = 3;
    files.bytesToRestore = 20L << 20;
    files.bytesRestored = 18L << 20;
    EXPECT_EQ(FormatFailureSummary(files), "Restored 3 of 5 files, 18.0 of 20.0 MiB before the failure");
    c.filesRestored = 3;
    c.bytesRestored = 3 << 20;
    EXPECT_EQ(DescribeMissing(c), "nothing");
    // Retried is what was sent again, whatever else the counters say.
    c.bytesTransmitted = (3 << 20) + (1 << 20);
    EXPECT_EQ(FormatSummary(c, 2.0, 0), "Restored 5 items (2 folders, 3 files), 3.0 MiB in 2.0 s, 1.5 MiB/s");
    EXPECT_EQ(FormatSummary(c, 2.0, 1 << 20),
              "Restored 5 items (2 folders, 3 files), 3.0 MiB in 2.0 s, 1.5 MiB/s, retried 1.0 MiB");

    EXPECT_EQ(FormatSkipped(1, {"/b/fifo"}), "Not restored: 1 special file (devices, FIFOs and sockets are skipped): /b/fifo");
    EXPECT_EQ(FormatSkipped(7, {"/b/a", "/b/b"}),
              "Not restored: 7 special files (devices, FIFOs and sockets are skipped): /b/a, /b/b and 5 more");
    EXPECT_EQ(FormatSkipped(3, {}), "Not restored: 3 special files (devices, FIFOs and sockets are skipped)");
}

TEST(CliProgress, Formats) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(5L << 30), "5.0 GiB");
    EXPECT_EQ(FormatBytesOf(100, 200), "100 of 200 B");
    EXPECT_EQ(FormatBytesOf(512, 3L << 20), "0.0 of 3.0 MiB");
    EXPECT_EQ(FormatDuration(7.44), "7.4 s");
    EXPECT_EQ(FormatDuration(17.4), "0:17");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(-1), "0.0 s");

    SCounters c = Announced();
    c.bytesRestored = 1 << 20;
    const std::string item = "/restore/target/with/a/rather/long/path/name.txt";
    const std::string line = FormatProgressLine(c, {item, double(1 << 20), 2.0}, 120);
    EXPECT_LE(line.size(), 120u);
    EXPECT_NE(line.find(" 33.3%"), std::string::npos) << line;
    EXPECT_NE(line.find("1.0 MiB/3.0 MiB"), std::string::npos) << line;
    EXPECT_NE(line.find("0/5 items"), std::string::npos) << line;
    EXPECT_NE(line.find("1.0 MiB/s"), std::string::npos) << line;
    EXPECT_NE(line.find("2.0 s left"), std::string::npos) << line;
    EXPECT_NE(line.find("name.txt"), std::string::npos) << line;
}

// The percentage is the one of the snapshot ("WorkerState.CompletionPercents"): the
// share of bytes, from 100 announced items on the mean of that and the share of items.
TEST(CliProgress, PercentIsTheSnapshotsCompletion) {
    SCounters c = Announced();
    c.dirsRestored = 2;
    c.filesRestored = 3;  // every item, a third of the bytes
    c.bytesRestored = 1 << 20;
    EXPECT_NEAR(ProgressPercent(c), 33.33, 0.01);
    EXPECT_NE(FormatProgressLine(c, {}, 100).find(" 33.3%  1.0 MiB/3.0 MiB  5/5 items"), std::string::npos);
    SCounters many;
    many.filesToRestore = 200;
    many.filesRestored = 100;
    many.bytesToRestore = 1000;
    many.bytesRestored = 0;
    EXPECT_DOUBLE_EQ(ProgressPercent(many), 25.0);
    many.filesRestored = 900;  // more than announced: at most 100
    many.bytesRestored = 1000;
    EXPECT_DOUBLE_EQ(ProgressPercent(many), 100.0);
}

// The time left from a cost per item and a cost per byte: a tree of small files is
// not judged by its bytes alone.
TEST(CliProgress, TimeLeftFromItemsAndBytes) {
    CTimeLeft none;
    EXPECT_LT(none.Seconds(10, 10), 0);
    // 10 ms per item and 1 ms per KiB, in steps that mix both.
    CTimeLeft mixed;
    long items = 0, bytes = 0;
    double t = 0;
    for (int i = 0; i < 40; ++i) {
        const long di = i % 3 == 0 ? 20 : 2, db = i % 2 == 0 ? 100 * 1024 : 10 * 1024;
        t += di * 0.010 + double(db) / 1024 * 0.001;
        mixed.Add(t, items += di, bytes += db);
    }
    EXPECT_NEAR(mixed.Seconds(100, 0), 1.0, 0.01);
    EXPECT_NEAR(mixed.Seconds(0, 1024 * 1000), 1.0, 0.01);
    // Only items move: their cost alone.
    CTimeLeft small;
    for (int i = 0; i <= 10; ++i) small.Add(i * 1.0, i * 50L, 0);
    EXPECT_NEAR(small.Seconds(100, 0), 2.0, 0.01);
    // Samples ten times a second, as the tool takes them, far closer than the fit's
    // step: known after a second.
    CTimeLeft often;
    for (int i = 0; i <= 10; ++i) often.Add(i * 0.1, i * 10L, i * 100000L);
    EXPECT_GE(often.Seconds(100, 0), 0);
    EXPECT_NEAR(often.Seconds(10, 100000), 0.1, 0.005);
    // A folder, then a big file at 1 MiB/s: the one item of the first step is no cost
    // per item; the bytes tell the time.
    CTimeLeft big;
    big.Add(0, 0, 0);
    for (int i = 1; i <= 20; ++i) big.Add(i * 1.0, 1, i * 1048576L);
    EXPECT_NEAR(big.Seconds(3000, 10 * 1048576L), 10.0, 0.5);
    // Nothing to fit yet: items that moved once or twice tell no cost per item.
    CTimeLeft young;
    for (int i = 0; i <= 2; ++i) young.Add(i * 1.0, i, 0);
    EXPECT_LT(young.Seconds(10, 0), 0);
}

// At every width the line fits, and fields go whole, the least important first: the
// item, then the items, the throughput, the bytes, the time left; the bar narrows last.
TEST(CliProgress, LineFitsEveryWidthWithWholeFields) {
    SCounters c = Announced();
    c.bytesRestored = 1 << 20;
    c.filesRestored = 1;
    const SProgressExtras extras{"/srv/restored/some/where/deep/file.bin", 512.0 * 1024, 4.0};
    const std::vector<std::string> fields = {"33.3%", "4.0 s left", "1.0 MiB/3.0 MiB", "512.0 KiB/s", "1/5 items"};
    std::vector<std::string> previous = fields;
    for (int width = 120; width >= 6; --width) {
        const std::string line = FormatProgressLine(c, extras, width);
        ASSERT_LE(int(line.size()), width) << width;
        ASSERT_FALSE(line.empty()) << width;
        std::vector<std::string> shown;
        for (const auto& f : fields)
            if (line.find(f) != std::string::npos) shown.push_back(f);
        // Only a prefix of the fields, by importance, is ever shown, each one whole.
        EXPECT_EQ(shown, std::vector<std::string>(fields.begin(), fields.begin() + long(shown.size()))) << line;
        EXPECT_LE(shown.size(), previous.size()) << "a narrower line shows more: " << line;
        previous = shown;
        EXPECT_NE(line.find("33.3%"), std::string::npos) << line;
    }
    EXPECT_NE(FormatProgressLine(c, extras, 120).find("file.bin"), std::string::npos);
    EXPECT_EQ(FormatProgressLine(c, extras, 60).find("file.bin"), std::string::npos);
    EXPECT_EQ(FormatProgressLine(c, extras, 40), "[#####...........]  33.3%  4.0 s left");
    EXPECT_EQ(FormatProgressLine(c, extras, 20), "[###........]  33.3%");
    EXPECT_EQ(FormatProgressLine(c, extras, 10), " 33.3%");
    // At 80 columns (77 for the line) the time left stays, and the field set does not
    // change with the figures.
    const std::string at80 = FormatProgressLine(c, extras, 77);
    EXPECT_NE(at80.find("4.0 s left"), std::string::npos) << at80;
    SCounters later = c;
    later.bytesRestored = 2 * (1 << 20) + 1000;
    const std::string later80 = FormatProgressLine(later, {"", 1023.9 * 1024 * 1024, 3723}, 77);
    EXPECT_NE(later80.find("1:02:03 left"), std::string::npos) << later80;
    EXPECT_EQ(at80.find("/s"), later80.find("/s")) << at80 << "\n" << later80;
    // Before the time left is known its room stays free: the throughput does not show
    // up in it for the first seconds.
    const std::string early80 = FormatProgressLine(c, {"", 512.0 * 1024, -1}, 77);
    EXPECT_EQ(early80.find("/s"), std::string::npos) << early80;
    EXPECT_EQ(early80.find("left"), std::string::npos) << early80;
    EXPECT_EQ(early80, at80.substr(0, early80.size())) << early80 << "\n" << at80;
    // A long item is shortened from the left, between characters.
    const std::string wide = FormatProgressLine(c, {"/a/\xc3\xa9t\xc3\xa9/" + std::string(200, 'x') + "/end", 0}, 100);
    EXPECT_NE(wide.find("...x"), std::string::npos) << wide;
    EXPECT_NE(wide.find("x/end"), std::string::npos) << wide;
}

// The rate covers the last seconds only: after a pause it comes down gradually, and a
// burst moves it far less than a rate between two samples would.
TEST(CliProgress, RateOverRecentSamples) {
    CRateMeter meter;
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    for (int i = 0; i <= 40; ++i) meter.Add(i * 0.5, long(i) * 1000);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 2000);
    // One second without progress: 4 of the 5 seconds still count.
    meter.Add(21.0, 40000);
    EXPECT_NEAR(meter.BytesPerSecond(), 1600, 1);
    // Samples a few milliseconds apart (the tool wakes on each change) keep the window.
    CRateMeter fast;
    for (int i = 0; i <= 10000; ++i) fast.Add(i * 0.001, long(i) * 10);
    EXPECT_NEAR(fast.BytesPerSecond(), 10000, 1);
    fast.Add(10.001, 100000 + 50000);  // a burst of five seconds' worth at once
    EXPECT_LT(fast.BytesPerSecond(), 30000);
}

// With --update: items found up to date are off the totals and said apart; bytes matched
// in changed files count as restored but not as sent, so the percentage is that of the
// bytes that travel.
TEST(CliProgress, UpToDateAndMatchedBytesAreToldApart) {
    SCounters c = Announced();
    c.dirsRestored = 2;
    c.filesRestored = 3;
    c.bytesRestored = 3 << 20;
    c.bytesMatched = 2 << 20;
    c.filesUpToDate = 7;
    c.bytesUpToDate = 12L << 20;
    EXPECT_EQ(FormatSummary(c, 2.0, 0),
              "Restored 5 items (2 folders, 3 files), 3.0 MiB in 2.0 s, 1.5 MiB/s; 2.0 MiB of it matched, not sent; "
              "7 files up to date (12.0 MiB)");
    c.filesUpToDate = 1;
    c.bytesUpToDate = 0;  // a link
    c.bytesMatched = 0;
    EXPECT_EQ(FormatSummary(c, 2.0, 0),
              "Restored 5 items (2 folders, 3 files), 3.0 MiB in 2.0 s, 1.5 MiB/s; 1 file up to date (0 B)");
    c.filesRestored = 1;
    c.bytesRestored = 1 << 20;
    EXPECT_EQ(FormatFailureSummary(c),
              "Restored 2 of 2 folders, 1 of 3 files, 1.0 of 3.0 MiB before the failure; 1 file up to date (0 B)");
    // An unchanged tree: nothing left to restore, everything up to date.
    SCounters same;
    same.filesUpToDate = 3;
    same.bytesUpToDate = 3 << 20;
    EXPECT_TRUE(same.AllRestored());
    EXPECT_EQ(same.ItemsAnnounced(), 3);
    EXPECT_EQ(FormatSummary(same, 0.01, 0), "Restored 0 items (0 folders, 0 files), 0 B in 0.0 s; 3 files up to date (3.0 MiB)");

    struct Case {
        long restored, matched;
        double percent;
    };
    // 3 MiB to restore, of which some were matched: the share of the rest that was sent.
    const Case cases[] = {
        {0, 0, 0.0},
        {1 << 20, 0, 100.0 / 3},
        {2 << 20, 2 << 20, 0.0},             // two blocks matched, nothing sent yet
        {(2 << 20) + (1 << 19), 2 << 20, 50.0},
        {3 << 20, 2 << 20, 100.0},
        {3 << 20, 3 << 20, 100.0},           // every block matched
    };
    for (const auto& k : cases) {
        SCounters p = Announced();
        p.bytesRestored = k.restored;
        p.bytesMatched = k.matched;
        EXPECT_NEAR(ProgressPercent(p), k.percent, 0.01) << k.restored << " " << k.matched;
    }
}
