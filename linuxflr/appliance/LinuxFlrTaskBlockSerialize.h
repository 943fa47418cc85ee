#pragma once
// Last thread of the sending pipeline and the stream's only writer while it runs: takes
// commands from the ordered queue in dispatch order, writes each as one message and
// counts what went out.
#include <memory>
#include <string>

#include "platform/BinaryStream.h"
#include "platform/Synch.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;
class CLinuxFlrStream;

class CLinuxFlrTaskBlockSerialize : public synch::IThread {
public:
    using queue_t = synch::CSyncSerializedList<CLinuxFlrChainCommand>;

    // Starts nothing; the flow sender starts the thread.
    CLinuxFlrTaskBlockSerialize(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                                std::shared_ptr<queue_t> inputQueue);
    ~CLinuxFlrTaskBlockSerialize() override;

    void Main() override;
    // Drops whatever is released within 1 ms of the previous item, unsent.
    void FlushInputQueue();

    // One writer per command kind, on the context's stream. Folder, file, symbolic-link
    // and data-block messages are counted as transmitted once completely written.
    void SendTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Protocol extension; the link commands count as one file transmitted each.
    void SendExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendAbandonFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendDataHole(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendRestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Update and block-delta. Adjacent DataSame ranges go out as one, written before the
    // next other command or when nothing more is ready; they count as transmitted and
    // matched.
    void SendProbeFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void SendDataSame(std::shared_ptr<CLinuxFlrChainCommand> command);

private:
    void Send(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Takes the next released command; the writes buffered so far go out first when
    // none is there yet.
    bool PopFlushingWhenIdle(std::shared_ptr<CLinuxFlrChainCommand>& command);
    // What one message counts in the statistics.
    struct SCounted {
        long directories = 0;
        long files = 0;
        long bytes = 0;
        const std::wstring* itemName = nullptr;  // the item most recently written
        bool command = false;                    // one of the commands the worker pushed
    };
    // Counts a message in the statistics once it is written whole: at once when writes
    // go straight out, else at the next FlushCounted().
    void Counted(const SCounted& counted);
    // Writes what is buffered, then counts it.
    void FlushCounted();

    struct SPending {
        long directories = 0;
        long files = 0;
        long bytes = 0;
        std::wstring itemName;
        bool hasItemName = false;
        long commands = 0;
        long messages = 0;
    };

    // Writes the DataSame range collected so far, if any.
    void WriteSame();
    struct SSame {
        long offset = 0;
        long length = 0;
    };
    SSame _same;  // length 0: none collected

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<queue_t> _inputQueue;
    // Where the writers write: the context's stream, or while Main() runs a buffered
    // stream over the same connection (`_buffer`, empty otherwise).
    CLinuxFlrStream* _out;
    io::buffered_writer_t* _buffer = nullptr;
    SPending _pending;  // written into the buffer, not counted yet
};

}  // namespace filerestore::linuxflr
