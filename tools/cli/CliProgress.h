#pragma once
// Progress of a restore as the tool sees it: completion and stall decisions, and the
// texts of the progress bar and the summary line.
#include <chrono>
#include <deque>
#include <utility>
#include <string>
#include <vector>

namespace filerestore::linuxflr::cli {

struct SCounters {
    long dirsToRestore = 0, dirsTransmitted = 0, dirsRestored = 0;
    long filesToRestore = 0, filesTransmitted = 0, filesRestored = 0;
    long bytesToRestore = 0, bytesTransmitted = 0, bytesRestored = 0;
    // --update: items left alone as already there (off the totals above), their bytes,
    // and the bytes of changed files taken from the existing file (restored, not sent).
    long filesUpToDate = 0, bytesUpToDate = 0, bytesMatched = 0;

    bool AllRestored() const;
    bool AllTransmitted() const;
    long ItemsToRestore() const { return dirsToRestore + filesToRestore; }
    long ItemsRestored() const { return dirsRestored + filesRestored; }
    // Every item the restore went through: those to restore and those up to date.
    long ItemsAnnounced() const { return ItemsToRestore() + filesUpToDate; }
    bool operator==(const SCounters&) const = default;
};

// What is still missing, e.g. "2 of 5 folders, 1 of 9 files and 1.0 MiB of 3.0 MiB".
std::string DescribeMissing(const SCounters& counters);

// Decides from successive snapshots whether the restore is done or stuck. Done means
// everything announced is restored and the snapshot is idle: the folders' metadata
// commands, which follow the last data and show in no counter, have been sent too.
// Stuck means nothing moved for `stallLimit` while everything announced has been sent,
// or for four times as long while something is still to be sent; never with a limit of 0.
class CCompletionJudge {
public:
    using clock_t = std::chrono::steady_clock;
    enum class EVerdict { Running, Done, Stalled };

    CCompletionJudge(std::chrono::milliseconds stallLimit, clock_t::time_point start);
    EVerdict Feed(const SCounters& counters, bool idle, clock_t::time_point now);

private:
    std::chrono::milliseconds _stallLimit;
    SCounters _last;
    clock_t::time_point _lastMove;
};

// Throughput over the last few seconds of restored bytes: the bytes between the oldest
// and the newest sample of that window over the time between them, so that neither a
// burst nor a short pause makes the figure (and the time left) jump.
class CRateMeter {
public:
    explicit CRateMeter(double windowSeconds = 5.0) : _window(windowSeconds) {}
    void Add(double seconds, long bytes);
    double BytesPerSecond() const;

private:
    double _window;
    std::deque<std::pair<double, long>> _samples;  // seconds, bytes; oldest first
};

// The time a restore still needs, from a cost per item and a cost per byte fitted by
// least squares to how the counts moved over the last `windowSeconds`; so that a tree
// of many small files is not estimated by its bytes alone.
class CTimeLeft {
public:
    explicit CTimeLeft(double windowSeconds = 30.0) : _window(windowSeconds) {}
    void Add(double seconds, long items, long bytes);
    // Seconds for `items` and `bytes` more; negative while nothing is known yet.
    double Seconds(long items, long bytes) const;

    // Steps in which items must have moved before a cost per item is fitted.
    static constexpr int kMinItemSteps = 3;

private:
    struct SSample {
        double seconds;
        long items, bytes;
    };
    double _window;
    std::deque<SSample> _samples;  // oldest first
};

std::string FormatBytes(long bytes);        // "512 B", "1.5 KiB", "3.2 GiB"
std::string FormatDuration(double seconds); // "7.4 s", "0:17", "12:03", "1:02:03"
// Two byte counts in the unit of the larger: "18.0 of 20.0 MiB", "100 of 200 B".
std::string FormatBytesOf(long part, long whole);

// The completion shown to the user, in percent, as the restore's snapshot has it
// ("WorkerState.CompletionPercents"): the share of announced bytes restored, from 100
// announced items on the mean of that and the share of items restored; 0 to 100.
// Bytes matched in changed files count on neither side: the share is that of the bytes
// that travel.
double ProgressPercent(const SCounters& counters);

// What a progress line shows besides the counters.
struct SProgressExtras {
    std::string item;           // current item; shortened from the left to fit
    double bytesPerSecond = 0;  // smoothed throughput; 0 when not known yet
    double secondsLeft = -1;    // estimated time left; negative when not known yet
};

// One terminal line of at most `width` columns: bar, percentage, bytes, items,
// throughput, time left and the current item. Where the line would not fit, whole
// fields go, the least important first: the current item, the items, the throughput,
// the bytes, the time left; then the bar narrows and at last goes too. Which fields fit
// is judged by the widest text each can have, so that none comes and goes as the
// figures change. No field is ever cut.
std::string FormatProgressLine(const SCounters& counters, const SProgressExtras& extras, int width);

// After a complete restore: "Restored 12 items (2 folders, 10 files), 3.0 MiB in 0:04,
// 768.0 KiB/s" plus ", retried 1.0 MiB" when blocks were sent again, "; 2.5 MiB of it
// matched, not sent" for blocks of changed files found on the target, and "; 7 files up
// to date (12.0 MiB)" for items left alone.
std::string FormatSummary(const SCounters& counters, double seconds, long bytesRetried);
// After a failure, what was restored before it: "Restored 3 of 5 files, 18.0 of 20.0
// MiB before the failure" (folders too when any were announced), and "; 7 files up to
// date (12.0 MiB)" as above.
std::string FormatFailureSummary(const SCounters& counters);
// The special files a restore leaves out: "Not restored: 2 special files (devices,
// FIFOs and sockets are skipped): /a/fifo, /a/sock", at most the paths given, with
// "and 3 more" when there are more of them.
std::string FormatSkipped(long count, const std::vector<std::string>& paths);

}  // namespace filerestore::linuxflr::cli
