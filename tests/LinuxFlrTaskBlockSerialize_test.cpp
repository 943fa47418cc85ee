/*
 * Tests the task that turns restore commands into message bytes on the appliance's side of the
 * connection. Some tests call its Send methods directly and compare the bytes and the counters
 * left in the context's state. The others push commands into the queue under their ids and run the
 * task as a thread, which ends when the trigger becomes active or a write fails. Test and task
 * share the queue, the trigger and the context. A test that wants everything written must
 * therefore wait for the counters before it activates the trigger, because a stop drops what is
 * still queued.
 */
#include "linuxflr/appliance/LinuxFlrTaskBlockSerialize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "WireTestUtil.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;
using appliancetest::RunWithin;
using wiretest::ByteStream;
using wiretest::Bytes;
using wiretest::Concat;
using wiretest::LittleEndian;

namespace {

using cmd_t = std::shared_ptr<CLinuxFlrChainCommand>;

// Every call makes a new object with the same default contents, so metadata sent in a command and
// metadata serialized by MetaBytes give equal bytes.
std::shared_ptr<CLinuxFlrItemMeta> EmptyMeta() {
    return std::make_shared<CLinuxFlrItemMeta>(util::CFileInfo{}, util::CPosixAclValue{});
}

// The expected bytes come from the metadata's own Write. The tests here therefore check where
// metadata stands in a message, not how it is laid out inside.
Bytes MetaBytes() {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    EmptyMeta()->Write(stream);
    return raw.written;
}

std::shared_ptr<CLinuxFlrDataBlock> Block(long offset, Bytes bytes) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(offset, static_cast<int>(bytes.size()));
    // The copy is skipped for an empty vector, whose data() may be null; memcpy requires valid
    // pointers even for a size of zero.
    if (!bytes.empty()) std::memcpy(block->Data(), bytes.data(), bytes.size());
    return block;
}

// Members are initialized in the order of declaration: the context needs raw, and the task needs
// the trigger, the context and the queue. Reordering them would hand over members that are not yet
// constructed.
struct Fixture {
    ByteStream raw;
    std::shared_ptr<CLinuxFlrContext> context =
        CLinuxFlrContext::Create(appliancetest::MakeMapping(), raw, false, false);
    std::shared_ptr<synch::CTrigger> trigger = synch::CTrigger::Create();
    std::shared_ptr<CLinuxFlrTaskBlockSerialize::queue_t> queue =
        std::make_shared<CLinuxFlrTaskBlockSerialize::queue_t>();
    std::shared_ptr<CLinuxFlrTaskBlockSerialize> task =
        std::make_shared<CLinuxFlrTaskBlockSerialize>(trigger, context, queue);
};

}  // namespace

