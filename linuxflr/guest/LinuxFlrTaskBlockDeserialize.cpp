/*
 * Turns the byte stream of one connection into numbered command objects. Main reads a command
 * code, the matching Receive method reads the body in wire order, and Queue hands the result to
 * the next stage. A command's number is the value of _nextId before Queue raises it, so the
 * numbers follow the order of arrival and later stages can restore that order. Extension codes go
 * through ReceiveExtension, whose state moves from answered to selected and not back. An exception
 * from a reader leaves the loop through Fail; an Exit command ends it through the trigger, after
 * the written data has been synced.
 */
#include "linuxflr/guest/LinuxFlrTaskBlockDeserialize.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Longest wait for the peer to read the last events before the connection stops.
const int kStopDelayMs = 500;
// How often ReceiveExit looks at the trigger while the pipeline catches up.
const int kExitPollMs = 100;
// Interval of the keep-alives that ReceiveExit sends while it waits.
const auto kKeepAliveInterval = std::chrono::seconds(1);

// File sizes and try numbers are never negative; a peer that sends one is refused here,
// before anything is created from it.
long NonNegative(const char* field, long value) {
    // Zero passes, since an empty file is a valid item.
    if (value < 0) throw exc::CRuntimeExc(std::string("Invalid ") + field + " on the wire: " + util::str_from_int64(value));
    return value;
}

}  // namespace

// The stream is kept by reference, so it has to outlive this thread. An empty syncWritten is
// accepted here and replaced by a function that does nothing in ReceiveExit.
CLinuxFlrTaskBlockDeserialize::CLinuxFlrTaskBlockDeserialize(
    std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
    CLinuxFlrStream& stream, std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> outputQueue,
    std::function<void()> syncWritten)
    : synch::IThread(std::move(trigger)),
      _stream(stream),
      _outputQueue(std::move(outputQueue)),
      _eventProducer(std::move(eventProducer)),
      _syncWritten(std::move(syncWritten)) {}

CLinuxFlrTaskBlockDeserialize::~CLinuxFlrTaskBlockDeserialize() = default;

// A plain assignment without a lock, which is why it has to come before the thread runs. Left
// unset, ReceiveExit skips the marker and the wait for it.
void CLinuxFlrTaskBlockDeserialize::SetExitReached(std::shared_ptr<synch::CTrigger> exitReached) {
    _exitReached = std::move(exitReached);
}

// A command has no length field, so each reader must consume exactly the fields of its body. One
// field too few or too many, and the next ReadInt32 takes body bytes for a code.
void CLinuxFlrTaskBlockDeserialize::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was started");
        for (;;) {
            // Looked at between commands. ReceiveExit activates the trigger itself, so after Exit
            // the loop returns here instead of reading on.
            if (Terminated()) {
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was terminated");
                return;
            }
            const int code = _stream.ReadInt32();
            switch (code) {
                case ECommand::RestoreFolder: ReceiveRestoreFolder(); break;
                case ECommand::RestoreFolderAcl: ReceiveRestoreFolderAcl(); break;
                case ECommand::RestoreFile: ReceiveRestoreFile(); break;
                case ECommand::RestoreSymlink: ReceiveRestoreSymlink(); break;
                case ECommand::DataBlock: ReceiveDataBlock(); break;
                case ECommand::DataBlockRetry: ReceiveDataBlockRetry(); break;
                case ECommand::TaskSettings: ReceiveTaskSettings(); break;
                case ECommand::Exit: ReceiveExit(); break;
                default:
                    // An extension code that comes too early, or whose feature was not chosen,
                    // ends in the same refusal as an unknown number: without a length there is no
                    // way to skip its body and go on.
                    if (ReceiveExtension(code)) break;
                    throw exc::CRuntimeExc("Unexpected Linux FLR protocol command '" + util::str_from_int32(code) +
                                           "'");
            }
        }
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

