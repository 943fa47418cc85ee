#include "CliRestore.h"

#include <signal.h>
#include <time.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "CliConnection.h"
#include "CliConsole.h"
#include "CliItemize.h"
#include "CliDryRun.h"
#include "CliPlan.h"
#include "CliPreview.h"
#include "CliProgress.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Signals.h"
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
    c.filesUpToDate = s.FilesUpToDate();
    c.bytesUpToDate = s.BytesUpToDate();
    c.bytesMatched = s.BytesMatched();
    return c;
}

void PrintJson(const nlohmann::json& object) {
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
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
    // The stopper wakes this thread's wait with SIGWINCH (one of `signals`, where it
    // only redraws) as soon as the stop has returned; a signal sent before the wait
    // begins stays pending and ends it at once.
    const pthread_t waiter = posix::this_thread();
    const bool woken = ::sigismember(&signals, SIGWINCH) == 1;
    std::atomic<bool> stopped{false};
    std::shared_ptr<CLinuxFlrWorkerState> last;
    std::thread stopper([&stopped, &last, waiter, woken] {
        try {
            last = CLinuxFlrManager::Stop();
        } catch (const std::exception& e) {
            logging::cli_log.warn(std::string("Stopping the restore failed: ") + e.what());
        }
        stopped = true;
        if (woken) posix::signal_thread(waiter, SIGWINCH);
    });
    const auto graceEnd = clock_type::now() + grace;
    while (!stopped) {
        long ms = woken ? 1000 : 20;
        if (!brokenOff) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - clock_type::now());
            ms = std::max<long>(0, std::min<long>(ms, left.count() + 1));
        }
        const int sig = WaitForSignal(signals, ms);
        if (!brokenOff && (IsStopSignal(sig) || clock_type::now() >= graceEnd)) {
            logging::cli_log.warn(connection.InProcess() ? "The guest side does not answer; stopping it"
                                                         : "The guest side does not answer; breaking the connection off");
            connection.BreakOff();
            brokenOff = true;
        }
    }
    stopper.join();
    // The wake-up signal, when the loop ended before taking it.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGWINCH);
    if (woken) (void)WaitForSignal(wake, 0);
    return last;
}

std::vector<std::string> Utf8Paths(const std::vector<std::wstring>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(util::str_w2utf8(p));
    return out;
}

// Item reports as they come: --itemize lines on stdout, or kept for the JSON summary.
// Only reports of items below the roots the restore sent are taken, each item once for
// the summary and no more of them than items were announced: a guest side that reports
// what it never got cannot make the tool grow. Items found up to date are shown only
// with -ii, as rsync shows unchanged files only then; -v never lists them.
class CItemReports {
public:
    CItemReports(const SRestoreOptions& o, std::vector<std::string> roots)
        : _lines((o.itemize || o.listItems) && !o.json),
          _verbose(o.listItems && !o.itemize),
          _keep(o.itemize && o.json),
          _upToDate(o.itemize > 1),
          _roots(std::move(roots)) {}

    void Take(CConsole& console, long announced) {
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
            if (!Sent(report, announced)) {
                ++_ignored;
                continue;
            }
            if (report.outcome == EItemOutcome::UpToDate && !_upToDate) continue;
            if (_lines) {
                const std::string line = _verbose ? FormatVerboseLine(report) : FormatItemLine(report);
                if (!line.empty()) std::cout << line << '\n';
            }
            if (_keep) _json.push_back(ItemJson(report));
        }
        if (_lines) std::cout << std::flush;
    }
    const nlohmann::json& Json() const { return _json; }
    bool Kept() const { return _keep; }
    long Ignored() const { return _ignored; }

private:
    bool Sent(const SLinuxFlrItemReport& report, long announced) {
        const std::string path = util::str_w2utf8(report.itemPath);
        const bool below = std::any_of(_roots.begin(), _roots.end(), [&](const std::string& root) {
            const std::string folder = !root.empty() && root.back() == '/' ? root : root + "/";
            return path == root || path.compare(0, folder.size(), folder) == 0;
        });
        // A few more than announced: abandoned items are reported besides.
        if (!below || ++_taken > announced + 16) return false;
        return !_keep || _seen.insert(path).second;
    }

    bool _lines;
    bool _verbose;  // -v's names rather than -i's lines
    bool _keep;
    bool _upToDate;  // up-to-date items shown too
    std::vector<std::string> _roots;
    std::set<std::string> _seen;  // items in the summary
    long _taken = 0;
    long _ignored = 0;
    nlohmann::json _json = nlohmann::json::array();
};

