#include "linuxflr/appliance/LinuxFlrTaskDispatchCommand.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/appliance/LinuxFlrSourceFailure.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kQueueWaitMs = 618;
const int kDrainWaitMs = 1;
// The wait for the front file's answer goes in slices of this, to serve retries between.
const int kAnswerSliceMs = 20;
// While the front file waits for its answer, the next command is waited for this long
// before the wait turns to the answer: a walk that is only a little behind keeps the
// window filling instead of adding a round trip for every few files.
const int kAheadPopWaitMs = 1;

[[noreturn]] void RefuseRetry(const std::wstring& sourcePath, const std::string& reason) {
    throw exc::CRuntimeExc("Refused block retry request for '" + util::str_w2utf8(sourcePath) + "': " + reason);
}

}  // namespace

CLinuxFlrTaskDispatchCommand::CLinuxFlrTaskDispatchCommand(std::shared_ptr<synch::CTrigger> trigger,
                                                           std::shared_ptr<CLinuxFlrContext> context,
                                                           std::shared_ptr<queue_t> inputQueue,
                                                           std::shared_ptr<queue_t> outputQueue)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _inputQueue(std::move(inputQueue)),
      _outputQueue(std::move(outputQueue)) {}

CLinuxFlrTaskDispatchCommand::~CLinuxFlrTaskDispatchCommand() = default;

void CLinuxFlrTaskDispatchCommand::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was started");
    try {
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was terminated");
                return;
            }
            if (RetryBlock()) continue;
            if (_context->Extension()->Uses(EExtension::Update)) {
                StepAhead();
                continue;
            }
            std::shared_ptr<CLinuxFlrChainCommand> command;
            if (!_inputQueue->Pop(command, kQueueWaitMs) || !command) continue;
            Dispatch(std::move(command));
        }
    } catch (const std::exception& e) {
        _context->ThreadFailed({.thread = "CLinuxFlrTaskDispatchCommand",
                                .what = e.what(),
                                .stopping = Terminated(),
                                .stop = Terminator().get(),
                                .afterStop = [this] { FlushInputQueue(); }});
    }
}

void CLinuxFlrTaskDispatchCommand::Dispatch(std::shared_ptr<CLinuxFlrChainCommand> command) {
    switch (command->Command()) {
        case ECommand::TaskSettings: TaskSettings(std::move(command)); break;
        case ECommand::RestoreFolder: RestoreFolder(std::move(command)); break;
        case ECommand::RestoreFolderAcl: RestoreFolderAcl(std::move(command)); break;
        case ECommand::RestoreFile: RestoreFile(std::move(command)); break;
        case ECommand::RestoreSymlink: RestoreSymlink(std::move(command)); break;
        case ECommand::ExtensionSelect: ExtensionSelect(std::move(command)); break;
        case ECommand::RestoreHardLink: RestoreHardLink(std::move(command)); break;
        case ECommand::RestoreSymlinkMeta: RestoreSymlinkMeta(std::move(command)); break;
        case ECommand::RestoreSpecial: RestoreSpecial(std::move(command)); break;
        default: break;  // not an item command: dropped without an id
    }
}

void CLinuxFlrTaskDispatchCommand::StepAhead() {
    SendProbes();
    if (!_ahead.empty()) {
        SAhead& front = _ahead.front();
        std::optional<CLinuxFlrProbeWindow::SAnswer> answer;
        if (front.probed) answer = _context->Probes().Take(front.probe);
        if (!front.probed || answer) {
            auto command = std::move(front.command);
            _ahead.pop_front();
            if (_probeCursor > 0) --_probeCursor;
            if (answer)
                FileAnswered(std::move(command), *answer);
            else
                Dispatch(std::move(command));
            return;
        }
    }
    // The front waits for its answer (or nothing waits): more commands come in while
    // their probes may still go ahead.
    const bool room = _ahead.size() < kMaxAhead && _context->Probes().HasRoom(0);
    if (room) {
        std::shared_ptr<CLinuxFlrChainCommand> command;
        if (_inputQueue->Pop(command, _ahead.empty() ? kQueueWaitMs : kAheadPopWaitMs) && command) {
            _ahead.push_back({std::move(command)});
            return;
        }
    }
    // Retries are served between the slices of the wait.
    if (!_ahead.empty()) _context->Probes().WaitAnswer(_ahead.front().probe, kAnswerSliceMs);
}

