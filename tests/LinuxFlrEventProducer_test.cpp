/*
 * Checks the events a guest sends: their exact bytes, that concurrent senders never mix them, and
 * what happens when the stream fails. Each event is put together first and then handed to the byte
 * stream in one write, which the write counts and the parsing tests depend on. Exception events
 * swallow stream errors while the others pass them on, and both must leave the producer usable.
 * With an interval given, Stat events are summed and have to go out ahead of any later event.
 */
#include "linuxflr/guest/LinuxFlrEventProducer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WireTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"

using filerestore::linuxflr::CLinuxFlrEventProducer;
using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::kMaxAStringBytes;
using filerestore::linuxflr::kMaxWStringChars;
using wiretest::ByteStream;
using wiretest::Bytes;
using wiretest::Concat;
using wiretest::LittleEndian;
namespace EEvent = filerestore::linuxflr::EEvent;

TEST(LinuxFlrEventProducer, WritesExactBytes) {
    // Every event starts with a 4-byte code. Wide strings carry a character count and two bytes
    // per character, so L"/s" is 2, 0, 0, 0, '/', 0, 's', 0; narrow strings carry a byte count, 9
    // for "(Guest) x".
    struct Case {
        const char* name;
        std::function<void(CLinuxFlrEventProducer&)> send;
        Bytes bytes;
    } cases[] = {
        {"exit", [](CLinuxFlrEventProducer& p) { p.EventExit(); }, {0, 0, 0, 0}},
        {"stat", [](CLinuxFlrEventProducer& p) { p.EventStat(0, 0, 5); },
         Concat({{1, 0, 0, 0}, Bytes(8, 0), Bytes(8, 0), {5, 0, 0, 0, 0, 0, 0, 0}})},
        {"block retry", [](CLinuxFlrEventProducer& p) { p.EventBlockRetry(L"/s", L"/t", 1048576UL, 4096, 1); },
         Concat({{2, 0, 0, 0}, {2, 0, 0, 0, '/', 0, 's', 0}, {2, 0, 0, 0, '/', 0, 't', 0},
                 LittleEndian(1048576UL), LittleEndian(4096), LittleEndian(1)})},
        {"exception", [](CLinuxFlrEventProducer& p) { p.EventExceptionSafe("(Guest) x"); },
         Concat({{3, 0, 0, 0}, {9, 0, 0, 0}, {'(', 'G', 'u', 'e', 's', 't', ')', ' ', 'x'}})},
    };
    for (const auto& c : cases) {
        ByteStream raw;
        CLinuxFlrStream stream(raw);
        CLinuxFlrEventProducer producer(stream);
        c.send(producer);
        EXPECT_EQ(raw.written, c.bytes) << c.name;
    }
}