// Each writer produces its message byte for byte and counts exactly what the message
// stands for, after it is written.
TEST(LinuxFlrTaskBlockSerialize, WritersProduceExactBytesAndCounts) {
    struct Case {
        const char* name;
        std::function<void(CLinuxFlrTaskBlockSerialize&)> send;
        Bytes bytes;
        // Expected counters after the single message. A symlink counts as a file, while folder
        // metadata and settings count as nothing.
        long dirs, files, bytesSent;
        // Stays empty for messages that do not set the item name; folder metadata is one of them,
        // although it carries the path /d.
        std::wstring itemName;
    } cases[] = {
        {"folder /a", [](auto& t) { t.SendRestoreFolder(CLinuxFlrChainCommand::CreateRestoreFolder(L"/a")); },
         {1, 0, 0, 0, 2, 0, 0, 0, 0x2F, 0, 0x61, 0}, 1, 0, 0, L"/a"},
        {"settings overwrite, empty time stamp",
         [](auto& t) { t.SendTaskSettings(CLinuxFlrChainCommand::CreateTaskSettings(true, L"")); },
         {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, L""},
        {"settings flags 2, time stamp",
         [](auto& t) { t.SendTaskSettings(CLinuxFlrChainCommand::CreateTaskSettings(2L, L"T1")); },
         Concat({{7, 0, 0, 0}, LittleEndian(2L), {2, 0, 0, 0, 'T', 0, '1', 0}}), 0, 0, 0, L""},
        {"symlink with empty target",
         [](auto& t) { t.SendRestoreSymlink(CLinuxFlrChainCommand::CreateRestoreSymlink(L"/l", L"")); },
         {4, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'l', 0, 0, 0, 0, 0}, 0, 1, 0, L"/l"},
        {"file of 5 bytes",
         [](auto& t) { t.SendRestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(L"/f", 5, EmptyMeta())); },
         Concat({{3, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'f', 0}, LittleEndian(5L), MetaBytes()}), 0, 1, 0, L"/f"},
        {"folder metadata",
         [](auto& t) { t.SendRestoreFolderAcl(CLinuxFlrChainCommand::CreateRestoreFolderMeta(L"/d", EmptyMeta())); },
         Concat({{2, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'd', 0}, MetaBytes()}), 0, 0, 0, L""},
        {"plain data block",
         [](auto& t) { t.SendDataBlock(CLinuxFlrChainCommand::CreateDataBlock(Block(8, {9, 8, 7}), 0)); },
         Concat({{5, 0, 0, 0, 0}, LittleEndian(8L), LittleEndian(3), {9, 8, 7}}), 0, 0, 3, L""},
        {"retried block",
         [](auto& t) {
             // The message holds the try number 2, both paths and then the block in the same form
             // as a plain data block. One byte of data travels, yet the transmitted bytes are
             // expected to stay 0.
             t.SendDataBlockRetry(CLinuxFlrChainCommand::CreateDataBlockRetry(Block(0, {1}), 0, L"/s", L"/t", 2));
         },
         Concat({{6, 0, 0, 0}, LittleEndian(2), {2, 0, 0, 0, '/', 0, 's', 0}, {2, 0, 0, 0, '/', 0, 't', 0},
                 {0}, LittleEndian(0L), LittleEndian(1), {1}}),
         0, 0, 0, L""},
    };
    for (const auto& c : cases) {
        // A new fixture for each case starts with zero counters, an empty item name and no bytes
        // written.
        Fixture f;
        c.send(*f.task);
        EXPECT_EQ(f.raw.written, c.bytes) << c.name;
        const auto state = f.context->State();
        EXPECT_EQ(state->DirectoriesTransmitted(), c.dirs) << c.name;
        EXPECT_EQ(state->FilesTransmitted(), c.files) << c.name;
        EXPECT_EQ(state->BytesTransmitted(), c.bytesSent) << c.name;
        EXPECT_EQ(state->ItemName(), c.itemName) << c.name;
    }
}

// The transmitted bytes are the block's plain size, not what travelled compressed; a
// block message leaves the item name of the last item command.
TEST(LinuxFlrTaskBlockSerialize, CompressedBlockCountsItsPlainSize) {
    Fixture f;
    // Sent first to set the item name, which the block that follows must leave alone.
    f.task->SendRestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(L"/big", kDataBlockSize, EmptyMeta()));
    auto block = std::make_shared<CLinuxFlrDataBlock>(0, kDataBlockSize);
    block->ProcessOnWrite(true, true);
    // Preconditions of the test: unless the block really shrank, the checks below could not tell
    // its plain size from the size that travelled.
    ASSERT_TRUE(block->Compressed());
    ASSERT_LT(block->CompressedSize(), 100000);
    f.task->SendDataBlock(CLinuxFlrChainCommand::CreateDataBlock(block, 1));
    const auto state = f.context->State();
    EXPECT_EQ(state->BytesTransmitted(), kDataBlockSize);
    EXPECT_EQ(state->ItemName(), L"/big");
    // The bound covers the file message as well as the block, and holds because the compressed
    // form was written.
    EXPECT_LT(f.raw.written.size(), 200000u);
}

