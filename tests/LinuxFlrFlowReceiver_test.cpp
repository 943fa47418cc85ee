// The guest connection as a whole: start, Exit, failures of the stream and of the
// peer, and that ServerHandler always returns.
#include <gtest/gtest.h>

#include "GuestSession.h"
#include "linuxflr/guest/LinuxFlrFlowReceiver.h"

using namespace guest_test;
using filerestore::linuxflr::CLinuxFlrFlowReceiver;

TEST(LinuxFlrFlowReceiver, ThreadCountLeavesOneProcessorAndStaysWithinOneToFour) {
    const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {16, 4}, {0, 1}};
    for (const auto& [cpus, threads] : cases) EXPECT_EQ(CLinuxFlrFlowReceiver::ThreadCountFor(cpus), threads) << cpus;
    EXPECT_EQ(CLinuxFlrFlowReceiver::Min(3, 3), 3);
    EXPECT_EQ(CLinuxFlrFlowReceiver::Min(2, 5), 2);
    EXPECT_EQ(CLinuxFlrFlowReceiver::Max(2, 5), 5);
    EXPECT_EQ(CLinuxFlrFlowReceiver::Max(-1, -4), -1);
}

TEST(LinuxFlrFlowReceiver, ExitFirstAnswersExitAndRestoresNothing) {
    LogCapture log;
    TempDir dir;
    {
        GuestSession session;
        auto events = session.Finish();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, EEvent::Exit);
        ASSERT_TRUE(session.WaitDone());
        EXPECT_EQ(session.ServerError(), "");
    }
    const int opened = log.IndexOf("[LinuxFLR] Transmission protocol opened");
    const int closed = log.IndexOf("[LinuxFLR] Transmission protocol closed");
    EXPECT_GE(opened, 0);
    EXPECT_GT(closed, opened);
    for (const char* name : {"CLinuxFlrTaskBlockDeserialize", "CLinuxFlrTaskCompleteCommand"}) {
        EXPECT_EQ(log.Count(std::string("[LinuxFLR] Thread {") + name + "} was started"), 1) << name;
        EXPECT_EQ(log.Count(std::string("[LinuxFLR] Thread {") + name + "} was terminated"), 1) << name;
    }
    EXPECT_GE(log.Count("[LinuxFLR] Thread {CLinuxFlrTaskUnpackAndCheckBlock} was terminated"), 1);
    EXPECT_EQ(log.Count("Abnormal thread"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(LinuxFlrFlowReceiver, UnknownCommandCodeFailsTheConnection) {
    for (int code : {8, -1}) {
        LogCapture log;
        GuestSession session;
        session.Writer().TaskSettings(false, L"T");
        session.Writer().Code(code);
        auto events = session.EventsUntilExit();
        const std::string text = "Unexpected Linux FLR protocol command '" + std::to_string(code) + "'";
        ASSERT_EQ(events.size(), 2u) << code;
        EXPECT_EQ(events[0].code, EEvent::Exception);
        EXPECT_EQ(events[0].text, "(Guest) " + text);
        EXPECT_EQ(events[1].code, EEvent::Exit);
        ASSERT_TRUE(session.WaitDone());
        EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: " + text,
                            logging::level_t::err),
                  1);
        EXPECT_EQ(log.Count("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was terminated"), 0);
        EXPECT_TRUE(log.Has("[LinuxFLR] Transmission protocol closed"));
    }
}

// The appliance end closes at several points; the guest must end whatever its threads
// were doing, and a command cut in its body is not carried out.
TEST(LinuxFlrFlowReceiver, ReturnsWhenTheStreamIsClosedAnywhere) {
    TempDir dir;
    const std::string big = Bytes(1048576);
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&, CLinuxFlrStream&)> write;
    };
    const std::wstring file = dir.W("cut.bin");
    const Case cases[] = {
        {"nothing sent", [](GuestCommandWriter&, CLinuxFlrStream&) {}},
        {"half a command code", [](GuestCommandWriter&, CLinuxFlrStream& s) { s.WriteInt8(3); }},
        {"after settings", [](GuestCommandWriter& w, CLinuxFlrStream&) { w.TaskSettings(true, L"T"); }},
        {"in a RestoreFile body",
         [&](GuestCommandWriter& w, CLinuxFlrStream& s) {
             w.TaskSettings(true, L"T");
             s.WriteInt32(ECommand::RestoreFile);
             s.WriteWString(file);
             s.WriteInt64(10);  // metadata missing
         }},
        {"in a block body",
         [&](GuestCommandWriter& w, CLinuxFlrStream& s) {
             w.TaskSettings(true, L"T");
             w.File(dir.W("partial.bin"), 3 * 1048576L, FileMeta());
             w.Block(0, big);
             s.WriteInt32(ECommand::DataBlock);
             s.WriteInt8(0);
             s.WriteInt64(1048576);
             s.WriteInt32(1048576);
             s.Write(big.data(), 1000);
         }},
        {"with many blocks queued",
         [&](GuestCommandWriter& w, CLinuxFlrStream&) {
             w.TaskSettings(true, L"T");
             w.File(dir.W("queued.bin"), 20 * 1048576L, FileMeta());
             for (int i = 0; i < 20; ++i) w.Block(i * 1048576L, big, {false, false, false});
         }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        GuestSession session;
        c.write(session.Writer(), session.Appliance());
        session.CloseAppliance();
        EXPECT_TRUE(session.WaitDone()) << c.name;
        EXPECT_TRUE(log.Has("[LinuxFLR] Transmission protocol closed")) << c.name;
    }
    EXPECT_FALSE(Exists(dir / "cut.bin"));
}

