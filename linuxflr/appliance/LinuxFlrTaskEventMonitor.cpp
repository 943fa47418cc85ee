/*
 * Reads the guest's events from the context's stream on a thread of its own and turns them into
 * changes of the shared restore state: totals, retry requests, probe answers and item reports. The
 * main loop takes a 32-bit code, and the handler chosen for it reads the body field by field, so a
 * handler must consume exactly its body or the next code is read from the wrong place. Extension
 * events are accepted when their feature is in use on the connection. A handler reports bad input
 * by throwing, which ends the loop; going through Refuse also stops the whole operation.
 */
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"

#include <exception>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// The base class gets the trigger that ends this thread, while _operationTrigger is kept for
// stopping the operation after a refusal. _lastEvent starts at the current time, so a silence
// measured before the first event counts from construction and not from the clock's epoch.
CLinuxFlrTaskEventMonitor::CLinuxFlrTaskEventMonitor(std::shared_ptr<synch::CTrigger> trigger,
                                                     std::shared_ptr<CLinuxFlrContext> context,
                                                     std::shared_ptr<synch::CTrigger> operationTrigger)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _operationTrigger(std::move(operationTrigger)),
      _lastEvent(std::chrono::steady_clock::now().time_since_epoch().count()) {}

CLinuxFlrTaskEventMonitor::~CLinuxFlrTaskEventMonitor() = default;

// Termination is tested between events, so a stop request does not make the loop leave a body half
// read. StatGuestEnded is reached on both ways out: directly after the loop, or through afterStop
// when an exception ended it.
void CLinuxFlrTaskEventMonitor::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Linux file level restore event monitor has been started");
        CLinuxFlrStream& stream = _context->Stream();
        while (!Terminated()) {
            const int code = stream.ReadInt32();
            // Stamped as soon as a code arrives, before its body is handled, so time spent in a
            // handler counts as time since the event. Relaxed order is enough because no other
            // data is published through this value.
            _lastEvent.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            switch (code) {
                case EEvent::Stat: ProcessEventStat(stream); break;
                case EEvent::BlockRetry: ProcessEventBlockRetry(stream); break;
                // Exit raises the thread's own trigger, so the loop condition ends the loop and
                // the normal closing steps below still run.
                case EEvent::Exit: Terminator()->Activate(); break;
                case EEvent::Exception: ProcessEventException(stream); break;
                default:
                    // False covers both an unknown code and a known one whose feature is not in
                    // use. In either case nothing of the body has been read, and the event is
                    // refused.
                    if (ProcessExtensionEvent(code, stream)) break;
                    // Events carry no length: past an unknown code the rest of the
                    // stream cannot be told apart from event bodies.
                    Refuse("Unexpected Linux FLR protocol event '" + util::str_from_int32(code) + "'");
            }
        }
        _context->StatGuestEnded();
        logging::cli_log.info("[LinuxFLR] Linux file level restore event monitor has been terminated");
    } catch (const std::exception& e) {
        // A refusal stops the operation, its text in place first, so the host sees why;
        // any other failure here leaves the stop to the worker.
        _context->ThreadFailed({.thread = "CLinuxFlrTaskEventMonitor",
                                .what = e.what(),
                                .stopping = Terminated(),
                                .stop = _refused ? _operationTrigger.get() : nullptr,
                                .afterStop = [this] { _context->StatGuestEnded(); },
                                .refusal = _refused});
    }
}

// Does not return, and callers rely on that: they have no return of their own after it. The flag
// must be set before the throw, because the handler in Main reads it to decide whether to pass on
// the operation trigger.
void CLinuxFlrTaskEventMonitor::Refuse(const std::string& text) {
    _refused = true;
    throw exc::CRuntimeExc(text);
}

