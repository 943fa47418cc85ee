#include "linuxflr/appliance/LinuxFlrStopSequence.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrFlowSender.h"
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr {

namespace {

using clock_t_ = CLinuxFlrStopSequence::clock_t_;

// The watchdog breaks the stream off this long after the stop's own limit, so that a
// monitor given up on in time ends by its trigger when an event still arrives.
const int kWatchdogLagMs = 1000;
// How often the watchdog looks at its limits, which the stop moves.
const int kWatchdogSliceMs = 100;

long MsUntil(clock_t_::time_point deadline) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count());
}

// A wait of what is left until `deadline`, and at least `minimumMs`.
int AtLeastUntil(clock_t_::time_point deadline, int minimumMs) {
    return static_cast<int>(std::max<long>(minimumMs, MsUntil(deadline)));
}

clock_t_::time_point LastProgress(const CLinuxFlrTaskEventMonitor& monitor, clock_t_::time_point since) {
    return std::max(since, monitor.LastEventTime());
}

// Waits for the monitor to end while the guest keeps sending events: false once it has
// sent nothing for `silenceMs` (counted from `since` at the earliest) or at `cap`.
bool JoinWhileEventsArrive(CLinuxFlrTaskEventMonitor& monitor, clock_t_::time_point since, int silenceMs,
                           clock_t_::time_point cap) {
    for (;;) {
        const auto limit = std::min(LastProgress(monitor, since) + std::chrono::milliseconds(silenceMs), cap);
        const long left = MsUntil(limit);
        if (left <= 0) return false;
        if (monitor.Join(static_cast<int>(left))) return true;
    }
}

std::string ThreadList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "{" : ", {") + name + "}";
    return list;
}

}  // namespace

// Whatever the peer does, the Exit exchange ends: once armed, the watchdog breaks the
// stream off, which fails every blocked transfer, when the guest has been silent for the
// silence limit (counted from the step armed and the guest's last event) or at the hard
// limit of that step. A guest that keeps sending events is working on its side of the
// stop and is left to finish, up to the hard limit. (Before Exit the pipeline's own wait
// breaks a stuck writer off; a guest with nothing to say is not silent then.)
class CLinuxFlrStopSequence::CWatchdog {
public:
    CWatchdog(CLinuxFlrContext& context, const CLinuxFlrTaskEventMonitor& monitor, int silenceMs)
        : _context(context), _monitor(monitor), _silenceMs(silenceMs) {
        _thread = std::thread([this] { Watch(); });
    }
    ~CWatchdog() {
        _done->Activate();
        _thread.join();
    }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // A new step of the stop from `since`, to be over by `hardLimit` at the latest.
    void Arm(clock_t_::time_point since, clock_t_::time_point hardLimit) {
        _since.store(since.time_since_epoch().count());
        _hardLimit.store(hardLimit.time_since_epoch().count());
        _armed.store(true);
    }

private:
    static clock_t_::time_point At(const std::atomic<clock_t_::rep>& value) {
        return clock_t_::time_point(clock_t_::duration(value.load()));
    }

    void Watch() {
        for (;;) {
            if (!_armed.load()) {
                if (_done->WaitActive(kWatchdogSliceMs)) return;
                continue;
            }
            const auto silentUntil =
                LastProgress(_monitor, At(_since)) + std::chrono::milliseconds(_silenceMs + kWatchdogLagMs);
            const long left = std::min(MsUntil(silentUntil), MsUntil(At(_hardLimit)));
            if (left <= 0) break;
            if (_done->WaitActive(static_cast<int>(std::min<long>(left, kWatchdogSliceMs)))) return;
        }
        _context.Stream().RawStream().BreakOff();
    }

    CLinuxFlrContext& _context;
    const CLinuxFlrTaskEventMonitor& _monitor;
    const int _silenceMs;
    std::atomic<clock_t_::rep> _since{0};
    std::atomic<clock_t_::rep> _hardLimit{0};
    std::atomic<bool> _armed{false};
    std::shared_ptr<synch::CTrigger> _done = synch::CTrigger::Create();
    std::thread _thread;
};

CLinuxFlrStopSequence::CLinuxFlrStopSequence(CLinuxFlrContext& context, CLinuxFlrFlowSender& flowSender,
                                             CLinuxFlrTaskEventMonitor* eventMonitor, synch::IThread& worker,
                                             const SLinuxFlrWorkerSettings& settings)
    : _context(context), _flowSender(flowSender), _eventMonitor(eventMonitor), _worker(worker), _settings(settings) {
    _settings.stopSilenceMs = std::max(_settings.stopSilenceMs, 0);
    _settings.stopAfterExitMs = std::max(_settings.stopAfterExitMs, 0);
}