void CLinuxFlrTaskDispatchCommand::SendProbes() {
    while (_probeCursor < _ahead.size()) {
        SAhead& ahead = _ahead[_probeCursor];
        const int code = ahead.command->Command();
        // The probes of a request go out after its settings (and the first ones after
        // the choice of features).
        if (code == ECommand::TaskSettings || code == ECommand::ExtensionSelect) return;
        if (code == ECommand::RestoreFile && !Probe(ahead)) return;
        ++_probeCursor;
    }
}

bool CLinuxFlrTaskDispatchCommand::Probe(SAhead& ahead) {
    const CLinuxFlrChainCommand& command = *ahead.command;
    const auto meta = command.Meta();
    if (!meta) return true;  // sent as without the feature
    const std::wstring targetPath = _context->PathMapping()->ToTargetPath(command.Path());
    CLinuxFlrProbeWindow& probes = _context->Probes();
    if (!probes.HasRoom(targetPath.size())) return false;
    const util::CFileInfo& info = meta->FileInfo();
    SLinuxFlrProbe probe;
    probe.size = command.Size();
    probe.mtimeSeconds = static_cast<long>(info.mtimeSec);
    probe.mtimeNanoseconds = static_cast<long>(info.mtimeNsec);
    probe.mode = static_cast<int>(info.mode);
    probe.uid = static_cast<int>(info.uid);
    probe.gid = static_cast<int>(info.gid);
    const auto& options = _context->Extension()->Options();
    if (_context->Extension()->Uses(EExtension::BlockDelta) && probe.size >= options.deltaMinBytes)
        probe.flags |= EProbeFlag::BlockDigests;
    if (options.checksum) {
        // A file whose contents cannot be compared is sent as without the feature.
        if (!WholeFileDigest(command.Path(), probe.size, probe.digest)) return true;
        probe.flags |= EProbeFlag::ContentDigest;
    }
    ahead.probe = probes.Probed(targetPath, probe.size, probe.flags);
    ahead.probed = true;
    // Written by the serialize task like the commands the worker pushed.
    _context->StatCommandPushed();
    Forward(CLinuxFlrChainCommand::CreateProbeFile(targetPath, probe));
    return true;
}

bool CLinuxFlrTaskDispatchCommand::WholeFileDigest(const std::wstring& sourcePath, long size,
                                                   std::array<unsigned char, 16>& digest) {
    try {
        filesys::host_file_object_t file(sourcePath, true);
        if (size < 0 || file.GetSize() != static_cast<unsigned long>(size)) return false;
        CLinuxFlrMd5::CRunning md5;
        std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<long>(size, kDataBlockSize)));
        for (long done = 0; done < size;) {
            if (Terminated()) return false;
            const long n = std::min<long>(size - done, kDataBlockSize);
            file.Read(buffer.data(), static_cast<unsigned long>(n));
            md5.Update(buffer.data(), static_cast<std::size_t>(n));
            done += n;
        }
        digest = md5.Final();
        return true;
    } catch (const std::exception& e) {
        logging::cli_log.info("[LinuxFLR] The contents of '" + util::str_w2utf8(sourcePath) +
                              "' could not be digested; the file is sent: " + e.what());
        return false;
    }
}

void CLinuxFlrTaskDispatchCommand::FileAnswered(std::shared_ptr<CLinuxFlrChainCommand> command,
                                                const CLinuxFlrProbeWindow::SAnswer& answer) {
    if (answer.answer == EProbeAnswer::UpToDate) {
        FileUpToDate(*command);
        return;
    }
    RestoreFile(std::move(command), answer.digests);
}