// Several threads send at once through one producer over a stream that lets writes
// interleave; every event must come out whole and parse back field for field.
TEST(LinuxFlrEventProducer, ConcurrentEventsNeverInterleave) {
    ByteStream raw;
    // Giving up the processor at each write invites other threads in at the worst moment, so an
    // event split over several unguarded writes would soon be torn apart.
    raw.onWrite = [](long) { std::this_thread::yield(); };
    CLinuxFlrStream stream(raw);
    CLinuxFlrEventProducer producer(stream);
    const int threads = 4, perThread = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                switch (i % 3) {
                    // The third value is derived from the other two, so fields mixed from
                    // different events are noticed: t = 2 and i = 30 give 200030. No interval is
                    // set on this producer, so each Stat arrives as an event of its own and the
                    // reader can count on 4 * 300 events.
                    case 0: producer.EventStat(t, i, t * 100000L + i); break;
                    case 1:
                        producer.EventBlockRetry(L"/src/" + std::to_wstring(t), L"/dst/" + std::to_wstring(i),
                                                 static_cast<unsigned long>(i) << 20, t, i);
                        break;
                    default: producer.EventExceptionSafe("(Guest) " + std::to_string(t) + ":" + std::to_string(i));
                }
            }
        });
    }
    for (auto& s : senders) s.join();

    ByteStream in(raw.written);
    CLinuxFlrStream reader(in);
    // Holds the next index expected from each thread. Threads may alternate freely, but the events
    // of one thread must arrive in the order it sent them.
    std::vector<int> next(threads, 0);
    for (int n = 0; n < threads * perThread; ++n) {
        const int code = reader.ReadInt32();
        int t = -1, i = -1;
        if (code == EEvent::Stat) {
            t = static_cast<int>(reader.ReadInt64());
            i = static_cast<int>(reader.ReadInt64());
            ASSERT_EQ(reader.ReadInt64(), t * 100000L + i);
        } else if (code == EEvent::BlockRetry) {
            // The declarators are evaluated from left to right, so the source is read before the
            // target, as on the wire.
            const std::wstring source = reader.ReadWString(), target = reader.ReadWString();
            const unsigned long offset = reader.ReadUInt64();
            t = reader.ReadInt32();
            i = reader.ReadInt32();
            ASSERT_EQ(source, L"/src/" + std::to_wstring(t));
            ASSERT_EQ(target, L"/dst/" + std::to_wstring(i));
            ASSERT_EQ(offset, static_cast<unsigned long>(i) << 20);
        } else if (code == EEvent::Exception) {
            const std::string text = reader.ReadAString();
            ASSERT_EQ(text.rfind("(Guest) ", 0), 0u) << text;
            const auto colon = text.find(':');
            ASSERT_NE(colon, std::string::npos) << text;
            // The prefix "(Guest) " is 8 characters long. In "(Guest) 3:17" the colon is at 9,
            // which gives thread 3 and index 17.
            t = std::stoi(text.substr(8, colon - 8));
            i = std::stoi(text.substr(colon + 1));
        } else {
            FAIL() << "unexpected event code " << code << " at event " << n;
        }
        ASSERT_TRUE(t >= 0 && t < threads) << t;
        ASSERT_EQ(i, next[t]) << "events of one thread out of order";
        ++next[t];
    }
    EXPECT_EQ(in.position, in.input.size());
}

TEST(LinuxFlrEventProducer, ExceptionSafeSwallowsStreamFailures) {
    for (int failAt : {1, 2}) {
        ByteStream raw;
        int calls = 0;
        bool failing = true;
        raw.onWrite = [&](long) {
            if (failing && ++calls == failAt) throw exc::CRuntimeExc("Connection closed by peer");
        };
        CLinuxFlrStream stream(raw);
        CLinuxFlrEventProducer producer(stream);
        producer.EventExceptionSafe("(Guest) failure");
        // The hook throws before a write is counted, so a failure on the first write leaves the
        // count at 0.
        EXPECT_EQ(raw.writeCalls, failAt - 1) << "nothing written after the failing write";

        // The lock was released: the next event goes out.
        failing = false;
        raw.written.clear();
        producer.EventExit();
        EXPECT_EQ(raw.written, Bytes(4, 0));
    }
}

TEST(LinuxFlrEventProducer, OtherEventsPassStreamFailuresOnAndRelease) {
    ByteStream raw;
    bool failing = true;
    raw.onWrite = [&](long) {
        if (failing) throw exc::CRuntimeExc("Connection closed by peer");
    };
    CLinuxFlrStream stream(raw);
    CLinuxFlrEventProducer producer(stream);
    // Each of these calls fails in its write and must let go of the lock on the way out, or the
    // following one could not proceed.
    EXPECT_THROW(producer.EventStat(1, 2, 3), exc::CRuntimeExc);
    EXPECT_THROW(producer.EventBlockRetry(L"/s", L"/t", 0, 1, 1), exc::CRuntimeExc);
    EXPECT_THROW(producer.EventExit(), exc::CRuntimeExc);
    failing = false;
    producer.EventExit();
    EXPECT_EQ(raw.written, Bytes(4, 0));
}

TEST(LinuxFlrEventProducer, ExceptionSafeLetsOtherTypesThrough) {
    ByteStream raw;
    // An int is no exception class, so this shows that EventExceptionSafe does not catch
    // everything.
    raw.onWrite = [](long) { throw 42; };
    CLinuxFlrStream stream(raw);
    CLinuxFlrEventProducer producer(stream);
    EXPECT_THROW(producer.EventExceptionSafe("x"), int);
}

