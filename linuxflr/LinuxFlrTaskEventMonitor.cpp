/*
 * Reads what the guest sends back on the connection's stream: progress, requests for a block
 * again, a failure or its exit. An event is a 32-bit code and then the fields its handler reads,
 * with no length, so a handler has to take exactly its own fields or the next code is misread.
 * Results go into the context, where the dispatch thread picks up the retry requests. The time of
 * the last event is kept in an atomic for other threads.
 */
#include "linuxflr/LinuxFlrTaskEventMonitor.h"

#include <exception>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// The clock starts at construction, so LastEventTime gives a usable age even before the first
// event.
CLinuxFlrTaskEventMonitor::CLinuxFlrTaskEventMonitor(std::shared_ptr<synch::CTrigger> trigger,
                                                     std::shared_ptr<CLinuxFlrContext> context)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _lastEvent(std::chrono::steady_clock::now().time_since_epoch().count()) {}

CLinuxFlrTaskEventMonitor::~CLinuxFlrTaskEventMonitor() = default;

void CLinuxFlrTaskEventMonitor::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Linux file level restore event monitor has been started");
        CLinuxFlrStream& stream = _context->Stream();
        while (!Terminated()) {
            const int code = stream.ReadInt32();
            // Stored before the body is read, so an event counts as a sign of life once its code
            // has arrived. Relaxed order is enough, since no other data is published through this
            // value.
            _lastEvent.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            switch (code) {
                case EEvent::Stat: ProcessEventStat(stream); break;
                case EEvent::BlockRetry: ProcessEventBlockRetry(stream); break;
                case EEvent::Exit: Terminator()->Activate(); break;
                // A failure reported by the guest does not end the loop; later events, such as
                // Exit, are still read.
                case EEvent::Exception: ProcessEventException(stream); break;
                default:
                    // Events carry no length: past an unknown code the rest of the
                    // stream cannot be told apart from event bodies.
                    throw exc::CRuntimeExc("Unexpected Linux FLR protocol event '" + util::str_from_int32(code) + "'");
            }
        }
        _context->StatGuestEnded();
        logging::cli_log.info("[LinuxFLR] Linux file level restore event monitor has been terminated");
    } catch (const std::exception& e) {
        // After a failure, or once the stop has begun, a broken stream is a consequence.
        const bool stopping = Terminated() || _context->Stream().RawStream().IsBrokenOff();
        // StatException stays left of && so that the failure is recorded during a stop too. It
        // also runs before StatGuestEnded, so the guest's end is not announced ahead of its cause.
        const bool rootCause = _context->StatException(std::string("(Appliance) ") + e.what()) && !stopping;
        _context->StatGuestEnded();
        logging::cli_log.write(rootCause ? logging::level_t::err : logging::level_t::info,
                               std::string("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ") + e.what());
    }
}

std::chrono::steady_clock::time_point CLinuxFlrTaskEventMonitor::LastEventTime() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(_lastEvent.load(std::memory_order_relaxed)));
}

// Three separate statements keep the wire order; as arguments of one call the reads could run in
// any order. The values are increments, not running totals.
void CLinuxFlrTaskEventMonitor::ProcessEventStat(CLinuxFlrStream& stream) {
    const long directories = stream.ReadInt64();
    const long files = stream.ReadInt64();
    const long bytes = stream.ReadInt64();
    _context->StatIncrementRestored(directories, files, bytes);
}

void CLinuxFlrTaskEventMonitor::ProcessEventBlockRetry(CLinuxFlrStream& stream) {
    const auto mapping = _context->PathMapping();
    const std::wstring sourcePath = mapping->ToSourcePath(stream.ReadWString());
    const std::wstring targetPath = stream.ReadWString();
    const unsigned long offset = stream.ReadUInt64();
    const int size = stream.ReadInt32();
    const int tryNumber = stream.ReadInt32();
    // Passed on as received: the dispatch task, which reads the block again, checks the
    // request against the sources of the restore requests.
    _context->RetryBlockPush(
        std::make_shared<CLinuxFlrDataBlockDescriptor>(sourcePath, targetPath, offset, size, tryNumber));
}

// Without the "(Appliance)" prefix, which marks failures raised on this side.
void CLinuxFlrTaskEventMonitor::ProcessEventException(CLinuxFlrStream& stream) {
    _context->StatException(stream.ReadAString());
}

}  // namespace filerestore::linuxflr