SLinuxFlrRestoreOptions LibraryOptions(const SRestoreOptions& o) {
    SLinuxFlrRestoreOptions options;
    options.offerExtension = !o.plainProtocol;
    options.keepGoing = o.keepGoing;
    options.collectItemReports = o.itemize || (o.listItems && !o.json);
    // The in-place form puts items at their own paths, whose folders it creates.
    options.existingTarget = !o.mkpath && o.backupRoot.empty();
    options.update = o.update;
    options.checksum = o.compareContents;
    options.delta = o.delta;
    options.deltaMinBytes = o.deltaMinBytes;
    return options;
}

std::vector<SLinuxFlrItemReport> AbandonedItems() {
    try {
        return CLinuxFlrManager::AbandonedItems();
    } catch (const std::exception&) {
        return {};
    }
}

// The snapshot objects of --json: the "WorkerState.*" keys, the time since the start and
// the smoothed throughput; one when the state changed, or each second while it does not.
class CJsonSnapshots {
public:
    void Feed(const std::shared_ptr<CLinuxFlrWorkerState>& state, double elapsed, double bytesPerSecond,
              clock_type::time_point now) {
        auto bag = zep::CZEPCommandArgs::Create();
        CLinuxFlrWorkerState::ToZepArgs(state, bag);
        nlohmann::json object = bag->ToJson();
        if (object == _last && now - _printed < std::chrono::seconds(1)) return;
        _last = object;
        _printed = now;
        object["Progress.ElapsedSeconds"] = std::round(elapsed * 1000) / 1000;
        object["Progress.BytesPerSecond"] = std::llround(bytesPerSecond);
        PrintJson(object);
    }

private:
    nlohmann::json _last;
    clock_type::time_point _printed{};
};

// Leaves out the roots the filters select nothing of, each said once; false, after
// saying so, when nothing is left to restore.
bool SelectRoots(const SRestoreOptions& o, SRestorePlan& plan) {
    CConsole& console = CConsole::Instance();
    const std::vector<std::string> dropped = LeaveOutUnselected(plan, FilterOf(o));
    if (plan.roots.empty()) {
        console.Message("linuxflr: no file matches the filters; nothing was restored");
        if (o.json)
            PrintJson({{"Summary.Status", "ok"}, {"Summary.ExitStatus", kExitOk}, {"Summary.Error", ""},
                       {"Summary.Seconds", 0}, {"Summary.DirectoriesToRestore", 0}, {"Summary.FilesToRestore", 0},
                       {"Summary.BytesToRestore", 0}});
        return false;
    }
    if (o.logLevel != ELogLevel::Quiet)
        for (const std::string& given : dropped)
            console.Message("linuxflr: nothing of '" + given + "' matches the filters; left out");
    return true;
}


// SIGINT, SIGTERM and SIGWINCH, blocked here and taken synchronously by the watch loop;
// every thread started from here on inherits the mask.
sigset_t BlockRestoreSignals() {
    const sigset_t signals = posix::block_signals({SIGINT, SIGTERM, SIGWINCH});
    posix::ignore_sigpipe();
    return signals;
}

// The connection to the guest side; empty, after saying why and setting `status`, when
// it cannot be made. An agent on a socket gets the stall limit to take the connection.
std::unique_ptr<CConnection> OpenConnection(const SRestoreOptions& o, const sigset_t& signals, int& status) {
    try {
        const SConnectLimits limits{std::chrono::milliseconds(long(o.stallSeconds * 1000)), &signals};
        return !o.remote.empty()    ? OpenRemoteCommand(o.remote)
               : !o.connect.empty() ? OpenUnixSocket(o.connect, limits)
                                    : OpenInProcessGuest();
    } catch (const CCliInputError&) {
        throw;
    } catch (const CInterrupted& e) {
        CConsole::Instance().Message(std::string("linuxflr: ") + e.what() + "; nothing was restored");
        status = e.Signal() == SIGINT ? kExitInterrupted : kExitTerminated;
    } catch (const std::exception& e) {
        CConsole::Instance().Message(std::string("linuxflr: restore failed: ") + e.what());
        status = kExitFailed;
    }
    return nullptr;
}

