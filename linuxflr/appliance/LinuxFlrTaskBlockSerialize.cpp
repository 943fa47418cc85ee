/*
 * Writes the restore commands to the guest from one thread: Main pops a command, Send picks the
 * method for its code, and that method writes the fields through _out. While Main runs, _out leads
 * into a buffer, and Counted gathers statistics in _pending until FlushCounted has flushed the
 * bytes they stand for. Adjacent matched ranges are joined in _same and written by WriteSame
 * before any other command, before an idle wait and at termination. No lock guards _out, _pending
 * or _same here, so they belong to the writing thread.
 */
#include "linuxflr/appliance/LinuxFlrTaskBlockSerialize.h"

#include <string>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Bounds one idle wait for a command, after which Main looks at its trigger again.
const int kQueueWaitMs = 618;
// FlushInputQueue takes the queue as empty once nothing arrives within this wait.
const int kDrainWaitMs = 1;
// Small messages collect up to this many bytes before they go out together.
const std::size_t kWriteBufferBytes = 256 * 1024;
// While messages keep coming, what was written is flushed and counted at least this often.
const long kFlushMessages = 64;
// 4 << 20 is 4194304 bytes. The limit is compared with the bytes given to Counted, so holes and
// matched ranges weigh in with their full length although little is written for them.
const long kFlushBytes = 4L << 20;

// Item metadata and blocks are mandatory parts of their messages.
template <typename T>
const T& Require(const std::shared_ptr<T>& part, const char* what) {
    if (!part) throw exc::CRuntimeExc(std::string("Incorrect parameter <") + what + ": {null}>");
    return *part;
}

}  // namespace

// The context parameter has been moved from, so _out is taken from the member; this needs _context
// declared before _out in the class.
CLinuxFlrTaskBlockSerialize::CLinuxFlrTaskBlockSerialize(std::shared_ptr<synch::CTrigger> trigger,
                                                         std::shared_ptr<CLinuxFlrContext> context,
                                                         std::shared_ptr<queue_t> inputQueue)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _inputQueue(std::move(inputQueue)),
      _out(&_context->Stream()) {}

CLinuxFlrTaskBlockSerialize::~CLinuxFlrTaskBlockSerialize() = default;

void CLinuxFlrTaskBlockSerialize::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was started");
    // However the thread ends, nothing it has not written will be written any more.
    struct SEnded {
        CLinuxFlrContext& context;
        // Declared first and so destroyed last: the end is reported after _out and _buffer are
        // reset and after a failure has been handled.
        ~SEnded() { context.StatWriterEnded(); }
    } ended{*_context};
    // Messages collect in `buffered` while more are released; they go out whenever the
    // queue has none ready, and when the thread ends normally.
    io::buffered_writer_t buffer(_context->Stream().RawStream(), kWriteBufferBytes);
    CLinuxFlrStream buffered(buffer);
    struct SUnbuffered {
        CLinuxFlrTaskBlockSerialize& task;
        CLinuxFlrStream* context;
        // Runs on a normal return and on a failure alike: both pointers lead to locals of Main and
        // must not outlive them.
        ~SUnbuffered() {
            task._out = context;
            task._buffer = nullptr;
        }
    } unbuffered{*this, _out};
    // From here the Send methods write into the buffer, and Counted defers its statistics because
    // _buffer is set.
    _out = &buffered;
    _buffer = &buffer;
    try {
        for (;;) {
            if (Terminated()) {
                // A run held in _same was taken from the queue earlier, so it is written and
                // flushed with the rest; commands still queued are dropped.
                WriteSame();
                FlushCounted();
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was terminated");
                return;
            }
            std::shared_ptr<CLinuxFlrChainCommand> command;
            // A timeout and a null command both lead back to the trigger check.
            if (!PopFlushingWhenIdle(command) || !command) continue;
            Send(std::move(command));
        }
    } catch (const std::exception& e) {
        // Pending statistics are not flushed here, since their messages may not have gone out
        // whole.
        _context->ThreadFailed({.thread = "CLinuxFlrTaskBlockSerialize",
                                .what = e.what(),
                                .stopping = Terminated(),
                                .stop = Terminator().get(),
                                .afterStop = [this] { FlushInputQueue(); }});
    }
}

// Tries the queue without waiting first. While commands are ready, a flush happens only at the
// limits; once none is ready, everything held goes out before the wait, so the guest never waits
// for bytes that sit in an idle writer's buffer. Returns false when the wait ends without a
// command.
bool CLinuxFlrTaskBlockSerialize::PopFlushingWhenIdle(std::shared_ptr<CLinuxFlrChainCommand>& command) {
    if (_inputQueue->Pop(command, 0)) {
        // A run in _same enters _pending only when it is written, so a flush at the limits leaves
        // it free to grow.
        if (_pending.messages >= kFlushMessages || _pending.bytes >= kFlushBytes) FlushCounted();
        return true;
    }
    // Must come before the flush, as it puts one more message into the buffer.
    WriteSame();
    FlushCounted();
    return _inputQueue->Pop(command, kQueueWaitMs);
}