// Changes no totals itself; it throws through Refuse when the failure cannot be true. Callers run
// it before they take the item off the totals, since the comparison below expects the failed item
// to be still among those to restore.
void CLinuxFlrTaskEventMonitor::CheckItemFailure(int kind) {
    // No more failures than items the guest can know of, and none of an item that the
    // totals no longer hold: a failed item was never counted restored.
    const long known = _context->ItemsKnownToGuest() + kReportsOverItems;
    // The counter includes the present failure, whatever its kind: with a limit of 5 the fifth
    // passes and the sixth is refused. The limit is worked out anew on each call because the
    // number of items known to the guest can grow during the restore.
    if (++_itemFailures > known)
        Refuse("Guest reported more failed items than were sent (" + util::str_from_int64(_itemFailures) + " of " +
               util::str_from_int64(known) + ")");
    // Folder metadata counts against the limit above but not against the totals: its folder may
    // already be among the restored ones, so the comparison below could refuse a truthful report.
    if (kind == EItemKind::FolderMetadata) return;
    const auto state = _context->State();
    // Whatever is not a folder, links included, is measured against the file totals, matching how
    // ProcessEventItemFailed takes it off.
    const bool folder = kind == EItemKind::Folder;
    const long toRestore = folder ? state->DirectoriesToRestore() : state->FilesToRestore();
    const long restored = folder ? state->DirectoriesRestored() : state->FilesRestored();
    if (toRestore <= restored)
        Refuse(std::string("Guest reported a failed ") + (folder ? "folder" : "file") + " beyond those announced (" +
               util::str_from_int64(restored) + " of " + util::str_from_int64(toRestore) + " restored)");
}

// Rebuilds the time point from the stored tick count of the same clock, so nothing is lost in the
// conversion. The value is atomic and may be read while the monitor thread runs; compare it with
// steady_clock times only.
std::chrono::steady_clock::time_point CLinuxFlrTaskEventMonitor::LastEventTime() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(_lastEvent.load(std::memory_order_relaxed)));
}

// The fields are read in separate statements, here and in the other handlers, because C++ does not
// fix the order in which function arguments are evaluated, and the wire order must hold. The
// context judges the numbers and returns a text when it rejects them, an empty string otherwise.
void CLinuxFlrTaskEventMonitor::ProcessEventStat(CLinuxFlrStream& stream) {
    const long directories = stream.ReadInt64();
    const long files = stream.ReadInt64();
    const long bytes = stream.ReadInt64();
    const std::string refusal = _context->StatReportRestored(directories, files, bytes);
    if (!refusal.empty()) Refuse(refusal);
}

void CLinuxFlrTaskEventMonitor::ProcessEventBlockRetry(CLinuxFlrStream& stream) {
    const auto mapping = _context->PathMapping();
    // A path that cannot be mapped is not replaced by the guest's own here, as it is for failure
    // reports: this path decides which source file is read again, so the exception is left to end
    // the thread.
    const std::wstring sourcePath = mapping->ToSourcePath(stream.ReadWString());
    const std::wstring targetPath = stream.ReadWString();
    const unsigned long offset = stream.ReadUInt64();
    const int size = stream.ReadInt32();
    const int tryNumber = stream.ReadInt32();
    // Only a block that was sent and that the guest has not passed yet may come again;
    // the dispatch task, which reads it, also checks it against the requests' sources.
    const std::string refusal = _context->RetryBlockRequest(
        std::make_shared<CLinuxFlrDataBlockDescriptor>(sourcePath, targetPath, offset, size, tryNumber));
    if (!refusal.empty()) Refuse(refusal);
}

// Records the guest's text and returns, so the loop goes on with the events that follow.
void CLinuxFlrTaskEventMonitor::ProcessEventException(CLinuxFlrStream& stream) {
    _context->StatException(stream.ReadAString());
}