void CLinuxFlrStopSequence::Run() {
    const auto started = clock_t_::now();
    // Threads other than the event monitor get this long (and the pipeline its own wait
    // at least); what has not ended by then is left.
    const auto threadsDeadline =
        started + std::chrono::milliseconds(std::max(_settings.stopSilenceMs, kPipelineJoinMs + kBrokenOffJoinMs));
    {
        CWatchdog watchdog(_context, *_eventMonitor, _settings.stopSilenceMs);
        try {
            CheckForFailedState();
            EndFlowSender(threadsDeadline);
            ExchangeExit(watchdog);
            _worker.Join(AtLeastUntil(threadsDeadline, kTriggeredJoinMs));
            // A worker that failed while it wound down is reported like an earlier failure.
            _worker.BackTrace();
        } catch (const std::exception& e) {
            // The failure has been reported already when the snapshot carries one: these
            // lines then only tell how the stop went.
            const auto level = _context.HasFailed() ? logging::level_t::info : logging::level_t::warn;
            logging::cli_log.write(
                level, "[LinuxFLR] Failed to stop restore operation correctly, some worker's thread is in failed state");
            logging::cli_log.write(level, e.what());
            try {
                EndFlowSender(threadsDeadline);
                // A guest that still listens (its events still come, nothing broke the
                // stream) gets its Exit all the same, and ends as after any restore.
                if (GuestStillListens())
                    ExchangeExit(watchdog);
                else
                    EndEventMonitor();
                _worker.Join(AtLeastUntil(threadsDeadline, kTriggeredJoinMs));
            } catch (const std::exception& again) {
                logging::cli_log.warn(again.what());
                EndEventMonitor();
            }
        }
    }
    LeaveTheRest();
}

void CLinuxFlrStopSequence::Abandon() {
    EndFlowSender(clock_t_::now() + std::chrono::milliseconds(_settings.stopSilenceMs));
    if (_eventMonitor) EndEventMonitor();
    LeaveTheRest();
}

void CLinuxFlrStopSequence::CheckForFailedState() {
    _flowSender.BackTrace();
    if (_eventMonitor) _eventMonitor->BackTrace();
    _worker.BackTrace();
}

bool CLinuxFlrStopSequence::GuestStillListens() const {
    return _eventMonitor && _eventMonitor->IsRunning() && !_context.Stream().RawStream().IsBrokenOff() &&
           !_flowSender.WriterRunning();
}

void CLinuxFlrStopSequence::ExchangeExit(CWatchdog& watchdog) {
    // Only the pipeline's writer may write while it runs: with it still stuck, no Exit.
    if (_flowSender.WriterRunning()) {
        EndEventMonitor();
        return;
    }
    const auto silence = std::chrono::milliseconds(_settings.stopSilenceMs);
    watchdog.Arm(clock_t_::now(), clock_t_::now() + silence);
    _context.Stream().WriteInt32(ECommand::Exit);
    const auto sent = clock_t_::now();
    const auto cap = sent + std::chrono::milliseconds(_settings.stopAfterExitMs);
    watchdog.Arm(sent, cap + std::chrono::milliseconds(kWatchdogLagMs));
    if (!JoinWhileEventsArrive(*_eventMonitor, sent, _settings.stopSilenceMs, cap)) EndEventMonitor();
}

void CLinuxFlrStopSequence::LeaveTheRest() {
    std::vector<std::string> running = _flowSender.Running();
    if (_eventMonitor && _eventMonitor->IsRunning()) running.emplace_back("CLinuxFlrTaskEventMonitor");
    if (_worker.IsRunning()) running.emplace_back("CLinuxFlrWorker");
    if (!running.empty())
        logging::cli_log.warn("[LinuxFLR] Stop does not wait any longer for the threads " + ThreadList(running) +
                              ": they are left to end by themselves, cut off from the stream");
    // From here on nothing of the operation reaches the host's stream.
    if (!_context.DisconnectStream(kHostCallGraceMs))
        logging::cli_log.warn("[LinuxFLR] A thread of the restore operation is still inside a call of the host's "
                              "stream, which could not be broken off");
}

void CLinuxFlrStopSequence::EndFlowSender(clock_t_::time_point deadline) {
    if (_flowSender.Join(kPipelineJoinMs)) return;
    if (_flowSender.WriterRunning()) _context.Stream().RawStream().BreakOff();
    _flowSender.Join(AtLeastUntil(deadline, kBrokenOffJoinMs));
}

void CLinuxFlrStopSequence::EndEventMonitor() {
    _eventMonitor->Terminator()->Activate();
    if (_eventMonitor->Join(kTriggeredJoinMs)) return;
    _context.Stream().RawStream().BreakOff();
    _eventMonitor->Join(kBrokenOffJoinMs);
}

}  // namespace filerestore::linuxflr
