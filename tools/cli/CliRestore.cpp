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

// Waits up to `ms` for one of `signals` (blocked in every thread); returns it or 0.
int WaitForSignal(const sigset_t& signals, long ms) {
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&signals, &info, &limit);
    return sig > 0 ? sig : 0;
}

bool IsStopSignal(int sig) { return sig == SIGINT || sig == SIGTERM; }

// Stops the restore operation and returns its final snapshot (empty when the stop
// failed). A healthy guest answers the Exit command soon (after making what it wrote
// durable, which may take long after a big restore); when it does not within `grace`,
// or a signal insists, the stream is broken off so that every blocked read and write of
// the library returns.
std::shared_ptr<CLinuxFlrWorkerState> StopOperation(CConnection& connection, const sigset_t& signals,
                                                    std::chrono::seconds grace) {
    bool brokenOff = grace.count() == 0;
    if (brokenOff) connection.BreakOff();
    std::atomic<bool> stopped{false};
    std::shared_ptr<CLinuxFlrWorkerState> last;
    std::thread stopper([&stopped, &last] {
        try {
            last = CLinuxFlrManager::Stop();
        } catch (const std::exception& e) {
            logging::cli_log.warn(std::string("Stopping the restore failed: ") + e.what());
        }
        stopped = true;
    });
    const auto graceEnd = clock_type::now() + grace;
    while (!stopped) {
        const int sig = WaitForSignal(signals, 20);
        if (!brokenOff && (IsStopSignal(sig) || clock_type::now() >= graceEnd)) {
            logging::cli_log.warn(connection.InProcess() ? "The guest side does not answer; stopping it"
                                                         : "The guest side does not answer; breaking the connection off");
            connection.BreakOff();
            brokenOff = true;
        }
    }
    stopper.join();
    return last;
}

std::vector<std::string> Utf8Paths(const std::vector<std::wstring>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(util::str_w2utf8(p));
    return out;
}

}  // namespace