// Returns true once a handler has consumed the body, and false before anything of it is read. A
// new event must keep to this, with its feature test ahead of the first read.
bool CLinuxFlrTaskEventMonitor::ProcessExtensionEvent(int code, CLinuxFlrStream& stream) {
    const auto extension = _context->Extension();
    switch (code) {
        case EEvent::ExtensionAnswer:
            // Tested against the offer and not against a feature, because the features in use are
            // settled after this answer.
            if (!extension->Options().offerExtension) return false;
            ProcessEventExtensionAnswer(stream);
            return true;
        case EEvent::ItemRestored:
            if (!extension->Uses(EExtension::ItemReport)) return false;
            ProcessEventItemRestored(stream);
            return true;
        case EEvent::ItemAbandoned:
            if (!extension->Uses(EExtension::Abandon)) return false;
            ProcessEventItemAbandoned(stream);
            return true;
        case EEvent::ItemFailed:
            if (!extension->Uses(EExtension::ItemFailure)) return false;
            ProcessEventItemFailed(stream);
            return true;
        case EEvent::FileFailed:
            if (!extension->Uses(EExtension::FileFailure)) return false;
            ProcessEventFileFailed(stream);
            return true;
        case EEvent::ProbeAnswer:
            if (!extension->Uses(EExtension::Update)) return false;
            ProcessEventProbeAnswer(stream);
            return true;
        case EEvent::BlockDigests:
            if (!extension->Uses(EExtension::BlockDelta)) return false;
            ProcessEventBlockDigests(stream);
            return true;
        case EEvent::ItemUpToDate:
            if (!extension->Uses(EExtension::Update)) return false;
            ProcessEventItemUpToDate(stream);
            return true;
        default: return false;
    }
}

void CLinuxFlrTaskEventMonitor::ProcessEventExtensionAnswer(CLinuxFlrStream& stream) {
    const int version = stream.ReadInt32();
    const long features = stream.ReadInt64();
    const auto extension = _context->Extension();
    // A second answer is an error. The plain throw leaves _refused unset, so this thread ends
    // without passing on the operation trigger, as with the invalid kinds and outcomes below.
    if (!extension->RecordAnswer(version, features))
        throw exc::CRuntimeExc("Unexpected Linux FLR protocol event '" + util::str_from_int32(EEvent::ExtensionAnswer) +
                               "': the protocol extension was answered before");
    // An answer after the choice was made is tolerated: the connection carries on without the
    // extension.
    if (extension->Chosen())
        logging::cli_log.info("[LinuxFLR] The guest answered the protocol extension offer too late (version " +
                              util::str_from_int32(version) + "); it stays unused on this connection");
}

void CLinuxFlrTaskEventMonitor::ProcessEventItemRestored(CLinuxFlrStream& stream) {
    SLinuxFlrItemReport report;
    report.itemPath = stream.ReadWString();
    report.finalPath = stream.ReadWString();
    report.kind = stream.ReadInt32();
    report.outcome = stream.ReadInt32();
    const int lastKind =
        _context->Extension()->Uses(EExtension::SpecialFiles) ? EItemKind::Special : EItemKind::HardLink;
    // The range test rests on the numeric order of the item kinds; a kind added between the bounds
    // would be accepted here without further change.
    if (report.kind < EItemKind::Folder || report.kind > lastKind)
        throw exc::CRuntimeExc("Invalid item kind on the wire: " + util::str_from_int32(report.kind));
    if (report.outcome < EItemOutcome::New || report.outcome > EItemOutcome::Renamed)
        throw exc::CRuntimeExc("Invalid item outcome on the wire: " + util::str_from_int32(report.outcome));
    // One report per item sent, and a few over for the commands the guest may have got
    // before they were counted: a guest that reports what it never got cannot make the
    // host keep more reports than an honest one would.
    if (!_context->Extension()->AddReport(std::move(report), _context->ItemsKnownToGuest() + kReportsOverItems) &&
        !_tooManyReportsTold) {
        // The flag is shared with ProcessEventItemUpToDate, so the warning appears once for both
        // handlers together. Surplus reports are dropped and the restore goes on, whereas surplus
        // failures are refused, since those would alter the totals.
        _tooManyReportsTold = true;
        logging::cli_log.warn("[LinuxFLR] The guest reports more items than were sent; the further reports are "
                              "left out");
    }
}

