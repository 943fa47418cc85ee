#pragma once
// The appliance side's only reader of the stream: turns the guest's events into
// restored counts, retry descriptors and failure texts in the context. Runs on a
// trigger of its own; a broken stream (or a break-off) ends it through its failure path.
// What no correct guest sends (an unknown event, restored counts past their bound, a
// retry request for a block that is not waiting for the guest) is refused: the text goes
// to the context, the operation trigger (when given) stops the restore, and the monitor
// ends, so that a hostile guest cannot make it grow or spin.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrContext;
class CLinuxFlrStream;

class CLinuxFlrTaskEventMonitor : public synch::IThread {
public:
    // Starts nothing; the owner starts it with IThread::Run.
    CLinuxFlrTaskEventMonitor(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                              std::shared_ptr<synch::CTrigger> operationTrigger = {});
    ~CLinuxFlrTaskEventMonitor() override;

    // Reads events until Exit, the trigger (tested between events) or a failure.
    void Main() override;

    // Each reads the body of one event (its code already read) and applies it.
    void ProcessEventStat(CLinuxFlrStream& stream);
    void ProcessEventBlockRetry(CLinuxFlrStream& stream);
    void ProcessEventException(CLinuxFlrStream& stream);
    // Events of the protocol extension: the answer once the extension was offered, item
    // events once their feature was chosen. False, nothing read, for any other code.
    bool ProcessExtensionEvent(int code, CLinuxFlrStream& stream);
    void ProcessEventExtensionAnswer(CLinuxFlrStream& stream);
    void ProcessEventItemRestored(CLinuxFlrStream& stream);
    void ProcessEventItemAbandoned(CLinuxFlrStream& stream);
    // An item the guest could not make: listed with its reason, taken off the totals.
    void ProcessEventItemFailed(CLinuxFlrStream& stream);
    void ProcessEventFileFailed(CLinuxFlrStream& stream);
    // Update: the answer to the oldest unanswered probe, the block digests of a file
    // answered "send changed blocks", and an item the guest found already there.
    void ProcessEventProbeAnswer(CLinuxFlrStream& stream);
    void ProcessEventBlockDigests(CLinuxFlrStream& stream);
    void ProcessEventItemUpToDate(CLinuxFlrStream& stream);

    // Monotonic time at which the last event code was read; the monitor's creation time
    // before the first. Safe from any thread.
    std::chrono::steady_clock::time_point LastEventTime() const;

    // Item reports kept beyond one per item the guest knows of: commands it may have
    // received before the dispatch task counted them.
    static constexpr long kReportsOverItems = 16;

private:
    // Ends the monitor by the refusal `text`, stopping the restore.
    [[noreturn]] void Refuse(const std::string& text);
    // Refuses an ItemFailed of `kind` that no honest guest can send: more of them than
    // items were sent, or one that would take the totals below what was restored.
    void CheckItemFailure(int kind);
    // The same for an ItemUpToDate: no more of them than items were sent, none of an
    // item the totals no longer hold.
    void CheckItemUpToDate();

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<synch::CTrigger> _operationTrigger;
    bool _refused = false;
    bool _tooManyReportsTold = false;  // the warn line about a flood of item reports
    long _itemFailures = 0;            // ItemFailed events on the connection
    long _itemsUpToDate = 0;           // ItemUpToDate events on the connection
    std::atomic<std::chrono::steady_clock::rep> _lastEvent;
};

}  // namespace filerestore::linuxflr