// A failed guest stops its connection; when the peer then stays silent, the stream is
// broken off so that ServerHandler still returns.
TEST(LinuxFlrFlowReceiver, ReturnsAfterAFailureWhileThePeerStaysSilent) {
    LogCapture log;
    TempDir dir;
    GuestSession session;
    session.Writer().TaskSettings(true, L"T");
    session.Writer().Folder(L"relative/path");
    std::vector<GuestEvent> events;
    for (int i = 0; i < 2; ++i) events.push_back(ReadEvent(session.Appliance()));
    ASSERT_EQ(events[0].code, EEvent::Exception);
    EXPECT_NE(events[0].text.find("(Guest) Failed to restore item: Unsafe target path 'relative/path'"),
              std::string::npos);
    EXPECT_EQ(events[1].code, EEvent::Exit);
    EXPECT_TRUE(session.WaitDone());
    EXPECT_TRUE(log.Has("Abnormal thread {CLinuxFlrTaskCompleteCommand} termination: "));
    // The failure is the one error; what its stop brings (the stream broken off, the
    // reader failing on it) are details.
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskCompleteCommand} termination: ", logging::level_t::err), 1);
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: ", logging::level_t::err), 0);
    EXPECT_EQ(log.Count("Connection stopped but the peer does not go on", logging::level_t::warn), 0);
}

// The appliance closes once it has the failure: the reader that then fails reports a
// consequence, at info level, and sends no text of its own first.
TEST(LinuxFlrFlowReceiver, FailuresAfterTheFirstAreDetails) {
    LogCapture log;
    GuestSession session;
    session.Writer().TaskSettings(true, L"T");
    session.Writer().Folder(L"relative/path");
    const GuestEvent first = ReadEvent(session.Appliance());
    ASSERT_EQ(first.code, EEvent::Exception);
    session.CloseAppliance();
    EXPECT_TRUE(session.WaitDone());
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskCompleteCommand} termination: ", logging::level_t::err), 1);
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: ", logging::level_t::err), 0);
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: ", logging::level_t::info), 1);
}

// Commands that arrived before Exit are carried out before the Exit event is sent.
TEST(LinuxFlrFlowReceiver, ExitComesAfterEverythingSentBeforeIt) {
    TempDir dir;
    GuestSession session;
    const std::string data = Bytes(3 * 1048576 + 1, 7);
    session.Writer().TaskSettings(true, L"T");
    session.Writer().Folder(dir.W("d"));
    session.Writer().FileWithData(dir.W("d/f"), data, FileMeta(0604));
    auto events = session.Finish();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, EEvent::Exit);
    auto totals = Totals(events);
    EXPECT_EQ(totals.folders, 1);
    EXPECT_EQ(totals.files, 1);
    EXPECT_EQ(totals.bytes, static_cast<long>(data.size()));
    EXPECT_TRUE(session.WaitDone());
    EXPECT_EQ(ReadAll(dir / "d/f"), data);
    EXPECT_EQ(LStat(dir / "d/f").st_mode & 07777, 0604u);
}

// A thread fails while commands read before the failure are still being carried out:
// every item the guest made is counted before its Exit, there is one Exit, and nothing
// follows it.
TEST(LinuxFlrFlowReceiver, ExitIsLastAndOnceWhateverFails) {
    const std::string data = Bytes(1048576, 3);
    const int files = 24;
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&)> fail;
    } cases[] = {
        {"the reader", [](GuestCommandWriter& w) { w.Code(8); }},
        {"the writer", [](GuestCommandWriter& w) { w.Folder(L"relative/path"); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        GuestSession session;
        session.Writer().TaskSettings(true, L"T");
        session.Writer().Folder(dir.W("d"));
        for (int i = 0; i < files; ++i)
            session.Writer().FileWithData(dir.W("d/f" + std::to_string(i)), data, FileMeta());
        c.fail(session.Writer());
        auto events = session.EventsUntilExit();
        ASSERT_TRUE(session.WaitDone()) << c.name;
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back().code, EEvent::Exit) << c.name;
        EXPECT_EQ(OfCode(events, EEvent::Exception).size(), 1u) << c.name;
        EXPECT_EQ(session.GuestEnd().Unread(), 0) << c.name << ": events after Exit";
        long onDisk = 0;
        for (int i = 0; i < files; ++i)
            if (IsFile(dir / ("d/f" + std::to_string(i)))) ++onDisk;
        const auto totals = Totals(events);
        EXPECT_EQ(totals.folders, 1) << c.name;
        EXPECT_EQ(totals.files, onDisk) << c.name;
        EXPECT_EQ(totals.bytes, onDisk * static_cast<long>(data.size())) << c.name;
    }
}

TEST(LinuxFlrFlowReceiver, ConcurrentConnectionsShareNothing) {
    TempDir dir;
    auto serve = [&](const std::string& name, unsigned seed, bool fail) {
        GuestSession session;
        session.Writer().TaskSettings(true, L"T");
        const std::string data = Bytes(1048576 + 17, seed);
        session.Writer().FileWithData(dir.W(name), data, FileMeta());
        if (fail) session.Writer().Code(99);
        auto events = session.Finish();
        EXPECT_TRUE(session.WaitDone());
        EXPECT_EQ(OfCode(events, EEvent::Exception).size(), fail ? 1u : 0u) << name;
        if (!fail) {
            EXPECT_EQ(ReadAll(dir / name), data);
        }
    };
    std::thread a(serve, "a", 1, false), b(serve, "b", 2, true);
    a.join();
    b.join();
}