void CLinuxFlrTaskDispatchCommand::FileUpToDate(const CLinuxFlrChainCommand& command) {
    _context->StatUpToDate(1, std::max(0L, command.Size()));
    // The worker counted its command as pushed; it is settled without being written.
    _context->StatCommandWritten();
    // Its report is made only for a host that keeps reports: most runs of many files
    // up to date keep none.
    if (!_context->Extension()->Options().collectItemReports) return;
    SLinuxFlrItemReport report;
    report.itemPath = _context->PathMapping()->ToTargetPath(command.Path());
    report.finalPath = report.itemPath;
    report.kind = EItemKind::File;
    report.outcome = EItemOutcome::UpToDate;
    _context->Extension()->AddOwnReport(std::move(report));
}

void CLinuxFlrTaskDispatchCommand::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

void CLinuxFlrTaskDispatchCommand::SetDirectOutput(std::shared_ptr<ordered_queue_t> orderedQueue, bool compress,
                                                   bool checkSum) {
    _directQueue = std::move(orderedQueue);
    _compress = compress;
    _checkSum = checkSum;
}

bool CLinuxFlrTaskDispatchCommand::Forward(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    const unsigned long id = _nextId;
    command->SetId(id);
    ++_nextId;
    const auto block = command->Block();
    // A block of any size that is neither compressed nor checksummed needs no work.
    // One compared with the guest's copy first is digested by the processing threads.
    const bool light =
        !command->Reference() && (!block || block->Size() < kSmallBlockBytes || (!_compress && !_checkSum));
    if (_directQueue && light && _directQueue->NextId() == id) {
        // Everything before it has been released: no other thread can release anything
        // before it, so the hand-off to a processing thread would only cost time.
        if (block) {
            block->ProcessOnWrite(_compress, _checkSum);
            block->KeepOnlyWireForm();
        }
        return _directQueue->Push(id, command, *Terminator());
    }
    return _outputQueue->Push(command, *Terminator());
}

bool CLinuxFlrTaskDispatchCommand::ForwardMapped(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    command->SetPath(_context->PathMapping()->ToTargetPath(command->Path()));
    return Forward(command);
}

void CLinuxFlrTaskDispatchCommand::TaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Hard links are followed within one request only, unless across requests too.
    if (!_context->Extension()->Uses(EExtension::CrossRequestLinks)) _abandonedPaths.clear();
    Forward(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _context->StatIncrementForwarded(1, 0);
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _context->StatIncrementForwarded(0, 1);
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command,
                                               std::shared_ptr<CLinuxFlrGuestDigests> digests) {
    const bool keepGoing = _context->Extension()->Options().keepGoing;
    const bool abandon = _context->Extension()->Uses(EExtension::Abandon);
    const std::wstring sourcePath = command->Path();
    // A copy found stale at its opening is looked at once more before it counts as a
    // change of its own: one change can be seen in two halves (a truncate's size moves
    // before its times), and nothing of that copy went out.
    bool lookedAgain = false;
    for (int attempt = 1;; ++attempt) {
        const SFileSend sent = SendFile(command, digests);
        if (sent.outcome == SFileSend::Stale) {
            // Nothing of it went out: the guest needs no word of it.
            if (attempt > 1 && lookedAgain) {
                AbandonUnsent(sourcePath, command->Size(), "changed while it was read");
                return;
            }
            if (attempt > 1) lookedAgain = true;
            logging::cli_log.info("[LinuxFLR] File '" + util::str_w2utf8(sourcePath) +
                                  "' changed since the walk; sending it as it is now");
            command = ReplacedUnsent(command);
            if (!command) return;
            continue;
        }
        if (sent.outcome != SFileSend::Changed) return;
        const std::string reason = "changed while it was read";
        if (attempt == 1 && abandon) {
            // The guest drops what it has of it, and the file goes out once more, as it is now.
            logging::cli_log.info("[LinuxFLR] File '" + util::str_w2utf8(sourcePath) + "' " + reason +
                                  "; sending it again");
            // The command that sends it again counts as pushed before the withdrawal
            // goes out, so that the operation is never idle between the two.
            _context->StatCommandPushed();
            Withdraw(sourcePath, sent, command->Size(), reason + "; sent again");
            // The guest's copy went with the withdrawn file.
            digests.reset();
            command = ReannouncedFile(sourcePath);
            if (!command) return;
            continue;
        }
        if (!keepGoing || !abandon)
            throw exc::CRuntimeExc("Failed to read file '" + util::str_w2utf8(sourcePath) + "': it " + reason);
        AbandonSent(sourcePath, sent.targetPath, command->Size() - sent.forwarded, sent.forwarded, reason);
        return;
    }
}