// ThreadFailed gets the state of the trigger and the trigger itself, so that a failure caused by a
// stop can be told from one that has to cause the stop.
void CLinuxFlrTaskBlockDeserialize::Fail(const std::string& what) {
    // A thread that was already stopping failed because of the stop.
    _eventProducer->ThreadFailed("CLinuxFlrTaskBlockDeserialize", what, Terminated(), *Terminator());
}

void CLinuxFlrTaskBlockDeserialize::SetDirectOutput(
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> orderedQueue) {
    _directQueue = std::move(orderedQueue);
}

// The caller gives the command the current _nextId before the call; this method raises the counter
// and reads the id back. With _nextId at 7 the caller builds command 7, the counter goes to 8, and
// 7 is compared with the next id due for release. An id used twice or left out would break the
// order of the serialized queue.
void CLinuxFlrTaskBlockDeserialize::Queue(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ++_nextId;
    // Taken out before the moves below, after which the command pointer must not be used.
    const auto block = command->Block();
    const unsigned long id = command->Id();
    // A plain block without a checksum needs no work, whatever its size.
    const bool light =
        !block || block->Size() < kSmallBlockBytes || (!block->Compressed() && !block->CheckSum());
    // With the limit of 65536 bytes, a compressed block of 65535 bytes can go the short way and
    // one of 65536 cannot, while a plain block of 1 MiB can. The id test keeps the order: as long
    // as command 5 is with a worker thread, command 6 goes through the bounded queue.
    if (_directQueue && light && _directQueue->NextId() == id) {
        // Everything before it has been released: the hand-off to an unpack-and-check
        // thread would only cost time.
        if (block) block->ProcessOnRead();
        // Comes after ProcessOnRead, because the completion thread may take the command as soon as
        // it is in the ordered queue.
        _directQueue->Push(id, std::move(command), *Terminator());
        return;
    }
    // A false result means the connection is stopping: the command is dropped, and the
    // loop ends at its next trigger test.
    _outputQueue->Push(std::move(command), *Terminator());
}

// Catches exc::CRuntimeExc alone; a failure of an unrelated type passes on without the path. The
// path is at hand because it precedes the metadata on the wire.
std::shared_ptr<CLinuxFlrItemMeta> CLinuxFlrTaskBlockDeserialize::ReadMeta(const std::wstring& path) {
    try {
        return CLinuxFlrItemMeta::Read(_stream);
    } catch (const exc::CRuntimeExc& e) {
        // A refused record names the item it came with.
        throw exc::CRuntimeExc("Failed to restore item '" + util::str_w2utf8(path) + "': " + e.what());
    }
}

// A later offer on the same connection gets no second answer. The flags go on whole in the
// command, the offer bit included.
void CLinuxFlrTaskBlockDeserialize::ReceiveTaskSettings() {
    const long flags = _stream.ReadInt64();
    const std::wstring timeStamp = _stream.ReadWString();
    if ((flags & EExtension::OfferFlag) != 0 && !_extensionAnswered) {
        // The first offer of the connection is answered at once, before anything waits.
        _extensionAnswered = true;
        _eventProducer->EventExtensionAnswer(EExtension::Version, EExtension::GuestFeatures);
    }
    auto command = CLinuxFlrChainCommand::CreateTaskSettings(flags, timeStamp);
    command->SetId(_nextId);
    Queue(std::move(command));
}

// The path is passed on as it came from the wire; the completion thread checks it before it is
// used.
void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFolder() {
    const std::wstring path = _stream.ReadWString();
    auto command = CLinuxFlrChainCommand::CreateRestoreFolder(path);
    command->SetId(_nextId);
    Queue(std::move(command));
}

// A command of its own, apart from RestoreFolder, so that the completion thread can apply the
// metadata once the files below the folder are written.
void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFolderAcl() {
    const std::wstring path = _stream.ReadWString();
    auto meta = ReadMeta(path);
    auto command = CLinuxFlrChainCommand::CreateRestoreFolderMeta(path, std::move(meta));
    command->SetId(_nextId);
    Queue(std::move(command));
}