void CLinuxFlrTaskEventMonitor::ProcessEventItemAbandoned(CLinuxFlrStream& stream) {
    const std::wstring path = stream.ReadWString();
    const std::string reason = ReadReasonText(stream);
    // The appliance abandoned the file and has listed it already; this is the guest's
    // word that its unfinished copy is gone.
    logging::cli_log.info("[LinuxFLR] The guest removed the unfinished file '" + util::str_w2utf8(path) +
                          "' (" + reason + ")");
    // The path is handed over as the guest named it, without mapping it back to the source.
    _context->FileWithdrawConfirmed(path);
}

void CLinuxFlrTaskEventMonitor::ProcessEventItemFailed(CLinuxFlrStream& stream) {
    SLinuxFlrItemReport report;
    const std::wstring path = stream.ReadWString();
    report.kind = stream.ReadInt32();
    report.reason = ReadReasonText(stream);
    report.outcome = EItemOutcome::Abandoned;
    if (report.kind < EItemKind::Folder || report.kind > EItemKind::FolderMetadata)
        throw exc::CRuntimeExc("Invalid item kind on the wire: " + util::str_from_int32(report.kind));
    // Must come before the totals are lowered. With 10 files to restore and 9 restored, a failure
    // passes and leaves 9 to restore; one more failure then meets 9 of 9 and is refused.
    CheckItemFailure(report.kind);
    try {
        report.itemPath = _context->PathMapping()->ToSourcePath(path);
    } catch (const std::exception&) {
        report.itemPath = path;  // named as the guest has it
    }
    logging::cli_log.warn("[LinuxFLR] The guest could not restore '" + util::str_w2utf8(path) + "': " + report.reason);
    // Never counted restored: off the totals, so that the rest completes the restore. A
    // folder's metadata was counted with the folder.
    if (report.kind == EItemKind::Folder)
        _context->StatIncrementTotal(-1, 0, 0);
    else if (report.kind != EItemKind::FolderMetadata)
        _context->StatIncrementTotal(0, -1, 0);
    // The listing shows failed metadata as a failed folder. Changing the kind any earlier would
    // make the branch above take the folder off the totals.
    if (report.kind == EItemKind::FolderMetadata) report.kind = EItemKind::Folder;
    _context->Extension()->AddAbandoned(std::move(report));
}

void CLinuxFlrTaskEventMonitor::ProcessEventFileFailed(CLinuxFlrStream& stream) {
    SLinuxFlrItemReport report;
    const std::wstring path = stream.ReadWString();
    const long size = stream.ReadInt64();
    const long counted = stream.ReadInt64();
    report.reason = ReadReasonText(stream);
    report.kind = EItemKind::File;
    report.outcome = EItemOutcome::Abandoned;
    // Keeps the bytes taken off the restored count within those taken off the total: for a file of
    // 100 bytes, 40 counted is valid and 101 is not.
    if (size < 0 || counted < 0 || counted > size)
        throw exc::CRuntimeExc("Invalid file failure on the wire: " + util::str_from_int64(counted) + " of " +
                               util::str_from_int64(size) + " bytes counted");
    try {
        report.itemPath = _context->PathMapping()->ToSourcePath(path);
    } catch (const std::exception&) {
        report.itemPath = path;  // named as the guest has it
    }
    logging::cli_log.warn("[LinuxFLR] The guest could not restore file '" + util::str_w2utf8(path) +
                          "': " + report.reason);
    // Off the totals, and what the guest counted of it off the restored bytes, so that
    // the counts are those of what is on the target.
    _context->FileFailedOnGuest(size, counted);
    _context->Extension()->AddAbandoned(std::move(report));
}

