#pragma once
// The appliance side's stop of one restore operation, the operation trigger already
// active: ends the pipeline, writes Exit, waits for the guest's Exit while it keeps
// sending events, joins the worker, and cuts the operation off from the host's stream,
// all within the worker's settings whatever the guest or the source does. A watchdog
// breaks the stream off (the only way to end a blocked transfer) when the guest stays
// silent for too long. Threads still running at the end are named in a warn line and
// left to end by themselves.
#include <chrono>

#include "linuxflr/LinuxFlrWorkerSettings.h"
#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrContext;
class CLinuxFlrFlowSender;
class CLinuxFlrTaskEventMonitor;

class CLinuxFlrStopSequence {
public:
    using clock_t_ = std::chrono::steady_clock;

    // Holds references only: everything must outlive the sequence. `eventMonitor` may be
    // null when the operation failed before it was made (then only Abandon may run).
    CLinuxFlrStopSequence(CLinuxFlrContext& context, CLinuxFlrFlowSender& flowSender,
                          CLinuxFlrTaskEventMonitor* eventMonitor, synch::IThread& worker,
                          const SLinuxFlrWorkerSettings& settings);

    // The whole stop. A failed thread is reported (two log lines) instead of thrown; the
    // threads are then ended without the Exit exchange. Never throws a standard exception.
    void Run();
    // Ends what a constructor that failed had started: the pipeline, the event monitor,
    // and the cut from the host's stream.
    void Abandon();
    // Raises the failure that ended the pipeline, the event monitor or the worker, in
    // that order, if any.
    void CheckForFailedState();
    // After a failure: the guest has not said Exit nor broken the connection, and the
    // pipeline's writer has ended, so that an Exit can still go to it.
    bool GuestStillListens() const;

    // A thread whose trigger is active ends within a pass of its loop: it gets this long
    // at least before it is given up on.
    static constexpr int kTriggeredJoinMs = 500;
    // A thread whose stream has just been broken off fails its blocked transfer at once:
    // it gets this long.
    static constexpr int kBrokenOffJoinMs = 500;
    // A call still inside the host's stream when the operation is cut off from it gets
    // this long to return.
    static constexpr int kHostCallGraceMs = 500;
    // The pipeline drops what it holds and ends within a loop pass; longer means a write
    // is stuck on a peer that reads nothing, or a read of the source that does not return.
    static constexpr int kPipelineJoinMs = 3000;

private:
    class CWatchdog;

    // Waits a moment for the pipeline; if its writer is stuck on a peer that reads
    // nothing, breaks the stream off; then waits until `deadline` at most.
    void EndFlowSender(clock_t_::time_point deadline);
    // Activates the event monitor's trigger and waits a moment; if it still reads, breaks
    // the stream off and waits a moment again.
    void EndEventMonitor();
    // Writes Exit and waits for the guest's Exit event while it keeps sending events,
    // within the settings' bounds.
    void ExchangeExit(CWatchdog& watchdog);
    // The log line naming the threads still running, and the cut from the host's stream.
    void LeaveTheRest();

    CLinuxFlrContext& _context;
    CLinuxFlrFlowSender& _flowSender;
    CLinuxFlrTaskEventMonitor* _eventMonitor;
    synch::IThread& _worker;
    SLinuxFlrWorkerSettings _settings;
};

}  // namespace filerestore::linuxflr
