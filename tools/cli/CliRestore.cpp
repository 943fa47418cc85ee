#include "CliRestore.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "CliConnection.h"
#include "CliConsole.h"
#include "CliItemize.h"
#include "CliPlan.h"
#include "CliProgress.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr::cli {

namespace {

using clock_type = std::chrono::steady_clock;

const char* const kMonitorEndedLine = "[LinuxFLR] Linux file level restore event monitor has been terminated";

SCounters CountersOf(const CLinuxFlrWorkerState& s) {
    SCounters c;
    c.dirsToRestore = s.DirectoriesToRestore();
    c.dirsTransmitted = s.DirectoriesTransmitted();
    c.dirsRestored = s.DirectoriesRestored();
    c.filesToRestore = s.FilesToRestore();
    c.filesTransmitted = s.FilesTransmitted();
    c.filesRestored = s.FilesRestored();
    c.bytesToRestore = s.BytesToRestore();
    c.bytesTransmitted = s.BytesTransmitted();
    c.bytesRestored = s.BytesRestored();
    return c;
}

void PrintJson(const nlohmann::json& object) {
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

// Waits up to `ms` for SIGINT or SIGTERM (blocked in every thread); returns it or 0.
int WaitForSignal(const sigset_t& signals, long ms) {
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&signals, &info, &limit);
    return sig > 0 ? sig : 0;
}

// Stops the restore operation. A healthy guest answers the Exit command soon (after
// making what it wrote durable, which may take long after a big restore); when it does
// not within `grace`, or a signal insists, the stream is broken off so that every
// blocked read and write of the library returns.
void StopOperation(CConnection& connection, const sigset_t& signals, std::chrono::seconds grace) {
    bool brokenOff = grace.count() == 0;
    if (brokenOff) connection.BreakOff();
    std::atomic<bool> stopped{false};
    std::thread stopper([&stopped] {
        try {
            CLinuxFlrManager::Stop();
        } catch (const std::exception& e) {
            logging::cli_log.warn(std::string("Stopping the restore failed: ") + e.what());
        }
        stopped = true;
    });
    const auto graceEnd = clock_type::now() + grace;
    while (!stopped) {
        const int sig = WaitForSignal(signals, 20);
        if (!brokenOff && (sig != 0 || clock_type::now() >= graceEnd)) {
            logging::cli_log.warn("The guest side does not answer; breaking the connection off");
            connection.BreakOff();
            brokenOff = true;
        }
    }
    stopper.join();
}

// Item reports as they come: --itemize lines on stdout, or kept for the JSON summary.
class CItemReports {
public:
    explicit CItemReports(const SRestoreOptions& o) : _lines(o.itemize && !o.json), _keep(o.itemize && o.json) {}