// Path, size and metadata, in that order. A size of 0 is accepted and means that no data block
// follows.
void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFile() {
    const std::wstring path = _stream.ReadWString();
    const long size = NonNegative("file size", _stream.ReadInt64());
    auto meta = ReadMeta(path);
    auto command = CLinuxFlrChainCommand::CreateRestoreFile(path, size, std::move(meta));
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreSymlink() {
    const std::wstring path = _stream.ReadWString();
    const std::wstring linkTo = _stream.ReadWString();
    auto command = CLinuxFlrChainCommand::CreateRestoreSymlink(path, linkTo);
    command->SetId(_nextId);
    Queue(std::move(command));
}

// The body names no file: a block belongs to the file begun last before it in the stream, so it
// must not change places with a RestoreFile command.
void CLinuxFlrTaskBlockDeserialize::ReceiveDataBlock() {
    auto block = CLinuxFlrDataBlock::Read(_stream);
    Queue(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId));
}

// A retried block can arrive when other files have begun since, so it names its file by both
// paths. The try number goes along for the completion thread, which counts it up when it has to
// ask again.
void CLinuxFlrTaskBlockDeserialize::ReceiveDataBlockRetry() {
    const int tryNumber = static_cast<int>(NonNegative("try number", _stream.ReadInt32()));
    const std::wstring sourcePath = _stream.ReadWString();
    const std::wstring targetPath = _stream.ReadWString();
    auto block = CLinuxFlrDataBlock::Read(_stream);
    Queue(CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), _nextId, sourcePath, targetPath, tryNumber));
}

bool CLinuxFlrTaskBlockDeserialize::ReceiveExtension(int code) {
    auto chosen = [this](long feature) { return _extensionSelected && (_extensionFeatures & feature) != 0; };
    switch (code) {
        case ECommand::ExtensionSelect:
            // Accepted once, and only after an offer was answered. A select without an offer and a
            // second select are both refused, so the feature set stays fixed for the rest of the
            // connection.
            if (!_extensionAnswered || _extensionSelected) return false;
            ReceiveExtensionSelect();
            return true;
        case ECommand::RestoreHardLink:
            if (!chosen(EExtension::HardLink)) return false;
            ReceiveRestoreHardLink();
            return true;
        case ECommand::RestoreSymlinkMeta:
            if (!chosen(EExtension::SymlinkMeta)) return false;
            ReceiveRestoreSymlinkMeta();
            return true;
        case ECommand::AbandonFile:
            if (!chosen(EExtension::Abandon)) return false;
            ReceiveAbandonFile();
            return true;
        case ECommand::DataHole:
            if (!chosen(EExtension::Holes)) return false;
            ReceiveDataHole();
            return true;
        case ECommand::RestoreSpecial:
            if (!chosen(EExtension::SpecialFiles)) return false;
            ReceiveRestoreSpecial();
            return true;
        case ECommand::ProbeFile:
            if (!chosen(EExtension::Update)) return false;
            ReceiveProbeFile();
            return true;
        case ECommand::DataSame:
            if (!chosen(EExtension::BlockDelta)) return false;
            ReceiveDataSame();
            return true;
        default: return false;
    }
}

