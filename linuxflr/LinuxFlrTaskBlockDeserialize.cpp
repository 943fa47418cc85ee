/*
 * Turns the byte stream arriving from the appliance into chain commands for the output queue. Main
 * reads a command code, then the matching Receive method reads that message's fields in the order
 * the sender wrote them, builds a numbered command and passes it to Queue. Messages carry no
 * overall length, so a misread field would shift everything after it; an error therefore ends the
 * connection through Fail. Exit is the normal end: ReceiveExit waits for earlier work, syncs,
 * sends the exit event and activates the trigger that stops the loop.
 */
#include "linuxflr/LinuxFlrTaskBlockDeserialize.h"

#include <exception>
#include <string>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrEventProducer.h"
#include "linuxflr/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kStopDelayMs = 500;
// How often ReceiveExit looks at the trigger while the pipeline catches up.
const int kExitPollMs = 100;

}  // namespace

CLinuxFlrTaskBlockDeserialize::CLinuxFlrTaskBlockDeserialize(
    std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
    CLinuxFlrStream& stream, std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> outputQueue)
    : synch::IThread(std::move(trigger)),
      _stream(stream),
      _outputQueue(std::move(outputQueue)),
      _eventProducer(std::move(eventProducer)) {}

CLinuxFlrTaskBlockDeserialize::~CLinuxFlrTaskBlockDeserialize() = default;

// Set this before the thread starts, since ReceiveExit reads it without a lock. With no trigger
// set, ReceiveExit goes straight to the sync.
void CLinuxFlrTaskBlockDeserialize::SetExitReached(std::shared_ptr<synch::CTrigger> exitReached) {
    _exitReached = std::move(exitReached);
}

void CLinuxFlrTaskBlockDeserialize::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was started");
        for (;;) {
            // The trigger is tested between messages. ReceiveExit activates it, so this is also
            // how the thread ends after a normal Exit.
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
                    // An unknown code cannot be skipped, as nothing tells how many bytes belong to
                    // it.
                    throw exc::CRuntimeExc("Unexpected Linux FLR protocol command '" + util::str_from_int32(code) +
                                           "'");
            }
        }
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}

// The failure text goes first, then the exit event, and the trigger last: the 500 ms in between
// leave time for the events before the connection stops.
void CLinuxFlrTaskBlockDeserialize::Fail(const std::string& what) {
    _eventProducer->EventExceptionSafe("(Guest) " + what);
    try {
        _eventProducer->EventExit();
    } catch (const std::exception&) {
        // The stream is gone; the connection is stopped below all the same.
    }
    IThread::Sleep(kStopDelayMs);
    Terminator()->Activate();
    logging::cli_log.err("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: " + what);
}

void CLinuxFlrTaskBlockDeserialize::Queue(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Commands take the current _nextId before they get here, so the counter moves on for the next
    // one: after ids 5 and 6 comes 7, whichever Receive method runs.
    ++_nextId;
    // A false result means the connection is stopping: the command is dropped, and the
    // loop ends at its next trigger test.
    _outputQueue->Push(std::move(command), *Terminator());
}

void CLinuxFlrTaskBlockDeserialize::ReceiveTaskSettings() {
    const long flags = _stream.ReadInt64();
    const std::wstring timeStamp = _stream.ReadWString();
    auto command = CLinuxFlrChainCommand::CreateTaskSettings(flags, timeStamp);
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFolder() {
    const std::wstring path = _stream.ReadWString();
    auto command = CLinuxFlrChainCommand::CreateRestoreFolder(path);
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFolderAcl() {
    const std::wstring path = _stream.ReadWString();
    auto meta = CLinuxFlrItemMeta::Read(_stream);
    auto command = CLinuxFlrChainCommand::CreateRestoreFolderMeta(path, std::move(meta));
    command->SetId(_nextId);
    Queue(std::move(command));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveRestoreFile() {
    const std::wstring path = _stream.ReadWString();
    // The size stands between path and metadata, as SendRestoreFile writes it.
    const long size = _stream.ReadInt64();
    auto meta = CLinuxFlrItemMeta::Read(_stream);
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

void CLinuxFlrTaskBlockDeserialize::ReceiveDataBlock() {
    auto block = CLinuxFlrDataBlock::Read(_stream);
    // The argument is built before Queue runs, so the block gets the number from before the
    // increment.
    Queue(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveDataBlockRetry() {
    // Both paths travel with the retry, since another file may be current by the time it arrives:
    // the target path says where to write, and the source path goes back out if the block must be
    // asked for again.
    const int tryNumber = _stream.ReadInt32();
    const std::wstring sourcePath = _stream.ReadWString();
    const std::wstring targetPath = _stream.ReadWString();
    auto block = CLinuxFlrDataBlock::Read(_stream);
    Queue(CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), _nextId, sourcePath, targetPath, tryNumber));
}

void CLinuxFlrTaskBlockDeserialize::ReceiveExit() {
    if (_exitReached) {
        // Let the completion thread carry out what arrived before Exit, so that the sync
        // below covers everything the connection wrote. The marker has no wire form and
        // no effect of its own.
        auto marker = std::make_shared<CLinuxFlrChainCommand>(ECommand::Exit, _nextId, std::wstring(), std::wstring(),
                                                              0L, nullptr, nullptr);
        Queue(std::move(marker));
        // Testing Terminated as well keeps this from waiting forever when a stop made Queue drop
        // the marker or the completion thread flush it.
        while (!_exitReached->WaitActive(kExitPollMs) && !Terminated()) {
        }
    }
    // A failed sync is reported but does not hold back the exit event below.
    try {
        util::fs_sync_written();
    } catch (const std::exception& e) {
        logging::cli_log.err(std::string("[LinuxFLR] Failed to make restored data durable: ") + e.what());
        _eventProducer->EventExceptionSafe(std::string("(Guest) ") + e.what());
    }
    _eventProducer->EventExit();
    IThread::Sleep(kStopDelayMs);
    Terminator()->Activate();
}

}  // namespace filerestore::linuxflr
