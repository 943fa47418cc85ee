#include "CliProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace filerestore::linuxflr::cli {

namespace {

std::string Format(const char* format, double a, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, unit);
    return text;
}

std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "; 7 files up to date (12.0 MiB)", or nothing when no item was found up to date.
std::string UpToDateText(const SCounters& c) {
    if (c.filesUpToDate <= 0) return {};
    return "; " + Plural(c.filesUpToDate, "file", "files") + " up to date (" + FormatBytes(c.bytesUpToDate) + ")";
}

}  // namespace

bool SCounters::AllRestored() const {
    return dirsRestored >= dirsToRestore && filesRestored >= filesToRestore && bytesRestored >= bytesToRestore;
}

bool SCounters::AllTransmitted() const {
    return dirsTransmitted >= dirsToRestore && filesTransmitted >= filesToRestore &&
           bytesTransmitted >= bytesToRestore;
}

std::string DescribeMissing(const SCounters& c) {
    std::string text;
    auto add = [&](const std::string& part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (c.dirsRestored < c.dirsToRestore)
        add(std::to_string(c.dirsToRestore - c.dirsRestored) + " of " + Plural(c.dirsToRestore, "folder", "folders"));
    if (c.filesRestored < c.filesToRestore)
        add(std::to_string(c.filesToRestore - c.filesRestored) + " of " + Plural(c.filesToRestore, "file", "files"));
    if (c.bytesRestored < c.bytesToRestore)
        add(FormatBytes(c.bytesToRestore - c.bytesRestored) + " of " + FormatBytes(c.bytesToRestore));
    const size_t last = text.rfind(", ");
    if (last != std::string::npos) text.replace(last, 2, " and ");
    return text.empty() ? "nothing" : text;
}

CCompletionJudge::CCompletionJudge(std::chrono::milliseconds stallLimit, clock_t::time_point start)
    : _stallLimit(stallLimit), _lastMove(start) {}

CCompletionJudge::EVerdict CCompletionJudge::Feed(const SCounters& counters, bool idle, clock_t::time_point now) {
    if (counters.AllRestored() && idle) return EVerdict::Done;
    if (!(counters == _last)) {
        _last = counters;
        _lastMove = now;
        return EVerdict::Running;
    }
    if (_stallLimit.count() <= 0) return EVerdict::Running;
    const auto limit = counters.AllTransmitted() ? _stallLimit : _stallLimit * 4;
    return now - _lastMove >= limit ? EVerdict::Stalled : EVerdict::Running;
}

void CRateMeter::Add(double seconds, long bytes) {
    // Samples closer together than a fiftieth of the window replace the newest one, so
    // that the window holds few of them however often the tool wakes.
    if (_samples.size() >= 2 && seconds - _samples[_samples.size() - 2].first < _window / 50)
        _samples.back() = {seconds, bytes};
    else
        _samples.emplace_back(seconds, bytes);
    // Older samples leave once the window holds a newer one that spans it.
    while (_samples.size() > 2 && _samples[1].first <= seconds - _window) _samples.pop_front();
}

double CRateMeter::BytesPerSecond() const {
    if (_samples.size() < 2) return 0;
    const double dt = _samples.back().first - _samples.front().first;
    const double rate = dt > 0 ? double(_samples.back().second - _samples.front().second) / dt : 0;
    return rate > 0 ? rate : 0;
}

std::string FormatBytes(long bytes) {
    static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return Format("%.1f %s", value, kUnits[unit]);
}

std::string FormatDuration(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = 0;
    char text[32];
    if (seconds < 10) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return text;
    }
    const long s = std::lround(seconds);
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string FormatBytesOf(long part, long whole) {
    static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    const long larger = std::max(part, whole);
    if (larger < 1024) return std::to_string(part) + " of " + std::to_string(whole) + " B";
    double scale = 1;
    int unit = 0;
    while (double(larger) / scale >= 1024 && unit < 5) {
        scale *= 1024;
        ++unit;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.1f of %.1f %s", double(part) / scale, double(whole) / scale, kUnits[unit]);
    return text;
}

double ProgressPercent(const SCounters& c) {
    // As the library computes "WorkerState.CompletionPercents".
    const long kItemsForMixedPercentage = 100;
    const long matched = std::clamp(c.bytesMatched, 0L, c.bytesRestored);
    const long toSend = c.bytesToRestore - matched, sent = c.bytesRestored - matched;
    double percent = toSend > 0 ? double(sent) / double(toSend) * 100 : c.bytesToRestore > 0 ? 100 : 0;
    if (c.ItemsToRestore() >= kItemsForMixedPercentage)
        percent = (percent + double(c.ItemsRestored()) / double(c.ItemsToRestore()) * 100) * 0.5;
    return std::clamp(percent, 0.0, 100.0);
}

void CTimeLeft::Add(double seconds, long items, long bytes) {
    // Samples stay a hundredth of the window apart at least: one that comes sooner after
    // the one before the newest takes the newest's place (the first is kept as it is).
    const double step = _window / 100;
    if (_samples.size() >= 2 && seconds - _samples[_samples.size() - 2].seconds < step) {
        _samples.back() = {seconds, items, bytes};
        return;
    }
    if (_samples.size() == 1 && seconds - _samples.back().seconds < step) return;
    _samples.push_back({seconds, items, bytes});
    while (_samples.size() > 2 && _samples[1].seconds <= seconds - _window) _samples.pop_front();
}

double CTimeLeft::Seconds(long items, long bytes) const {
    if (_samples.size() < 3) return -1;
    // Least squares of dt = a * di + b * db over the steps between samples.
    double sii = 0, sbb = 0, sib = 0, sti = 0, stb = 0, dtSum = 0, diSum = 0, dbSum = 0;
    int itemSteps = 0, byteSteps = 0;
    for (size_t k = 1; k < _samples.size(); ++k) {
        const double dt = _samples[k].seconds - _samples[k - 1].seconds;
        const double di = double(_samples[k].items - _samples[k - 1].items);
        const double db = double(_samples[k].bytes - _samples[k - 1].bytes);
        itemSteps += di > 0;
        byteSteps += db > 0;
        sii += di * di;
        sbb += db * db;
        sib += di * db;
        sti += dt * di;
        stb += dt * db;
        dtSum += dt;
        diSum += di;
        dbSum += db;
    }
    // A cost per item is fitted only once items moved in a few steps: the one folder
    // that came with the first bytes of a big file tells nothing of what the small files
    // after it will cost, and would be taken for minutes per item. Bytes move by whole
    // blocks, seldom on a slow line: once tells their rate.
    const bool itemsMoved = itemSteps >= kMinItemSteps && diSum > 0;
    const bool bytesMoved = byteSteps >= 1 && dbSum > 0;
    if (!itemsMoved && !bytesMoved) return -1;
    if (!itemsMoved) diSum = 0, sii = sib = sti = 0;
    if (!bytesMoved) dbSum = 0, sbb = sib = stb = 0;
    double a = 0, b = 0;
    const double det = sii * sbb - sib * sib;
    if (det > 1e-9 * sii * sbb) {
        a = (sti * sbb - stb * sib) / det;
        b = (stb * sii - sti * sib) / det;
    }
    if (!(det > 1e-9 * sii * sbb) || a < 0 || b < 0) {
        // One cost explains it: the one of the count that moved, or of both together.
        if (dbSum <= 0) {
            a = dtSum / diSum, b = 0;
        } else if (diSum <= 0) {
            a = 0, b = dtSum / dbSum;
        } else {
            // Time shared between items and bytes in proportion to what each would take alone.
            a = 0.5 * dtSum / diSum, b = 0.5 * dtSum / dbSum;
        }
    }
    return std::max(0.0, a * double(std::max(0L, items)) + b * double(std::max(0L, bytes)));
}

namespace {

// Terminal columns of UTF-8 text: one per character (continuation bytes take none).
int Columns(const std::string& text) {
    int n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The last `columns` characters of `text`, cut only between characters.
std::string Tail(const std::string& text, int columns) {
    size_t start = text.size();
    int taken = 0;
    while (start > 0 && taken < columns) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
    }
    return text.substr(start);
}

std::string Bar(double percent, int inner) {
    const int filled = std::clamp(int(percent / 100.0 * inner), 0, inner);
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(inner - filled), '.') + "]";
}

}  // namespace

std::string FormatProgressLine(const SCounters& c, const SProgressExtras& extras, int width) {
    const double percent = ProgressPercent(c);
    // In the order shown; `rank` is the order in which fields go when space is short,
    // `widest` the longest text the field can have.
    struct SField {
        std::string text;
        int rank;
        int widest;
    };
    const int kBytesWidest = 10;  // "1023.9 MiB"
    const int itemDigits = int(std::to_string(std::max(0L, c.ItemsToRestore())).size());
    std::vector<SField> fields;
    fields.push_back({Format("%5.1f%s", percent, "%"), 99, 6});
    fields.push_back({FormatBytes(c.bytesRestored) + "/" + FormatBytes(c.bytesToRestore), 3, 2 * kBytesWidest + 1});
    fields.push_back({std::to_string(c.ItemsRestored()) + "/" + std::to_string(c.ItemsToRestore()) + " items", 1,
                      2 * itemDigits + 7});
    // The throughput and the time left keep their room while they are not known yet
    // (empty), so that the fields shown do not change once they are.
    const double rate = extras.bytesPerSecond;
    fields.push_back({rate > 0 ? FormatBytes(long(rate)) + "/s" : std::string(), 2, kBytesWidest + 2});
    const bool timeLeft = extras.secondsLeft >= 0 && !c.AllRestored();
    fields.push_back({timeLeft ? FormatDuration(extras.secondsLeft) + " left" : std::string(), 4,
                      13});  // "1:02:03:04 left"
    const size_t all = fields.size();
    const std::string sep = "  ";
    auto length = [&](int barInner, bool widest) {
        int n = barInner > 0 ? barInner + 2 + 1 : 0;  // "[...]" and a blank
        for (size_t i = 0; i < fields.size(); ++i)
            n += (widest ? std::max(fields[i].widest, Columns(fields[i].text)) : Columns(fields[i].text)) +
                 (i > 0 ? int(sep.size()) : 0);
        return n;
    };
    auto dropLeastImportant = [&] {
        fields.erase(std::min_element(fields.begin(), fields.end(),
                                      [](const SField& a, const SField& b) { return a.rank < b.rank; }));
    };
    const int kBarInner = 20, kMinBarInner = 10;
    // The items, the throughput, the bytes and the time left go first, in that order,
    // judged by their widest texts; then a narrower bar makes room; at last the bar
    // goes too.
    while (width > 0 && length(kBarInner, true) > width && fields.size() > 2) dropLeastImportant();
    while (width > 0 && length(kMinBarInner, true) > width && fields.size() > 1) dropLeastImportant();
    int barInner = width > 0 ? std::min(kBarInner, width - length(0, true) - 3) : kBarInner;
    if (barInner < kMinBarInner) barInner = 0;
    const bool everyField = fields.size() == all;

    std::string line = barInner > 0 ? Bar(percent, barInner) + " " : std::string();
    bool first = true;
    for (const auto& field : fields) {
        if (field.text.empty()) continue;
        line += (first ? std::string() : sep) + field.text;
        first = false;
    }
    if (width > 0 && Columns(line) > width) return std::string();  // not even the percentage fits

    // The current item only when every other field is shown.
    const int room = width - Columns(line) - int(sep.size());
    if (!extras.item.empty() && everyField && barInner == kBarInner && room >= 8) {
        std::string shown = extras.item;
        if (Columns(shown) > room) shown = "..." + Tail(shown, room - 3);
        line += sep + shown;
    }
    return line;
}

std::string FormatSummary(const SCounters& c, double seconds, long bytesRetried) {
    std::string text = "Restored " + Plural(c.ItemsRestored(), "item", "items") + " (" +
                       Plural(c.dirsRestored, "folder", "folders") + ", " + Plural(c.filesRestored, "file", "files") +
                       "), " + FormatBytes(c.bytesRestored) + " in " + FormatDuration(seconds);
    if (seconds > 0.05) text += ", " + FormatBytes(long(double(c.bytesRestored) / seconds)) + "/s";
    if (bytesRetried > 0) text += ", retried " + FormatBytes(bytesRetried);
    if (c.bytesMatched > 0) text += "; " + FormatBytes(c.bytesMatched) + " of it matched, not sent";
    return text + UpToDateText(c);
}

std::string FormatFailureSummary(const SCounters& c) {
    std::string text = "Restored ";
    if (c.dirsToRestore > 0)
        text += std::to_string(c.dirsRestored) + " of " + Plural(c.dirsToRestore, "folder", "folders") + ", ";
    text += std::to_string(c.filesRestored) + " of " + Plural(c.filesToRestore, "file", "files");
    if (c.bytesToRestore > 0) text += ", " + FormatBytesOf(c.bytesRestored, c.bytesToRestore);
    return text + " before the failure" + UpToDateText(c);
}

std::string FormatSkipped(long count, const std::vector<std::string>& paths) {
    std::string text = "Not restored: " + Plural(count, "special file", "special files") +
                       " (devices, FIFOs and sockets are skipped)";
    for (size_t i = 0; i < paths.size(); ++i) text += (i == 0 ? ": " : ", ") + paths[i];
    if (count > long(paths.size()) && !paths.empty()) text += " and " + std::to_string(count - long(paths.size())) + " more";
    return text;
}

}  // namespace filerestore::linuxflr::cli