// Oversized texts never leave half an event on the stream.
TEST(LinuxFlrEventProducer, OversizedFieldsKeepTheStreamInStep) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    CLinuxFlrEventProducer producer(stream);
    EXPECT_THROW(producer.EventBlockRetry(std::wstring(kMaxWStringChars + 1, L'a'), L"/t", 0, 1, 1),
                 exc::CRuntimeExc);
    // The oversized path is refused before even the event code is written, so the receiver never
    // sees an event without its fields.
    EXPECT_TRUE(raw.written.empty());

    producer.EventExceptionSafe(std::string(kMaxAStringBytes + 10, 'e'));
    ByteStream in(raw.written);
    CLinuxFlrStream reader(in);
    EXPECT_EQ(reader.ReadInt32(), EEvent::Exception);
    // An overlong exception text is cut to the limit instead of refused, so the failure is still
    // reported, and the length sent matches the bytes that follow.
    EXPECT_EQ(reader.ReadAString().size(), static_cast<std::size_t>(kMaxAStringBytes));
    EXPECT_EQ(in.position, in.input.size());
}

// Every event is one write of the byte stream, whatever its fields.
TEST(LinuxFlrEventProducer, EachEventIsOneWrite) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    CLinuxFlrEventProducer producer(stream);
    producer.EventStat(1, 2, 3);
    producer.EventBlockRetry(L"/s", L"/t", 0, 1, 1);
    producer.EventExceptionSafe("(Guest) x");
    producer.EventExit();
    EXPECT_EQ(raw.writeCalls, 4);
}

// Summed Stat events: totals unchanged, fewer events, and a sum never held back behind
// another event or a flush.
TEST(LinuxFlrEventProducer, SummedStatsKeepTotalsAndPrecedeOtherEvents) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    // The interval is long enough not to run out during the test, so only the call count, another
    // event or a flush can send a pending sum.
    CLinuxFlrEventProducer producer(stream, 60000);
    producer.EventStat(1, 0, 0);  // the first of an interval goes out at once
    EXPECT_EQ(raw.writeCalls, 1);
    for (int i = 0; i < 10; ++i) producer.EventStat(0, 1, 100);
    EXPECT_EQ(raw.writeCalls, 1) << "summed within the interval";
    producer.EventBlockRetry(L"/s", L"/t", 0, 1, 1);
    EXPECT_EQ(raw.writeCalls, 2) << "the sum and the retry request in one write";
    // Skips the first Stat: a 4-byte code and three 8-byte values make 28 bytes. What follows must
    // be the sum of the ten calls, 10 * 1 and 10 * 100, and only then the retry request.
    const Bytes afterFirst(raw.written.begin() + 28, raw.written.end());
    const Bytes sum = Concat({{1, 0, 0, 0}, Bytes(8, 0), LittleEndian(10L), LittleEndian(1000L)});
    ASSERT_GE(afterFirst.size(), sum.size());
    EXPECT_EQ(Bytes(afterFirst.begin(), afterFirst.begin() + static_cast<long>(sum.size())), sum);

    // kStatItems calls make a Stat go out even within the interval.
    const int before = raw.writeCalls;
    // The sum was sent with the retry request, so counting starts from zero here and exactly the
    // last of these calls triggers the write.
    for (int i = 0; i < CLinuxFlrEventProducer::kStatItems; ++i) producer.EventStat(0, 0, 1);
    EXPECT_EQ(raw.writeCalls, before + 1);

    producer.EventStat(0, 0, 7);
    producer.FlushStat();
    producer.FlushStat();  // nothing left: no empty event
    // One write came from the loop above and one from the first FlushStat.
    EXPECT_EQ(raw.writeCalls, before + 2);
    producer.EventStat(0, 0, 9);
    producer.EventExit();
    // The last 32 bytes are the pending Stat of 28 bytes and the 4-byte exit code, so EventExit
    // sends the sum before itself.
    const Bytes tail(raw.written.end() - 32, raw.written.end());
    EXPECT_EQ(tail, Concat({{1, 0, 0, 0}, Bytes(8, 0), Bytes(8, 0), LittleEndian(9L), {0, 0, 0, 0}}));
}