// Called after a message has been written to _out. With a buffer the numbers are summed and only
// the latest item name is kept: a folder and two files before one flush are reported as 1
// directory and 2 files under the second file's name.
void CLinuxFlrTaskBlockSerialize::Counted(const SCounted& counted) {
    const auto& [directories, files, bytes, itemName, command] = counted;
    if (!_buffer) {
        // Written at once: counted at once.
        if (itemName)
            _context->StatIncrementTransmitted(directories, files, bytes, *itemName);
        else if (directories != 0 || files != 0 || bytes != 0)
            _context->StatIncrementTransmitted(directories, files, bytes);
        if (command) _context->StatCommandWritten();
        return;
    }
    _pending.directories += directories;
    _pending.files += files;
    _pending.bytes += bytes;
    if (itemName) {
        _pending.itemName = *itemName;
        _pending.hasItemName = true;
    }
    if (command) ++_pending.commands;
    ++_pending.messages;
    // Nothing left in the buffer: everything counted has gone out already.
    if (_buffer->Buffered() == 0) FlushCounted();
}

void CLinuxFlrTaskBlockSerialize::FlushCounted() {
    if (!_buffer) return;
    // If this throws, _pending keeps its numbers and nothing is reported as written.
    _buffer->Flush();
    // Everything counted so far is now written whole.
    SPending done;
    // Empties _pending before the statistics calls, so that nothing is reported twice if one of
    // them throws.
    std::swap(done, _pending);
    if (done.hasItemName)
        _context->StatIncrementTransmitted(done.directories, done.files, done.bytes, done.itemName);
    else if (done.directories != 0 || done.files != 0 || done.bytes != 0)
        _context->StatIncrementTransmitted(done.directories, done.files, done.bytes);
    for (long i = 0; i < done.commands; ++i) _context->StatCommandWritten();
}

// Takes commands out unwritten until none arrives in time or a null one is met, releasing each
// before waiting for the next.
void CLinuxFlrTaskBlockSerialize::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

void CLinuxFlrTaskBlockSerialize::Send(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Any other command ends the run held in _same, which is written first to keep the stream in
    // the order of the queue.
    if (command->Command() != ECommand::DataSame) WriteSame();
    switch (command->Command()) {
        case ECommand::TaskSettings: SendTaskSettings(std::move(command)); break;
        case ECommand::RestoreFolder: SendRestoreFolder(std::move(command)); break;
        case ECommand::RestoreFolderAcl: SendRestoreFolderAcl(std::move(command)); break;
        case ECommand::RestoreFile: SendRestoreFile(std::move(command)); break;
        case ECommand::RestoreSymlink: SendRestoreSymlink(std::move(command)); break;
        // Data messages return instead of breaking, because they are not among the commands
        // reported through StatCommandWritten.
        case ECommand::DataBlock: SendDataBlock(std::move(command)); return;
        case ECommand::DataBlockRetry: SendDataBlockRetry(std::move(command)); return;
        case ECommand::ExtensionSelect: SendExtensionSelect(std::move(command)); break;
        case ECommand::RestoreHardLink: SendRestoreHardLink(std::move(command)); break;
        case ECommand::RestoreSymlinkMeta: SendRestoreSymlinkMeta(std::move(command)); break;
        case ECommand::RestoreSpecial: SendRestoreSpecial(std::move(command)); break;
        case ECommand::AbandonFile: SendAbandonFile(std::move(command)); break;  // counted pushed by the dispatch task
        case ECommand::DataHole: SendDataHole(std::move(command)); return;
        case ECommand::ProbeFile: SendProbeFile(std::move(command)); break;  // counted pushed by the dispatch task
        case ECommand::DataSame: SendDataSame(std::move(command)); return;
        default: return;  // Exit and unknown codes are never written by this thread
    }
    // One of the commands counted as pushed (by the worker, or by the dispatch task for
    // those it makes itself), now written whole.
    Counted({.command = true});
}

// No message length precedes the fields, here or in the methods below: the reader knows their
// order and types from the command code alone, so a change to them needs the same change on the
// guest's side.
void CLinuxFlrTaskBlockSerialize::SendTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    stream.WriteInt32(command->Command());
    stream.WriteInt64(command->Flags());
    stream.WriteWString(command->PointTimeStamp());
}

void CLinuxFlrTaskBlockSerialize::SendRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    // Kept in a local because Counted takes a pointer to the name, which must still be valid after
    // the writes.
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    Counted({.directories = 1, .itemName = &path});
}

// Counts as a command only; the directory itself is counted by SendRestoreFolder.
void CLinuxFlrTaskBlockSerialize::SendRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    // Holds the metadata for as long as itemMeta refers to it.
    const auto meta = command->Meta();
    // Checked before the first write, so that a missing part fails without leaving half a message
    // in the stream.
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    stream.WriteInt32(command->Command());
    stream.WriteWString(command->Path());
    itemMeta.Write(stream);
}

void CLinuxFlrTaskBlockSerialize::SendRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const auto meta = command->Meta();
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteInt64(command->Size());
    itemMeta.Write(stream);
    Counted({.files = 1, .itemName = &path});
}