void CLinuxFlrTaskEventMonitor::ProcessEventProbeAnswer(CLinuxFlrStream& stream) {
    const std::wstring path = stream.ReadWString();
    const int answer = stream.ReadInt32();
    // The body's length depends on the answer: the extra number follows only SendChangedBlocks.
    // Reading it for another answer would swallow the start of the next event. An answer out of
    // range is refused right after, so the length of its body does not matter.
    const long digested = answer == EProbeAnswer::SendChangedBlocks ? stream.ReadInt64() : 0;
    if (answer < EProbeAnswer::Send || answer > EProbeAnswer::SendChangedBlocks)
        Refuse("Invalid probe answer on the wire: " + util::str_from_int32(answer));
    const std::string refusal = _context->Probes().Answer(path, answer, digested);
    if (!refusal.empty()) Refuse(refusal);
}

void CLinuxFlrTaskEventMonitor::ProcessEventBlockDigests(CLinuxFlrStream& stream) {
    const std::wstring path = stream.ReadWString();
    const long first = stream.ReadInt64();
    const int count = stream.ReadInt32();
    // Bounded before anything is allocated for them.
    if (count < 1 || count > MaxDigestsPerEvent)
        Refuse("Invalid block digest count on the wire: " + util::str_from_int32(count));
    std::vector<CLinuxFlrGuestDigests::digest_t> digests(static_cast<std::size_t>(count));
    // The digests are read in one go straight into the vector's contiguous storage, so the memory
    // layout of digest_t has to equal its layout on the wire.
    stream.Read(digests.data(), count * static_cast<int>(sizeof(CLinuxFlrGuestDigests::digest_t)));
    const std::string refusal = _context->Probes().Digests(path, first, digests);
    if (!refusal.empty()) Refuse(refusal);
}

// Keeps a counter apart from that of the failures, so each kind of report has the full limit to
// itself. The file totals alone are compared because the caller has already refused folders.
void CLinuxFlrTaskEventMonitor::CheckItemUpToDate() {
    const long known = _context->ItemsKnownToGuest() + kReportsOverItems;
    if (++_itemsUpToDate > known)
        Refuse("Guest reported more items up to date than were sent (" + util::str_from_int64(_itemsUpToDate) +
               " of " + util::str_from_int64(known) + ")");
    const auto state = _context->State();
    if (state->FilesToRestore() <= state->FilesRestored())
        Refuse("Guest reported an item up to date beyond those announced (" +
               util::str_from_int64(state->FilesRestored()) + " of " + util::str_from_int64(state->FilesToRestore()) +
               " restored)");
}

void CLinuxFlrTaskEventMonitor::ProcessEventItemUpToDate(CLinuxFlrStream& stream) {
    SLinuxFlrItemReport report;
    report.itemPath = stream.ReadWString();
    report.kind = stream.ReadInt32();
    const int lastKind =
        _context->Extension()->Uses(EExtension::SpecialFiles) ? EItemKind::Special : EItemKind::HardLink;
    // The range starts at Symlink because regular files take another way: the dispatch task counts
    // them up to date from their probe answers, and accepting them here too would count them
    // twice.
    if (report.kind < EItemKind::Symlink || report.kind > lastKind)
        Refuse("Invalid item kind on the wire: " + util::str_from_int32(report.kind));
    // Has to precede StatUpToDate, which takes the item off those still to restore; checked
    // afterwards, the last outstanding item would be refused.
    CheckItemUpToDate();
    // Left alone on the guest: neither counted restored nor to restore.
    _context->StatUpToDate(1, 0);
    // Nothing was written or renamed on the target, so the final path is the item's own.
    report.finalPath = report.itemPath;
    report.outcome = EItemOutcome::UpToDate;
    if (!_context->Extension()->AddReport(std::move(report), _context->ItemsKnownToGuest() + kReportsOverItems) &&
        !_tooManyReportsTold) {
        _tooManyReportsTold = true;
        logging::cli_log.warn("[LinuxFLR] The guest reports more items than were sent; the further reports are "
                              "left out");
    }
}

}  // namespace filerestore::linuxflr