std::unique_ptr<filesys::host_file_object_t> CLinuxFlrTaskDispatchCommand::OpenBeforeSending(
    const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    const std::wstring sourcePath = command->Path();
    const long announced = command->Size();
    std::unique_ptr<filesys::host_file_object_t> file;
    try {
        file = std::make_unique<filesys::host_file_object_t>(sourcePath, true);
    } catch (const std::exception& e) {
        AbandonUnsent(sourcePath, announced, SourceFailureReason(e));
        return nullptr;
    }
    return file;
}

bool CLinuxFlrTaskDispatchCommand::ChangedSinceWalk(const filesys::host_file_object_t& file,
                                                    const CLinuxFlrChainCommand& command) {
    const filesys::file_stamp_t open = file.StampAtOpen();
    if (command.Size() < 0 || open.size != static_cast<unsigned long>(command.Size())) return true;
    const auto meta = command.Meta();
    return meta && (open.mtimeSec != meta->FileInfo().mtimeSec || open.mtimeNsec != meta->FileInfo().mtimeNsec);
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrTaskDispatchCommand::ReplacedUnsent(
    const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    // The new command counts as pushed before the old one leaves the totals and is
    // settled as written, so that the operation is never idle in between.
    _context->StatCommandPushed();
    auto replaced = ReannouncedFile(command->Path());
    _context->StatIncrementTotal(0, -1, -std::max(0L, command->Size()));
    _context->StatCommandWritten();
    return replaced;
}

CLinuxFlrTaskDispatchCommand::SFileSend CLinuxFlrTaskDispatchCommand::SendFile(
    const std::shared_ptr<CLinuxFlrChainCommand>& command, const std::shared_ptr<CLinuxFlrGuestDigests>& digests) {
    const bool keepGoing = _context->Extension()->Options().keepGoing;
    const std::wstring sourcePath = command->Path();
    const long announced = command->Size();
    SFileSend sent;
    std::unique_ptr<filesys::host_file_object_t> file;
    if (keepGoing) {
        // Opened before its command goes out, so that a file that vanished or cannot be
        // opened is left out.
        file = OpenBeforeSending(command);
        if (!file) {
            sent.outcome = SFileSend::LeftOut;
            return sent;
        }
        // The guest takes exactly the announced bytes with the walk's metadata; a file
        // that changed since the walk fits neither.
        if (ChangedSinceWalk(*file, *command)) {
            sent.outcome = SFileSend::Stale;
            return sent;
        }
    }
    _context->StatIncrementForwarded(0, 1);
    sent.outcome = SFileSend::Stopped;
    if (!ForwardMapped(command)) return sent;
    sent.targetPath = command->Path();
    if (!file) file = std::make_unique<filesys::host_file_object_t>(sourcePath, true);
    const unsigned long size = file->GetSize();
    if (announced < 0 || size != static_cast<unsigned long>(announced)) {
        // The guest takes exactly the announced bytes: it is sent again as it is now.
        sent.outcome = SFileSend::Changed;
        return sent;
    }

    // The piece that completes the file waits until the file is known not to have
    // changed while it was read, so that the guest never completes a copy the source
    // never held.
    SPiece piece;
    unsigned long offset = 0;
    unsigned long dataLeft = 0;  // bytes of data before the next hole
    // A block asked for again is read against what the file was when it was opened here.
    const filesys::file_stamp_t stampAtOpen = file->StampAtOpen();
    while (offset < size) {
        if (Terminated()) return sent;
        try {
            piece = ReadPiece(*file, offset, size, dataLeft, !digests);
            if (digests) Refer(piece, digests);
        } catch (const std::exception& e) {
            // A file that shrank under the read ends early: it changed, like one whose
            // stamp moved, and goes out again as it is now.
            bool changed = false;
            try {
                changed = ChangedSinceOpen(*file, size);
            } catch (const std::exception&) {
                // Its status cannot be read either: the read's own failure stands.
            }
            if (changed) {
                sent.outcome = SFileSend::Changed;
                sent.forwarded = static_cast<long>(offset);
                return sent;
            }
            if (!keepGoing || !_context->Extension()->Uses(EExtension::Abandon)) throw;
            AbandonSent(sourcePath, sent.targetPath, announced - static_cast<long>(offset), static_cast<long>(offset),
                        SourceFailureReason(e));
            sent.outcome = SFileSend::LeftOut;
            return sent;
        }
        if (offset + piece.length == size) break;
        if (!ForwardPiece(sourcePath, piece, stampAtOpen)) return sent;
        offset += piece.length;
    }
    if (piece.command) {
        _context->SourceMoment(ESourceMoment::FileReadToEnd, sourcePath);
        if (ChangedSinceOpen(*file, size)) {
            sent.outcome = SFileSend::Changed;
            sent.forwarded = static_cast<long>(offset);
            return sent;
        }
        if (!ForwardPiece(sourcePath, piece, stampAtOpen)) return sent;
    }
    sent.outcome = SFileSend::Sent;
    return sent;
}

bool CLinuxFlrTaskDispatchCommand::ChangedSinceOpen(const filesys::host_file_object_t& file, unsigned long size) {
    const filesys::file_stamp_t now = file.StampNow();
    return now != file.StampAtOpen() || now.size != size;
}

CLinuxFlrTaskDispatchCommand::SPiece CLinuxFlrTaskDispatchCommand::ReadPiece(filesys::host_file_object_t& file,
                                                                            unsigned long offset, unsigned long size,
                                                                            unsigned long& dataLeft, bool holes) {
    SPiece piece;
    piece.offset = offset;
    if (dataLeft == 0) {
        if (!holes || !_context->Extension()->Uses(EExtension::Holes)) {
            dataLeft = size - offset;
        } else {
            const auto extent = file.ExtentAt(offset, size);
            if (extent.hole) {
                file.Skip(extent.length);
                piece.hole = true;
                piece.length = extent.length;
                piece.command = CLinuxFlrChainCommand::CreateDataHole(static_cast<long>(offset),
                                                                      static_cast<long>(extent.length), _nextId);
                return piece;
            }
            dataLeft = extent.length;
        }
    }
    const int length = static_cast<int>(std::min<unsigned long>(dataLeft, kDataBlockSize));
    auto block = CLinuxFlrDataBlock::CreateToFill(static_cast<long>(offset), length);
    file.Read(block->Data(), static_cast<unsigned long>(length));
    dataLeft -= static_cast<unsigned long>(length);
    piece.length = static_cast<unsigned long>(length);
    piece.command = CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId);
    return piece;
}