// The thread writes released commands in id order, drops an Exit-coded command without
// a byte, and ends on the trigger with its terminated line.
TEST(LinuxFlrTaskBlockSerialize, ThreadWritesInOrderAndDropsExit) {
    appliancetest::LogLines log;
    Fixture f;
    // Pushed out of order on purpose: id 1 has to wait until id 0 is there. The Exit command takes
    // id 0, so dropping it must still let ids 1 and 2 through.
    f.queue->Push(1, CLinuxFlrChainCommand::CreateRestoreFolder(L"/b"));
    f.queue->Push(0, std::make_shared<CLinuxFlrChainCommand>(ECommand::Exit, 0, L"", L"", 0, nullptr, nullptr));
    f.queue->Push(2, CLinuxFlrChainCommand::CreateRestoreFolder(L"/c"));
    synch::IThread::Run(f.task);
    // Both folders must be counted before the trigger is activated, or the stop could drop them. A
    // folder is counted after its message is written, so by then the bytes are complete.
    RunWithin(20, [&] {
        while (f.context->State()->DirectoriesTransmitted() < 2) synch::IThread::Sleep(1);
    });
    f.trigger->Activate();
    f.task->Join();
    // Two messages of 12 bytes each, /b before /c, with nothing in front of them for the dropped
    // Exit.
    EXPECT_EQ(f.raw.written, Bytes({1, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'b', 0, 1, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'c', 0}));
    EXPECT_EQ(log.Matching("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was started").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was terminated").size(), 1u);
}

// Commands still queued when the trigger is active are dropped unsent.
TEST(LinuxFlrTaskBlockSerialize, StopDropsQueuedCommands) {
    appliancetest::LogLines log;
    Fixture f;
    for (unsigned long id = 0; id < 10; ++id) f.queue->Push(id, CLinuxFlrChainCommand::CreateRestoreFolder(L"/x"));
    // Activated before the thread starts, so the outcome does not depend on how quickly the thread
    // would have taken the first command.
    f.trigger->Activate();
    synch::IThread::Run(f.task);
    RunWithin(20, [&] { f.task->Join(); });
    EXPECT_TRUE(f.raw.written.empty());
    EXPECT_EQ(f.context->State()->DirectoriesTransmitted(), 0);
    EXPECT_EQ(log.Matching("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was terminated").size(), 1u);
}

// A write failure on a file command: the file is not counted, the failure text reaches
// the context, the shared trigger stops the pipeline and the error line is logged.
TEST(LinuxFlrTaskBlockSerialize, WriteFailureStopsThePipeline) {
    appliancetest::LogLines log;
    Fixture f;
    // Set before the thread starts, so its very first write already throws.
    f.raw.onWrite = [](long) { throw exc::CRuntimeExc("Connection closed by peer"); };
    f.queue->Push(0, CLinuxFlrChainCommand::CreateRestoreFile(L"/f", 1, EmptyMeta()));
    // A second command that would succeed in being counted if the thread went on after the
    // failure; the directory count of 0 shows that it did not.
    f.queue->Push(1, CLinuxFlrChainCommand::CreateRestoreFolder(L"/d"));
    synch::IThread::Run(f.task);
    // The test does not activate the trigger itself. The join returns because the failure ends the
    // thread, and the trigger found active below was activated by the task.
    RunWithin(20, [&] { f.task->Join(); });
    EXPECT_TRUE(f.trigger->IsActive());
    const auto state = f.context->State();
    EXPECT_EQ(state->Exception(), L"(Appliance) Connection closed by peer");
    EXPECT_EQ(state->FilesTransmitted(), 0);
    EXPECT_EQ(state->DirectoriesTransmitted(), 0);
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskBlockSerialize} termination: Connection closed by peer",
                           static_cast<int>(logging::level_t::err))
                  .size(),
              1u);
}

