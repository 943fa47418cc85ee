#include "CliProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
    const auto limit = counters.AllTransmitted() ? _stallLimit : _stallLimit * 4;
    return now - _lastMove >= limit ? EVerdict::Stalled : EVerdict::Running;
}

void CRateMeter::Add(double seconds, long bytes) {
    _seconds[_next] = seconds;
    _bytes[_next] = bytes;
    _next = (_next + 1) % kSamples;
    _count = std::min(_count + 1, kSamples);
}

double CRateMeter::BytesPerSecond() const {
    if (_count < 2) return 0;
    const int newest = (_next + kSamples - 1) % kSamples;
    const int oldest = _count < kSamples ? 0 : _next;
    const double dt = _seconds[newest] - _seconds[oldest];
    return dt > 0 ? double(_bytes[newest] - _bytes[oldest]) / dt : 0;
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

std::string FormatProgressLine(const SCounters& c, double percent, const std::string& item, double bytesPerSecond,
                               int width) {
    percent = std::clamp(percent, 0.0, 100.0);
    const int barWidth = 20;
    const int filled = int(percent / 100.0 * barWidth);
    std::string line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] ";
    line += Format("%5.1f%s", percent, "%");
    line += "  " + FormatBytes(c.bytesRestored) + "/" + FormatBytes(c.bytesToRestore);
    line += "  " + std::to_string(c.ItemsRestored()) + "/" + std::to_string(c.ItemsToRestore()) + " items";
    if (bytesPerSecond > 0) {
        line += "  " + FormatBytes(long(bytesPerSecond)) + "/s";
        const long left = c.bytesToRestore - c.bytesRestored;
        if (left > 0) line += "  " + FormatDuration(double(left) / bytesPerSecond) + " left";
    }
    if (width > 0 && int(line.size()) > width) return line.substr(0, size_t(width));
    const int room = width - int(line.size()) - 2;
    if (!item.empty() && room >= 8) {
        std::string shown = item;
        if (int(shown.size()) > room) shown = "..." + shown.substr(shown.size() - size_t(room - 3));
        line += "  " + shown;
    }
    return line;
}

std::string FormatSummary(const SCounters& c, double seconds) {
    std::string text = "Restored " + Plural(c.ItemsRestored(), "item", "items") + " (" +
                       Plural(c.dirsRestored, "folder", "folders") + ", " + Plural(c.filesRestored, "file", "files") +
                       "), " + FormatBytes(c.bytesRestored) + " in " + FormatDuration(seconds);
    if (seconds > 0.05) text += ", " + FormatBytes(long(double(c.bytesRestored) / seconds)) + "/s";
    if (c.bytesTransmitted > c.bytesToRestore && c.bytesToRestore >= 0)
        text += ", retried " + FormatBytes(c.bytesTransmitted - c.bytesToRestore);
    return text;
}

}  // namespace filerestore::linuxflr::cli