void CLinuxFlrTaskDispatchCommand::Refer(SPiece& piece, const std::shared_ptr<CLinuxFlrGuestDigests>& digests) {
    if (piece.hole || !piece.command) return;
    // Digest i covers the bytes from i MiB up to the next MiB or the end of what the guest
    // digested: only a block of exactly those bytes can be equal.
    const unsigned long block = static_cast<unsigned long>(kDataBlockSize);
    const unsigned long digested = static_cast<unsigned long>(digests->Digested());
    const unsigned long end = piece.offset + piece.length;
    if (piece.offset % block != 0 || end > digested || (piece.length != block && end != digested)) return;
    piece.command->SetReference(digests, static_cast<long>(piece.offset / block));
}

bool CLinuxFlrTaskDispatchCommand::ForwardPiece(const std::wstring& sourcePath, const SPiece& piece,
                                                const filesys::file_stamp_t& stamp) {
    if (piece.hole)
        _context->HoleForwarded(piece.length);
    else
        _context->BlockForwarded(sourcePath, piece.offset, static_cast<int>(piece.length),
                                 CLinuxFlrContext::EBlockSend::First, &stamp);
    return Forward(piece.command);
}

void CLinuxFlrTaskDispatchCommand::Withdraw(const std::wstring& sourcePath, const SFileSend& sent, long announced,
                                            const std::string& reason) {
    // Its AbandonFile counts as pushed before the totals change, so that the operation is
    // never idle with everything restored while that command is still to be written.
    _context->StatCommandPushed();
    // Counted again when it goes out again; the blocks the guest wrote of it leave the
    // restored count once it confirms.
    _context->StatIncrementTotal(0, -1, -std::max(0L, announced - sent.forwarded));
    _context->FileWithdrawn(sourcePath, sent.targetPath, sent.forwarded);
    Forward(CLinuxFlrChainCommand::CreateAbandonFile(sent.targetPath, util::str_utf82w(reason)));
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrTaskDispatchCommand::ReannouncedFile(const std::wstring& sourcePath) {
    // Its size and metadata as they are now.
    const std::string path = util::str_w2utf8(sourcePath);
    try {
        auto meta = CLinuxFlrItemMeta::Collect(path);
        util::file_short_stat_t stat;
        stat.size = 0;
        if (!util::fs_short_stat(sourcePath, stat) || !stat.isFile)
            throw exc::CRuntimeExc("Failed to read file '" + path + "': it is no regular file any more");
        const long size = static_cast<long>(stat.size);
        _context->StatIncrementTotal(0, 1, size);
        return CLinuxFlrChainCommand::CreateRestoreFile(sourcePath, size, std::move(meta));
    } catch (const std::exception& e) {
        // A file that is gone now fails like any file that cannot be opened.
        if (!_context->Extension()->Options().keepGoing) throw;
        _context->StatCommandWritten();
        ListAbandoned(sourcePath, SourceFailureReason(e));
        return nullptr;
    }
}

void CLinuxFlrTaskDispatchCommand::ListAbandoned(const std::wstring& sourcePath, const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] Abandoning file '" + util::str_w2utf8(sourcePath) + "': " + reason);
    _abandonedPaths.insert(sourcePath);
    SLinuxFlrItemReport report;
    report.itemPath = sourcePath;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
}