void CLinuxFlrTaskBlockSerialize::SendRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteWString(command->LinkTo());
    // Links and special items count as files, since the statistics tell only directories, files
    // and bytes apart.
    Counted({.files = 1, .itemName = &path});
}

void CLinuxFlrTaskBlockSerialize::SendDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const auto block = command->Block();
    const CLinuxFlrDataBlock& data = Require(block, "block");
    stream.WriteInt32(command->Command());
    data.Write(stream);
    Counted({.bytes = data.Size()});
    // A large block went out by itself: its last few bytes follow at once, and it counts.
    if (data.Size() >= io::buffered_writer_t::kDirectBytes) FlushCounted();
}

void CLinuxFlrTaskBlockSerialize::SendDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const auto block = command->Block();
    const CLinuxFlrDataBlock& data = Require(block, "block");
    stream.WriteInt32(command->Command());
    stream.WriteInt32(command->TryNumber());
    stream.WriteWString(command->SourcePath());
    stream.WriteWString(command->TargetPath());
    data.Write(stream);
    // Resent bytes go to their own statistic and are not added to the transmitted ones.
    _context->StatIncrementRetried(data.Size());
}

void CLinuxFlrTaskBlockSerialize::SendExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    stream.WriteInt32(command->Command());
    // The version is this side's own constant; only the features come from the command.
    stream.WriteInt32(EExtension::Version);
    stream.WriteInt64(command->Features());
}

void CLinuxFlrTaskBlockSerialize::SendRestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    // Both paths have the same type on the wire, so the reader could not notice if they were
    // swapped.
    stream.WriteWString(path);
    stream.WriteWString(command->FirstPath());
    Counted({.files = 1, .itemName = &path});
}

// Starts like SendRestoreSymlink and adds the metadata; the separate command code tells the reader
// that it follows.
void CLinuxFlrTaskBlockSerialize::SendRestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const auto meta = command->Meta();
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteWString(command->LinkTo());
    itemMeta.Write(stream);
    Counted({.files = 1, .itemName = &path});
}

// Laid out like SendRestoreFile, with the device in the place of the size.
void CLinuxFlrTaskBlockSerialize::SendRestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const auto meta = command->Meta();
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteInt64(command->Device());
    itemMeta.Write(stream);
    Counted({.files = 1, .itemName = &path});
}

void CLinuxFlrTaskBlockSerialize::SendDataHole(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    stream.WriteInt32(command->Command());
    stream.WriteInt64(command->HoleOffset());
    stream.WriteInt64(command->HoleLength());
    // A hole of 1048576 bytes goes out as a command code and two numbers but adds 1048576 here, so
    // the byte total advances as if its data had been sent.
    Counted({.bytes = command->HoleLength()});
}

void CLinuxFlrTaskBlockSerialize::SendProbeFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    const SLinuxFlrProbe& probe = command->Probe();
    stream.WriteInt32(command->Command());
    stream.WriteWString(command->Path());
    stream.WriteInt64(probe.size);
    stream.WriteInt64(probe.mtimeSeconds);
    stream.WriteInt64(probe.mtimeNanoseconds);
    stream.WriteInt32(probe.mode);
    stream.WriteInt32(probe.uid);
    stream.WriteInt32(probe.gid);
    stream.WriteInt32(probe.flags);
    // The flags written just before tell the reader whether a digest follows. Its length is not
    // written here, so both sides must agree on it.
    if ((probe.flags & EProbeFlag::ContentDigest) != 0)
        stream.Write(probe.digest.data(), static_cast<int>(probe.digest.size()));
}

void CLinuxFlrTaskBlockSerialize::SendDataSame(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const long offset = command->SameOffset();
    const long length = command->SameLength();
    // Extends the held run when the new range starts where it ends: {0, 4096} followed by {4096,
    // 4096} becomes {0, 8192}. A range at 16384 would then write that run and start a new one. An
    // empty run is never extended, just replaced.
    if (_same.length > 0 && _same.offset + _same.length == offset) {
        _same.length += length;
        return;
    }
    WriteSame();
    _same = {offset, length};
}

void CLinuxFlrTaskBlockSerialize::WriteSame() {
    if (_same.length <= 0) return;
    // Copied and cleared before the writes, so a failure among them cannot leave the run to be
    // written a second time.
    const SSame same = _same;
    _same = {};
    CLinuxFlrStream& stream = *_out;
    stream.WriteInt32(ECommand::DataSame);
    stream.WriteInt64(same.offset);
    stream.WriteInt64(same.length);
    // Matched bytes enter two statistics: this one and, through Counted, the byte total.
    _context->StatIncrementMatched(same.length);
    Counted({.bytes = same.length});
}

void CLinuxFlrTaskBlockSerialize::SendAbandonFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = *_out;
    stream.WriteInt32(command->Command());
    stream.WriteWString(command->Path());
    // The reason is converted to UTF-8 while the path goes out through WriteWString, so the reader
    // has to treat the two texts differently.
    WriteReasonText(stream, util::str_w2utf8(command->Reason()));
}

}  // namespace filerestore::linuxflr