// Should anything throw while the restore runs, the library's threads still use the
// connection: they are stopped, the connection broken off at once, before it goes.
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
};

// Queues one request per root; the failure text, or empty.
std::string SubmitRequests(const SRestoreOptions& o, const SRestorePlan& plan) {
    try {
        for (size_t i = 0; i < plan.roots.size(); ++i)
            CLinuxFlrManager::Restore(std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(
                util::str_utf82w(plan.roots[i]), L"", o.overwrite, util::str_utf82w(o.pointTime), 0, 0, 0,
                SelectionOf(o, plan.contentsOnly[i])));
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Once the protocol is fixed: false before. With a guest that does not speak the
// extension (or --protocol plain) one warning says what the restore cannot keep.
bool TellPlainProtocol(const SRestoreOptions& o) {
    long features = -1;
    try {
        // Without an offer nothing is ever chosen: the plain protocol from the start.
        features = o.plainProtocol ? 0 : CLinuxFlrManager::ExtensionFeatures();
    } catch (const std::exception&) {
        return true;
    }
    if (features < 0) return false;
    std::vector<std::string> lost;
    if ((features & EExtension::HardLink) == 0) lost.push_back("hard links become separate files");
    if ((features & EExtension::SymlinkMeta) == 0) lost.push_back("symbolic links get no owner and times");
    if ((features & EExtension::SpecialFiles) == 0) lost.push_back("FIFOs, sockets and devices are skipped");
    if ((o.itemize || o.listItems) && (features & EExtension::ItemReport) == 0)
        lost.push_back(o.itemize ? "-i lists no items" : "-v lists no items");
    if (o.keepGoing && (features & EExtension::Abandon) == 0)
        lost.push_back("a file that fails after it was opened (unreadable or changed while read) ends the restore");
    if (!o.remote.empty() && LibraryOptions(o).existingTarget && (features & EExtension::ExistingTarget) == 0)
        lost.push_back("a missing DEST is created with its parent folders");
    if (o.update && (features & EExtension::Update) == 0)
        lost.push_back("--update finds nothing up to date, every file is sent");
    else if (o.delta && (features & EExtension::BlockDelta) == 0)
        lost.push_back("changed files are sent whole (no --delta)");
    if (lost.empty() || o.logLevel == ELogLevel::Quiet) return true;
    std::string text = o.plainProtocol ? "linuxflr: warning: with --protocol plain "
                       : features == 0 ? "linuxflr: warning: the guest side speaks the plain protocol only: "
                                       : "linuxflr: warning: the guest side does not know all of the protocol "
                                         "extension: ";
    for (size_t i = 0; i < lost.size(); ++i) text += (i > 0 ? ", " : "") + lost[i];
    CConsole::Instance().Message(text);
    return true;
}

// How the watch of a running restore ended.
struct SWatchOutcome {
    std::string failure;      // empty when everything was restored
    bool peerBroken = false;  // the guest side is gone: no use waiting for its answer
    bool stalled = false;     // nothing moved for the stall limit
    int signal = 0;           // SIGINT or SIGTERM that ended it
    SCounters counters;
    std::shared_ptr<CLinuxFlrWorkerState> state;
};

// A remote command reads what the restore sends only once it is logged in (ssh may ask
// for a password or a host key first): waited for as long as it runs, saying so after a
// few seconds, before the requests go out (their offer of the protocol extension waits
// only a few seconds for the agent's answer) and the stall clock starts. A stop signal
// ends the wait.
SWatchOutcome AwaitRemoteReader(CConnection& connection, const CAnswerWatch& answers, const sigset_t& signals,
                                clock_type::time_point started) {
    SWatchOutcome out;
    bool told = false;
    while (!answers.Answered() && !connection.Stream().WaitDrained(100)) {
        if (const int sig = WaitForSignal(signals, 0); IsStopSignal(sig)) {
            out.signal = sig;
            out.failure = std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM");
            return out;
        }
        if (const std::string gone = connection.PeerGone(); !gone.empty()) {
            out.failure = gone + " before it read the restore";
            out.peerBroken = true;
            return out;
        }
        if (!told && clock_type::now() - started >= std::chrono::seconds(5)) {
            told = true;
            CConsole::Instance().Message("linuxflr: waiting for the remote command to read the restore (it may be "
                                         "asking for a password or a host key)");
        }
    }
    return out;
}

// Follows a running restore until it is complete, fails, stalls or a signal ends it:
// the progress bar, the JSON snapshots and the item lines on the way.
class CRestoreWatch {
public:
    CRestoreWatch(const SRestoreOptions& o, CConnection& connection, const CAnswerWatch& answers,
                  const sigset_t& signals, clock_type::time_point started, CItemReports& items)
        : _o(o),
          _connection(connection),
          _answers(answers),
          _signals(signals),
          _started(started),
          _items(items),
          _judge(std::chrono::milliseconds(long(o.stallSeconds * 1000)), clock_type::now()) {}

    SWatchOutcome Run(std::string failure) {
        _out.failure = std::move(failure);
        while (_out.failure.empty() && !Step()) {
        }
        return std::move(_out);
    }

private:
    // One round: true once the restore has ended, with `_out` telling how.
    bool Step() {
        // Wakes at once when the restore may have ended; otherwise refreshes the
        // progress and looks for signals every 100 ms.
        try {
            CLinuxFlrManager::WaitStateChange(100);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        const int sig = WaitForSignal(_signals, 0);
        if (IsStopSignal(sig)) {
            _out.signal = sig;
            return Fail(std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        }
        if (sig == SIGWINCH) _lastBar = {};  // drawn again at once, to the new width
        try {
            _out.state = CLinuxFlrManager::State();
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        _out.counters = CountersOf(*_out.state);
        _items.Take(CConsole::Instance(), _out.counters.ItemsAnnounced());
        if (!_protocolTold) _protocolTold = TellPlainProtocol(_o);
        const auto now = clock_type::now();
        Show(now);
        return Judge(now);
    }

    void Show(clock_type::time_point now) {
        CConsole& console = CConsole::Instance();
        const SCounters& counters = _out.counters;
        const double elapsed = std::chrono::duration<double>(now - _started).count();
        // What travels: the blocks of changed files that the guest took from the file
        // already there move the restored bytes by far more than the link carries.
        const long sent = counters.bytesRestored - counters.bytesMatched;
        _rate.Add(elapsed, sent);
        _timeLeft.Add(elapsed, counters.ItemsRestored(), sent);
        if (_o.json) _jsonSnapshots.Feed(_out.state, elapsed, _rate.BytesPerSecond(), now);
        // The bar waits for the guest's first answer: until then a remote command may
        // still be asking for a password or a host key on the terminal.
        const bool answered = _connection.InProcess() || _answers.Answered();
        if (console.BarEnabled() && answered && now - _lastBar >= std::chrono::milliseconds(200)) {
            _lastBar = now;
            const SProgressExtras extras{
                logging::escape_line(DisplayPath(util::str_w2utf8(_out.state->ItemName()))), _rate.BytesPerSecond(),
                _timeLeft.Seconds(counters.ItemsToRestore() - counters.ItemsRestored(),
                                  counters.bytesToRestore - counters.bytesRestored)};
            // Three columns stay free: the terminal's echo of Ctrl-C ("^C") then lands on
            // the bar's own line, which is cleared whole, instead of wrapping below it.
            console.ShowBar(FormatProgressLine(counters, extras, console.TerminalWidth() - 3));
        }
    }

    bool Judge(clock_type::time_point now) {
        const CLinuxFlrWorkerState& state = *_out.state;
        const SCounters& counters = _out.counters;
        // The first failure is the cause; later ones are mostly its consequences.
        const std::wstring cause = state.FirstException().empty() ? state.Exception() : state.FirstException();
        if (!cause.empty()) return Fail(util::str_w2utf8(cause), PeerGoneWithin(cause));
        // Stop drops what the pipeline has not sent yet: done only once the snapshot is idle.
        const auto verdict = _judge.Feed(counters, state.Idle(), now);
        if (verdict == CCompletionJudge::EVerdict::Done) return true;
        if (state.GuestEnded())
            return Fail(_connection.InProcess() ? "the guest side ended before the restore was complete"
                                                : "the guest side ended the connection before the restore was complete "
                                                  "(is the remote command a linuxflr agent?)",
                        true);
        if (const std::string gone = _connection.PeerGone(); !gone.empty())
            return Fail(gone + " before the restore was complete", true);
        if (verdict == CCompletionJudge::EVerdict::Stalled) {
            _out.stalled = true;
            return Fail("nothing moved for " + FormatDuration(_o.stallSeconds * (counters.AllTransmitted() ? 1 : 4)) +
                        (counters.AllRestored() ? "; the folders' metadata was not sent"
                                                : "; not restored: " + DescribeMissing(counters)));
        }
        return false;
    }

    // Whether the guest side is gone. A failure of the appliance side's own may be the
    // broken connection of a remote command that is ending: it is given half a second
    // to end, so that its signal or exit status can be told with the failure.
    bool PeerGoneWithin(const std::wstring& cause) {
        const bool own = cause.rfind(L"(Appliance)", 0) == 0 && !_o.remote.empty();
        const auto end = clock_type::now() + std::chrono::milliseconds(own ? 500 : 0);
        for (;;) {
            if (!_connection.PeerGone().empty()) return true;
            if (clock_type::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool Fail(std::string text, bool peerBroken = false) {
        _out.failure = std::move(text);
        _out.peerBroken = peerBroken;
        return true;
    }

    const SRestoreOptions& _o;
    CConnection& _connection;
    const CAnswerWatch& _answers;
    const sigset_t& _signals;
    const clock_type::time_point _started;
    CItemReports& _items;
    CCompletionJudge _judge;
    CRateMeter _rate;
    CTimeLeft _timeLeft;
    CJsonSnapshots _jsonSnapshots;
    clock_type::time_point _lastBar{};
    bool _protocolTold = false;
    SWatchOutcome _out;
};

// What the user is told at the end: abandoned items, the summary line, skipped special
// files and, with --json, the summary object.
void ReportOutcome(const SRestoreOptions& o, const SWatchOutcome& out, const std::vector<SLinuxFlrItemReport>& abandoned,
                   const CItemReports& items, double seconds, int status) {
    CConsole& console = CConsole::Instance();
    const SCounters& counters = out.counters;
    // -q: no line on stderr when everything was restored (the JSON summary, asked for,
    // still comes).
    const bool quiet = o.logLevel == ELogLevel::Quiet && status == kExitOk;
    for (const auto& item : abandoned)
        console.Message("linuxflr: abandoned " + util::str_w2utf8(item.itemPath) + ": " + item.reason);
    const long retried = out.state ? out.state->BytesRetried() : 0;
    std::string summary =
        out.failure.empty() ? FormatSummary(counters, seconds, retried) : FormatFailureSummary(counters);
    if (!abandoned.empty())
        summary += "; abandoned " + std::to_string(abandoned.size()) + (abandoned.size() == 1 ? " item" : " items");
    if (!quiet) console.Message(summary);
    const long skipped = out.state ? out.state->SpecialFilesSkipped() : 0;
    if (skipped > 0 && !quiet) {
        // -v has listed each of them already, as they were left out.
        const auto paths =
            o.logLevel == ELogLevel::Verbose ? std::vector<std::string>() : Utf8Paths(out.state->SkippedPaths());
        console.Message(FormatSkipped(skipped, paths));
    }
    if (!o.json) return;
    nlohmann::json abandonedJson = nlohmann::json::array();
    for (const auto& item : abandoned) abandonedJson.push_back(ItemJson(item));
    nlohmann::json summaryObject = {
        {"Summary.Status", !out.failure.empty() ? "failed" : abandoned.empty() ? "ok" : "partial"},
        {"Summary.Abandoned", abandonedJson},
        {"Summary.ExitStatus", status},
        {"Summary.Error", out.failure},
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
        {"Summary.FilesUpToDate", counters.filesUpToDate},
        {"Summary.BytesUpToDate", counters.bytesUpToDate},
        {"Summary.BytesMatched", counters.bytesMatched},
    };
    if (items.Kept()) summaryObject["Summary.Items"] = items.Json();
    PrintJson(summaryObject);
}

int ExitStatusOf(const SWatchOutcome& out, bool anyAbandoned) {
    if (!out.failure.empty())
        return out.signal == SIGINT ? kExitInterrupted : out.signal == SIGTERM ? kExitTerminated : kExitFailed;
    return anyAbandoned ? kExitPartial : kExitOk;
}

}  // namespace

int RunRestore(const SRestoreOptions& o) {
    CConsole& console = CConsole::Instance();
    console.InstallLogSink(o.logLevel, o.logFile);
    // Failures come to the user once, root cause first, from the restore's snapshot.
    console.ErrorsReportedByTool();

    const bool targetIsLocal = o.remote.empty();
    SRestorePlan plan =
        o.backupRoot.empty() ? PlanCopyInto(o.sources, o.dest, targetIsLocal, o.mkpath) : PlanBackupRoot(o.backupRoot, o.paths, targetIsLocal);
    if (!SelectRoots(o, plan)) return kExitOk;
    if (o.dryRun) return RunDryRun(o, plan);
    auto mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(MappingArgsOf(plan));

    const sigset_t signals = BlockRestoreSignals();
    int openStatus = kExitFailed;
    std::unique_ptr<CConnection> connection = OpenConnection(o, signals, openStatus);
    if (!connection) return openStatus;

    const auto started = clock_type::now();
    CAnswerWatch answers(connection->Stream());
    try {
        CLinuxFlrManager::Start(mapping, answers, o.compress, o.checksum, LibraryOptions(o));
    } catch (const std::exception& e) {
        console.Message(std::string("linuxflr: restore failed: ") + e.what());
        connection->BreakOff();
        connection->Close(true);
        return kExitFailed;
    }
    SStopOnUnwind stopOnUnwind{*connection};

    const SWatchOutcome early =
        o.remote.empty() ? SWatchOutcome() : AwaitRemoteReader(*connection, answers, signals, started);
    // Each request's scan runs here: the watch, and its stall clock, start after them.
    std::string submitFailure = early.failure.empty() ? SubmitRequests(o, plan) : early.failure;
    CItemReports items(o, plan.roots);
    SWatchOutcome out = CRestoreWatch(o, *connection, answers, signals, started, items).Run(std::move(submitFailure));
    if (!early.failure.empty()) {
        out.signal = early.signal;
        out.peerBroken = early.peerBroken;
    }
    // Cleared on a signal too: the line then holds the terminal's "^C".
    console.ClearBar(out.signal != 0);
    // The cause first, before whatever the stop brings; a stall only once the final
    // snapshot has shown that the restore did not complete after all, and a broken
    // connection once the remote command's end can be told with it.
    const bool failedEarly = !out.failure.empty() && !out.stalled && !out.peerBroken;
    if (failedEarly) console.Message("linuxflr: restore failed: " + out.failure);

    // After a complete restore the guest is known to work, and its answer to Exit waits
    // for the sync of what it wrote; after a failure it may be stuck.
    // A remote command that never read the restore has nothing to answer either.
    const auto grace = out.peerBroken || !early.failure.empty() ? std::chrono::seconds(0)
                       : out.failure.empty() ? std::chrono::seconds(600)
                                             : std::chrono::seconds(5);
    const auto last = StopOperation(*connection, signals, grace);
    stopOnUnwind.armed = false;
    items.Take(console, last ? CountersOf(*last).ItemsAnnounced() : out.counters.ItemsAnnounced());
    if (items.Ignored() > 0)
        console.Message("linuxflr: warning: " + std::to_string(items.Ignored()) +
                        " item reports of the guest side were for items this restore did not send; left out");
    const auto abandoned = AbandonedItems();
    const std::string closeText = connection->Close(!out.failure.empty());
    connection.reset();
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();

    // The final snapshot has what the guest reported up to its end, and a failure of
    // its last steps (making the data durable).
    if (last) {
        out.counters = CountersOf(*last);
        out.state = last;
    }
    // What completed in the end is no failure, however long its last steps took.
    if (out.stalled && last && last->FirstException().empty() && last->Idle() && out.counters.AllRestored())
        out.failure.clear();
    if (out.peerBroken && !closeText.empty() && out.failure.find("the remote command") == std::string::npos)
        out.failure = closeText + ": " + out.failure;
    if (out.failure.empty() && last && !last->FirstException().empty())
        out.failure = util::str_w2utf8(last->FirstException());
    if (out.failure.empty() && !closeText.empty()) out.failure = closeText;
    if (out.failure.empty() && !out.counters.AllRestored()) out.failure = "not restored: " + DescribeMissing(out.counters);
    if (!failedEarly && !out.failure.empty()) console.Message("linuxflr: restore failed: " + out.failure);
    const int status = ExitStatusOf(out, !abandoned.empty());
    ReportOutcome(o, out, abandoned, items, seconds, status);
    return status;
}

}  // namespace filerestore::linuxflr::cli