void CLinuxFlrTaskDispatchCommand::AbandonUnsent(const std::wstring& sourcePath, long bytes,
                                                 const std::string& reason) {
    _context->StatIncrementTotal(0, -1, -std::max(0L, bytes));
    // The worker counted the command as pushed; it will never be written.
    _context->StatCommandWritten();
    ListAbandoned(sourcePath, reason);
}

void CLinuxFlrTaskDispatchCommand::AbandonSent(const std::wstring& sourcePath, const std::wstring& targetPath,
                                               long bytesLeft, long bytesSent, const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] Abandoning file '" + util::str_w2utf8(sourcePath) + "': " + reason);
    _abandonedPaths.insert(sourcePath);
    _context->StatCommandPushed();  // its AbandonFile, before the totals change (Withdraw)
    _context->StatIncrementTotal(0, -1, -std::max(0L, bytesLeft));
    _context->FileWithdrawn(sourcePath, targetPath, bytesSent);
    SLinuxFlrItemReport report;
    report.itemPath = sourcePath;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
    Forward(CLinuxFlrChainCommand::CreateAbandonFile(targetPath, util::str_utf82w(reason)));
}

void CLinuxFlrTaskDispatchCommand::ExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command) {
    Forward(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const std::wstring firstPath = command->FirstPath();
    if (_abandonedPaths.count(firstPath) != 0) {
        // Its data was never restored; the bytes were taken off the totals with the link.
        AbandonUnsent(command->Path(), 0, "its first path '" + util::str_w2utf8(firstPath) + "' was abandoned");
        return;
    }
    const auto mapping = _context->PathMapping();
    Forward(CLinuxFlrChainCommand::CreateRestoreHardLink(mapping->ToTargetPath(command->Path()),
                                                         mapping->ToTargetPath(firstPath)));
}

void CLinuxFlrTaskDispatchCommand::RestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _context->StatIncrementForwarded(0, 1);
    ForwardMapped(command);
}