    void Take(CConsole& console) {
        if (!_lines && !_keep) return;
        std::vector<SLinuxFlrItemReport> reports;
        try {
            reports = CLinuxFlrManager::TakeItemReports();
        } catch (const std::exception&) {
            return;
        }
        if (reports.empty()) return;
        if (_lines) console.ClearBar();
        for (const auto& report : reports) {
            if (_lines) std::cout << FormatItemLine(report) << '\n';
            if (_keep) _json.push_back(ItemJson(report));
        }
        if (_lines) std::cout << std::flush;
    }
    const nlohmann::json& Json() const { return _json; }
    bool Kept() const { return _keep; }

private:
    bool _lines;
    bool _keep;
    nlohmann::json _json = nlohmann::json::array();
};

SLinuxFlrRestoreOptions LibraryOptions(const SRestoreOptions& o) {
    SLinuxFlrRestoreOptions options;
    options.offerExtension = !o.plainProtocol;
    options.keepGoing = o.keepGoing;
    options.collectItemReports = o.itemize;
    return options;
}

std::vector<SLinuxFlrItemReport> AbandonedItems() {
    try {
        return CLinuxFlrManager::AbandonedItems();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

int RunRestore(const SRestoreOptions& o) {
    CConsole& console = CConsole::Instance();
    console.InstallLogSink(o.logLevel, o.logFile);

    const bool targetIsLocal = o.remote.empty();
    const SRestorePlan plan =
        o.backupRoot.empty() ? PlanCopyInto(o.sources, o.dest, targetIsLocal) : PlanBackupRoot(o.backupRoot, o.paths, targetIsLocal);
    auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(MappingArgsOf(plan));

    // SIGINT and SIGTERM are taken synchronously by the polling loop below; every thread
    // started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> stopping{false};
    std::atomic<bool> monitorEnded{false};
    console.SetWatcher([&](logging::level_t, const std::string& line) {
        if (!stopping && line == kMonitorEndedLine) monitorEnded = true;
    });
    // The watcher refers to this frame: it goes when the frame goes.
    struct SWatcherReset {
        ~SWatcherReset() { CConsole::Instance().SetWatcher({}); }
    } watcherReset;

    std::unique_ptr<CConnection> connection;
    try {
        connection = !o.remote.empty()    ? OpenRemoteCommand(o.remote)
                     : !o.connect.empty() ? OpenUnixSocket(o.connect)
                                          : OpenInProcessGuest();
    } catch (const CCliInputError&) {
        throw;
    } catch (const std::exception& e) {
        console.Message(std::string("linuxflr: restore failed: ") + e.what());
        return kExitFailed;
    }

    const auto started = clock_type::now();
    try {
        CLinuxFlrManager::Start(mapping, connection->Stream(), o.compress, o.checksum, LibraryOptions(o));
    } catch (const std::exception& e) {
        console.Message(std::string("linuxflr: restore failed: ") + e.what());
        connection->BreakOff();
        connection->Close();
        return kExitFailed;
    }
    // Should anything below throw, the library's threads still use the connection: stop
    // them, the connection broken off at once, before it goes.
    struct SStopOnUnwind {
        CConnection& connection;
        bool armed = true;
        ~SStopOnUnwind() {
            if (!armed) return;
            connection.BreakOff();
            try {
                CLinuxFlrManager::Stop();
            } catch (const std::exception& e) {
                logging::cli_log.warn(std::string("Stopping the restore failed: ") + e.what());
            }
        }
    } stopOnUnwind{*connection};

    std::string failure;
    bool peerBroken = false;
    int signal = 0;
    try {
        for (const std::string& root : plan.roots)
            CLinuxFlrManager::Restore(std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(
                util::str_utf82w(root), util::str_utf82w(o.filter), o.overwrite, util::str_utf82w(o.pointTime), 0, 0,
                0));
    } catch (const std::exception& e) {
        failure = e.what();
    }

    CItemReports items(o);
    SCounters counters;
    CCompletionJudge judge(std::chrono::milliseconds(long(o.stallSeconds * 1000)), clock_type::now());
    CRateMeter rate;
    nlohmann::json lastJson;
    auto lastBar = clock_type::time_point{};
    while (failure.empty()) {
        // Wakes at once when the restore may have ended; otherwise refreshes the
        // progress and looks for signals every 100 ms.
        try {
            CLinuxFlrManager::WaitStateChange(100);
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        signal = WaitForSignal(signals, 0);
        if (signal != 0) {
            failure = std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
            break;
        }
        std::shared_ptr<CLinuxFlrWorkerState> state;
        try {
            state = CLinuxFlrManager::State();
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        counters = CountersOf(*state);
        items.Take(console);
        const auto now = clock_type::now();
        const double elapsed = std::chrono::duration<double>(now - started).count();
        rate.Add(elapsed, counters.bytesRestored);

        if (o.json) {
            auto bag = zep::CZEPCommandArgs::Create();
            CLinuxFlrWorkerState::ToZepArgs(state, bag);
            nlohmann::json object = bag->ToJson();
            if (object != lastJson) {
                PrintJson(object);
                lastJson = std::move(object);
            }
        }
        if (console.BarEnabled() && now - lastBar >= std::chrono::milliseconds(200)) {
            lastBar = now;
            console.ShowBar(FormatProgressLine(counters, state->CompletionPercents(),
                                               DisplayPath(util::str_w2utf8(state->ItemName())),
                                               rate.BytesPerSecond(), console.TerminalWidth() - 1));
        }

        const std::wstring exception = state->Exception();
        if (!exception.empty()) {
            failure = util::str_w2utf8(exception);
            peerBroken = !connection->PeerGone().empty();
            break;
        }
        // Stop drops what the pipeline has not sent yet: done only once the snapshot is idle.
        const auto verdict = judge.Feed(counters, state->Idle(), now);
        if (verdict == CCompletionJudge::EVerdict::Done) break;
        if (monitorEnded) {
            failure = "the guest side ended the connection before the restore was complete "
                      "(is the remote command a linuxflr agent?)";
            peerBroken = true;
            break;
        }
        if (const std::string gone = connection->PeerGone(); !gone.empty()) {
            failure = gone + " before the restore was complete";
            peerBroken = true;
            break;
        }
        if (verdict == CCompletionJudge::EVerdict::Stalled) {
            failure = "nothing moved for " + FormatDuration(o.stallSeconds * (counters.AllTransmitted() ? 1 : 4)) +
                      (counters.AllRestored() ? "; the folders' metadata was not sent"
                                              : "; not restored: " + DescribeMissing(counters));
            break;
        }
    }
    console.ClearBar();

    stopping = true;
    // After a complete restore the guest is known to work, and its answer to Exit waits
    // for the sync of what it wrote; after a failure it may be stuck.
    const auto grace = peerBroken ? std::chrono::seconds(0)
                       : failure.empty() ? std::chrono::seconds(600)
                                         : std::chrono::seconds(5);
    StopOperation(*connection, signals, grace);
    stopOnUnwind.armed = false;
    items.Take(console);
    const auto abandoned = AbandonedItems();
    const std::string closeText = connection->Close(!failure.empty());
    connection.reset();
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();

    if (failure.empty() && !closeText.empty()) failure = closeText;
    if (failure.empty() && console.ErrorLines() > 0) failure = "errors were logged during the restore";
    const int status = !failure.empty()  ? (signal != 0 ? kExitInterrupted : kExitFailed)
                       : abandoned.empty() ? kExitOk
                                           : kExitPartial;

    if (!failure.empty()) console.Message("linuxflr: restore failed: " + failure);
    std::string summary = FormatSummary(counters, seconds);
    if (!counters.AllRestored()) summary += "; not restored: " + DescribeMissing(counters);
    for (const auto& item : abandoned)
        console.Message("linuxflr: abandoned " + util::str_w2utf8(item.itemPath) + ": " + item.reason);
    if (!abandoned.empty())
        summary += "; abandoned " + std::to_string(abandoned.size()) + (abandoned.size() == 1 ? " item" : " items");
    console.Message(summary);
    if (o.json) {
        nlohmann::json abandonedJson = nlohmann::json::array();
        for (const auto& item : abandoned) abandonedJson.push_back(ItemJson(item));
        nlohmann::json summaryObject = {
            {"Summary.Status", !failure.empty() ? "failed" : abandoned.empty() ? "ok" : "partial"},
            {"Summary.Abandoned", abandonedJson},
            {"Summary.ExitStatus", status},
            {"Summary.Error", failure},
            {"Summary.Seconds", seconds},
            {"Summary.DirectoriesToRestore", counters.dirsToRestore},
            {"Summary.DirectoriesRestored", counters.dirsRestored},
            {"Summary.FilesToRestore", counters.filesToRestore},
            {"Summary.FilesRestored", counters.filesRestored},
            {"Summary.BytesToRestore", counters.bytesToRestore},
            {"Summary.BytesRestored", counters.bytesRestored},
            {"Summary.BytesTransmitted", counters.bytesTransmitted},
        };
        if (items.Kept()) summaryObject["Summary.Items"] = items.Json();
        PrintJson(summaryObject);
    }
    return status;
}

}  // namespace filerestore::linuxflr::cli