int RunRestore(const SRestoreOptions& o) {
    CConsole& console = CConsole::Instance();
    console.InstallLogSink(o.logLevel, o.logFile);
    // Failures come to the user once, root cause first, from the restore's snapshot.
    console.ErrorsReportedByTool();

    const bool targetIsLocal = o.remote.empty();
    const SRestorePlan plan =
        o.backupRoot.empty() ? PlanCopyInto(o.sources, o.dest, targetIsLocal) : PlanBackupRoot(o.backupRoot, o.paths, targetIsLocal);
    auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(MappingArgsOf(plan));

    // SIGINT, SIGTERM and SIGWINCH are taken synchronously by the polling loop below;
    // every thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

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
        CLinuxFlrManager::Start(mapping, connection->Stream(), o.compress, o.checksum);
    } catch (const std::exception& e) {
        console.Message(std::string("linuxflr: restore failed: ") + e.what());
        connection->BreakOff();
        connection->Close(true);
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

    SCounters counters;
    std::shared_ptr<CLinuxFlrWorkerState> state;
    CCompletionJudge judge(std::chrono::milliseconds(long(o.stallSeconds * 1000)), clock_type::now());
    CRateMeter rate;
    nlohmann::json lastJson;
    auto lastBar = clock_type::time_point{};
    // The bar waits for the guest's first answer: until then a remote command may still
    // be asking for a password or a host key on the terminal.
    bool answered = connection->InProcess();
    while (failure.empty()) {
        // Wakes at once when the restore may have ended; otherwise refreshes the
        // progress and looks for signals every 100 ms.
        try {
            CLinuxFlrManager::WaitStateChange(100);
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        const int sig = WaitForSignal(signals, 0);
        if (IsStopSignal(sig)) {
            signal = sig;
            failure = std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
            break;
        }
        if (sig == SIGWINCH) lastBar = {};  // drawn again at once, to the new width
        try {
            state = CLinuxFlrManager::State();
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
        counters = CountersOf(*state);
        const auto now = clock_type::now();
        const double elapsed = std::chrono::duration<double>(now - started).count();
        rate.Add(elapsed, counters.bytesRestored);
        answered = answered || counters.ItemsRestored() > 0 || counters.bytesRestored > 0;

        if (o.json) {
            auto bag = zep::CZEPCommandArgs::Create();
            CLinuxFlrWorkerState::ToZepArgs(state, bag);
            nlohmann::json object = bag->ToJson();
            if (object != lastJson) {
                PrintJson(object);
                lastJson = std::move(object);
            }
        }
        if (console.BarEnabled() && answered && now - lastBar >= std::chrono::milliseconds(200)) {
            lastBar = now;
            const SProgressExtras extras{logging::escape_line(DisplayPath(util::str_w2utf8(state->ItemName()))),
                                         rate.BytesPerSecond()};
            console.ShowBar(FormatProgressLine(counters, extras, console.TerminalWidth() - 1));
        }

        // The first failure is the cause; later ones are mostly its consequences.
        const std::wstring cause = state->FirstException().empty() ? state->Exception() : state->FirstException();
        if (!cause.empty()) {
            failure = util::str_w2utf8(cause);
            peerBroken = !connection->PeerGone().empty();
            break;
        }
        // Stop drops what the pipeline has not sent yet: done only once the snapshot is idle.
        const auto verdict = judge.Feed(counters, state->Idle(), now);
        if (verdict == CCompletionJudge::EVerdict::Done) break;
        if (state->GuestEnded()) {
            failure = connection->InProcess() ? "the guest side ended before the restore was complete"
                                              : "the guest side ended the connection before the restore was complete "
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
    // Cleared on a signal too: the line then holds the terminal's "^C".
    console.ClearBar(signal != 0);
    // The cause first, before whatever the stop brings.
    const bool failedEarly = !failure.empty();
    if (failedEarly) console.Message("linuxflr: restore failed: " + failure);

    // After a complete restore the guest is known to work, and its answer to Exit waits
    // for the sync of what it wrote; after a failure it may be stuck.
    const auto grace = peerBroken ? std::chrono::seconds(0)
                       : failure.empty() ? std::chrono::seconds(600)
                                         : std::chrono::seconds(5);
    const auto last = StopOperation(*connection, signals, grace);
    stopOnUnwind.armed = false;
    const std::string closeText = connection->Close(!failure.empty());
    connection.reset();
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();

    // The final snapshot has what the guest reported up to its end, and a failure of
    // its last steps (making the data durable).
    if (last) {
        counters = CountersOf(*last);
        state = last;
    }
    if (failure.empty() && last && !last->FirstException().empty()) failure = util::str_w2utf8(last->FirstException());
    if (failure.empty() && !closeText.empty()) failure = closeText;
    if (failure.empty() && !counters.AllRestored()) failure = "not restored: " + DescribeMissing(counters);
    if (!failedEarly && !failure.empty()) console.Message("linuxflr: restore failed: " + failure);
    const int status = failure.empty()    ? kExitOk
                       : signal == SIGINT  ? kExitInterrupted
                       : signal == SIGTERM ? kExitTerminated
                                           : kExitFailed;

    const long retried = state ? state->BytesRetried() : 0;
    console.Message(failure.empty() ? FormatSummary(counters, seconds, retried) : FormatFailureSummary(counters));
    const long skipped = state ? state->SpecialFilesSkipped() : 0;
    if (skipped > 0) {
        // -v has listed each of them already, as they were left out.
        const auto paths = o.logLevel == ELogLevel::Verbose ? std::vector<std::string>() : Utf8Paths(state->SkippedPaths());
        console.Message(FormatSkipped(skipped, paths));
    }
    if (o.json) {
        const nlohmann::json summaryObject = {
            {"Summary.Status", failure.empty() ? "ok" : "failed"},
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
            {"Summary.BytesRetried", retried},
            {"Summary.SpecialFilesSkipped", skipped},
        };
        PrintJson(summaryObject);
    }
    return status;
}

}  // namespace filerestore::linuxflr::cli