bool CLinuxFlrTaskDispatchCommand::RetryBlock() {
    std::optional<filesys::file_stamp_t> stamp;
    auto descriptor = _context->RetryBlockPop(stamp);
    if (!descriptor) return false;

    const std::wstring sourcePath = descriptor->SourcePath();
    // The guest has removed what it had of an abandoned file.
    if (_abandonedPaths.count(sourcePath) != 0) return true;
    const int size = descriptor->Size();
    // The request comes from the peer: never allocate more than one block, and read only
    // regular files inside the sources of the restore requests. The path is checked in
    // its resolved form, so neither ".." nor a link on the way leads out of them, and
    // the resolved path is what gets opened.
    if (size < 0 || size > kDataBlockSize) RefuseRetry(sourcePath, "invalid block size " + util::str_from_int32(size));
    std::string canonical;
    int error = 0;
    if (!util::fs_canonical_path(sourcePath, canonical, error))
        RefuseRetry(sourcePath, "cannot be resolved: " + util::str_from_errno(error));
    if (!_context->IsInsideSourceRoots(canonical)) RefuseRetry(sourcePath, "not inside the restored sources");
    util::file_short_stat_t stat;
    if (!util::fs_short_stat(sourcePath, stat) || !stat.isFile) RefuseRetry(sourcePath, "not a regular file");

    _context->SourceMoment(ESourceMoment::BlockReadAgain, sourcePath);
    filesys::host_file_object_t file(util::str_utf82w(canonical), true, false, true);
    auto block = CLinuxFlrDataBlock::CreateToFill(static_cast<long>(descriptor->Offset()), size);
    file.ReadAt(descriptor->Offset(), block->Data(), static_cast<unsigned long>(size));
    // The other blocks of the file went out as it was when it was first opened: a block
    // of any other version would make a copy the source never held.
    if (stamp && file.StampNow() != *stamp) {
        RetryOfChangedFile(sourcePath, stamp->size);
        return true;
    }
    _context->BlockForwarded(sourcePath, descriptor->Offset(), size, CLinuxFlrContext::EBlockSend::Retry);
    Forward(CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), _nextId,
                                                        _context->PathMapping()->ToTargetPath(sourcePath),
                                                        descriptor->TargetPath(), descriptor->TryNumber()));
    return true;
}

void CLinuxFlrTaskDispatchCommand::RetryOfChangedFile(const std::wstring& sourcePath, unsigned long size) {
    const std::string reason = "changed while it was read";
    if (!_context->Extension()->Options().keepGoing || !_context->Extension()->Uses(EExtension::Abandon))
        throw exc::CRuntimeExc("Failed to read file '" + util::str_w2utf8(sourcePath) + "': it " + reason);
    // All of it went out; what the guest still misses of it is taken off once it confirms.
    AbandonSent(sourcePath, _context->PathMapping()->ToTargetPath(sourcePath), 0, static_cast<long>(size), reason);
}

}  // namespace filerestore::linuxflr