void CLinuxFlrTaskBlockDeserialize::ReceiveExtensionSelect() {
    const int version = _stream.ReadInt32();
    const long features = _stream.ReadInt64();
    if (version != EExtension::Version)
        throw exc::CRuntimeExc("Unsupported Linux FLR protocol extension version '" + util::str_from_int32(version) +
                               "'");
    // Each chosen bit must be one the guest has. If GuestFeatures were binary 0111, a choice of
    // 0101 would leave 0 and pass, while 1001 would leave 1000 and be refused.
    if ((features & ~EExtension::GuestFeatures) != 0)
        throw exc::CRuntimeExc("Unsupported Linux FLR protocol extension features '" + util::str_from_int64(features) +
                               "'");
    // Set before the command is queued, because the very next code may already use a chosen
    // feature. The completion thread takes the features over when this command reaches it, at the
    // same place in the stream.
    _extensionSelected = true;
    _extensionFeatures = features;
    logging::cli_log.info("[LinuxFLR] Protocol extension in use (version " + util::str_from_int32(version) +
                          ", features: " + CLinuxFlrExtensionState::FeatureNames(features) + ")");
    auto command = CLinuxFlrChainCommand::CreateExtensionSelect(features);
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreHardLink() {
    const std::wstring path = _stream.ReadWString();
    const std::wstring firstPath = _stream.ReadWString();
    auto command = CLinuxFlrChainCommand::CreateRestoreHardLink(path, firstPath);
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreSymlinkMeta() {
    const std::wstring path = _stream.ReadWString();
    const std::wstring linkTo = _stream.ReadWString();
    auto meta = CLinuxFlrItemMeta::Read(_stream);
    auto command = CLinuxFlrChainCommand::CreateRestoreSymlinkMeta(path, linkTo, std::move(meta));
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveAbandonFile() {
    const std::wstring path = _stream.ReadWString();
    // The reason arrives as UTF-8 and is widened for the command; the completion thread narrows it
    // again for the log and the event.
    const std::string reason = ReadReasonText(_stream);
    auto command = CLinuxFlrChainCommand::CreateAbandonFile(path, util::str_utf82w(reason));
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreSpecial() {
    const std::wstring path = _stream.ReadWString();
    const long device = _stream.ReadInt64();
    auto meta = CLinuxFlrItemMeta::Read(_stream);
    // Regular files, folders and symlinks have commands of their own and are refused here. Mode
    // 010644 gives type 010000, a FIFO, and passes; 0100644 gives 0100000, a regular file, and
    // throws.
    const std::uint32_t type = meta->FileInfo().mode & S_IFMT;
    if (type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK)
        throw exc::CRuntimeExc("Invalid special file type on the wire: " + util::str_from_int64(type));
    auto command = CLinuxFlrChainCommand::CreateRestoreSpecial(path, device, std::move(meta));
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveDataHole() {
    const long offset = NonNegative("hole offset", _stream.ReadInt64());
    const long length = _stream.ReadInt64();
    // The end of the range is tested by subtraction, since offset + length could itself overflow.
    // With an offset of the largest long minus 10, a length of 10 passes and 11 is refused.
    if (length <= 0 || length > std::numeric_limits<long>::max() - offset)
        throw exc::CRuntimeExc("Invalid hole length on the wire: " + util::str_from_int64(length) + " at offset " +
                               util::str_from_int64(offset));
    Queue(CLinuxFlrChainCommand::CreateDataHole(offset, length, _nextId));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveProbeFile() {
    const std::wstring path = _stream.ReadWString();
    SLinuxFlrProbe probe;
    probe.size = NonNegative("probed size", _stream.ReadInt64());
    probe.mtimeSeconds = _stream.ReadInt64();
    probe.mtimeNanoseconds = _stream.ReadInt64();
    probe.mode = _stream.ReadInt32();
    probe.uid = _stream.ReadInt32();
    probe.gid = _stream.ReadInt32();
    probe.flags = _stream.ReadInt32();
    // An unknown flag could announce further fields, as ContentDigest does, and the reader would
    // then lose its place in the stream.
    if ((probe.flags & ~EProbeFlag::Known) != 0)
        throw exc::CRuntimeExc("Invalid probe flags on the wire: " + util::str_from_int32(probe.flags));
    if ((probe.flags & EProbeFlag::BlockDigests) != 0 && (_extensionFeatures & EExtension::BlockDelta) == 0)
        throw exc::CRuntimeExc("Invalid probe flags on the wire: block digests without block-delta");
    // The digest is on the wire only when its flag is set, and its length is that of the array.
    if ((probe.flags & EProbeFlag::ContentDigest) != 0)
        _stream.Read(probe.digest.data(), static_cast<int>(probe.digest.size()));
    auto command = CLinuxFlrChainCommand::CreateProbeFile(path, probe);
    command->SetId(_nextId);
    Queue(std::move(command));
}

// The same range rule as for a hole: not empty, and its end must fit in a long.
void CLinuxFlrTaskBlockDeserialize::ReceiveDataSame() {
    const long offset = NonNegative("kept range offset", _stream.ReadInt64());
    const long length = _stream.ReadInt64();
    if (length <= 0 || length > std::numeric_limits<long>::max() - offset)
        throw exc::CRuntimeExc("Invalid kept range length on the wire: " + util::str_from_int64(length) +
                               " at offset " + util::str_from_int64(offset));
    Queue(CLinuxFlrChainCommand::CreateDataSame(offset, length, _nextId));
}

void CLinuxFlrTaskBlockDeserialize::WaitSendingKeepAlive(const std::function<bool(int)>& wait) {
    auto next = std::chrono::steady_clock::now() + kKeepAliveInterval;
    for (;;) {
        const long untilNext = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count());
        // At least 1 ms, so that a deadline already passed gives no zero or negative wait. With
        // 700 ms left the slice is 100, with 40 left it is 40, and with -3 left it is 1.
        const int slice = static_cast<int>(std::clamp<long>(untilNext, 1, kExitPollMs));
        if (wait(slice)) return;
        if (std::chrono::steady_clock::now() < next) continue;
        _eventProducer->EventStat(0, 0, 0);
        // Counted from after the send, so a slow send is not followed by a burst of keep-alives.
        next = std::chrono::steady_clock::now() + kKeepAliveInterval;
    }
}

// The steps have a fixed order: the earlier commands are carried out, then the data is synced,
// then the Exit event goes out. An Exit event ahead of the sync would announce data that is not
// yet durable.
void CLinuxFlrTaskBlockDeserialize::ReceiveExit() {
    bool reached = true;
    if (_exitReached) {
        // Let the completion thread carry out what arrived before Exit, so that the sync
        // below covers everything the connection wrote. The marker has no wire form and
        // no effect of its own.
        auto marker = std::make_shared<CLinuxFlrChainCommand>(ECommand::Exit, _nextId, std::wstring(), std::wstring(),
                                                              0L, nullptr, nullptr);
        Queue(std::move(marker));
        WaitSendingKeepAlive([this](int slice) { return _exitReached->WaitActive(slice) || Terminated(); });
        // The wait also ends when the connection stops, so the trigger is asked again to tell the
        // two cases apart.
        reached = _exitReached->IsActive();
    }
    // The sync runs on a thread of its own, so that this one can send keep-alives. When
    // a keep-alive cannot be sent the exception leaves only after the sync has returned
    // (the helper is joined on the way out), and the failure path ends the connection.
    const std::function<void()> sync = _syncWritten ? _syncWritten : [] {};
    // Promise and future stand outside the inner block, at whose end the helper is joined, so the
    // references it captures stay valid while it runs.
    std::promise<void> synced;
    std::future<void> result = synced.get_future();
    {
        // An exception that left a thread function would end the process. It is put into the
        // promise instead and comes out again at result.get() on this thread.
        std::jthread helper([&sync, &synced] {
            try {
                sync();
                synced.set_value();
            } catch (...) {
                synced.set_exception(std::current_exception());
            }
        });
        WaitSendingKeepAlive([&result](int slice) {
            return result.wait_for(std::chrono::milliseconds(slice)) == std::future_status::ready;
        });
    }
    // A failed sync is logged and reported to the peer, and the method then goes on to the end of
    // the connection.
    try {
        result.get();
    } catch (const std::exception& e) {
        logging::cli_log.err(std::string("[LinuxFLR] ") + e.what());
        _eventProducer->EventExceptionSafe(std::string("(Guest) ") + e.what());
    }
    // Exit is the connection's last event. Here only when everything before it has been
    // carried out and the connection is not stopping (a failure elsewhere stops it):
    // otherwise other threads may still be finishing what they had, and the connection
    // sends Exit once they have ended.
    if (reached && !Terminated()) {
        _eventProducer->EventExit();
        _eventProducer->WaitDelivered(kStopDelayMs);
    }
    // Reached with or without an Exit event. It ends the loop in Main at its next test and stops
    // the other threads of the connection.
    Terminator()->Activate();
}

}  // namespace filerestore::linuxflr