// ProbeFile byte for byte as the protocol's example has it, and with the contents digest
// after the flags; DataSame ranges that follow each other go out as one message.
TEST(LinuxFlrTaskBlockSerialize, ProbeBytesAndJoinedKeptRanges) {
    {
        Fixture f;
        SLinuxFlrProbe probe;
        // 3L << 20 is 0x300000 and goes out as 00 00 30 00 and four zeros. The seconds,
        // 0x59682F00, and the nanoseconds, 0x0EE6B280, also take eight bytes each; mode, uid, gid
        // and flags take four each.
        probe.size = 3L << 20;
        probe.mtimeSeconds = 1500000000;
        probe.mtimeNanoseconds = 250000000;
        probe.mode = 0100644;
        probe.uid = 1000;
        probe.gid = 1000;
        probe.flags = EProbeFlag::BlockDigests;
        f.task->SendProbeFile(CLinuxFlrChainCommand::CreateProbeFile(L"/f", probe));
        const Bytes expected = {0x46, 0, 0, 0, 2, 0, 0, 0, 0x2F, 0, 0x66, 0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0x2F,
                                0x68, 0x59, 0, 0, 0, 0, 0x80, 0xB2, 0xE6, 0x0E, 0, 0, 0, 0, 0xA4, 0x81, 0, 0, 0xE8,
                                3, 0, 0, 0xE8, 3, 0, 0, 2, 0, 0, 0};
        EXPECT_EQ(f.raw.written, expected);
        // Cleared so that the second probe can be measured by itself.
        f.raw.written.clear();
        probe.flags = EProbeFlag::ContentDigest;
        for (unsigned i = 0; i < 16; ++i) probe.digest[i] = static_cast<unsigned char>(0xA0 + i);
        f.task->SendProbeFile(CLinuxFlrChainCommand::CreateProbeFile(L"/f", probe));
        ASSERT_EQ(f.raw.written.size(), expected.size() + 16);
        // The flags are the last four bytes of a probe without a digest, so their low byte lies at
        // the same index in both messages; it was 2 before and is 1 now. The 16 digest bytes come
        // after them.
        EXPECT_EQ(f.raw.written[expected.size() - 4], 1);
        EXPECT_EQ(Bytes(f.raw.written.end() - 16, f.raw.written.end()),
                  Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}));
    }
    Fixture f;
    const long mib = 1L << 20;
    // The first range ends at 1 MiB, where the second begins, so they become one message with
    // offset 0 and length 2 MiB. The third starts at 3 MiB, after a gap, and needs its own. The
    // folder must not overtake it, so a range held back for joining has to be written before any
    // other command.
    f.queue->Push(0, CLinuxFlrChainCommand::CreateDataSame(0, mib, 0));
    f.queue->Push(1, CLinuxFlrChainCommand::CreateDataSame(mib, mib, 1));
    f.queue->Push(2, CLinuxFlrChainCommand::CreateDataSame(3 * mib, mib, 2));  // not adjacent
    f.queue->Push(3, CLinuxFlrChainCommand::CreateRestoreFolder(L"/x"));
    f.queue->Push(4, CLinuxFlrChainCommand::CreateDataSame(0, 5, 4));  // the last: written once idle
    synch::IThread::Run(f.task);
    // The target is 2 MiB + 1 MiB + 5 bytes, so the wait ends only when the final range has been
    // counted too. No command follows that range to push it out; if the idle thread kept holding
    // it, the wait would run into its bound.
    RunWithin(20, [&] {
        while (f.context->State()->BytesMatched() < 3 * mib + 5) synch::IThread::Sleep(1);
    });
    f.trigger->Activate();
    f.task->Join();
    // Expected message for one kept range: the command code, then offset and length in eight bytes
    // each, with no data.
    const auto same = [](long offset, long length) {
        return Concat({{0x47, 0, 0, 0}, LittleEndian(offset), LittleEndian(length)});
    };
    EXPECT_EQ(f.raw.written,
              Concat({same(0, 2 * mib), same(3 * mib, mib), {1, 0, 0, 0, 2, 0, 0, 0, '/', 0, 'x', 0}, same(0, 5)}));
    const auto state = f.context->State();
    EXPECT_EQ(state->BytesMatched(), 3 * mib + 5);
    // Kept ranges count as transmitted as well as matched, although none of their contents
    // travels.
    EXPECT_EQ(state->BytesTransmitted(), 3 * mib + 5);
}
