#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/BinaryStream.h"
#include "platform/Util.h"
#include "platform/RuntimeExc.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;
constexpr auto kStillBlocked = 50ms;

std::vector<char> Pattern(size_t size) {
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return data;
}

// Expects `f` to throw exc::CRuntimeExc whose text contains `text`.
void ExpectRuntimeExc(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

// A connected pair of streams of one kind, with a way to close one end's descriptors
// (or the stream) as a crashed peer would.
struct StreamPair {
    std::unique_ptr<io::binary_stream_tt, std::function<void(io::binary_stream_tt*)>> a, b;
};

template <typename S>
std::unique_ptr<io::binary_stream_tt, std::function<void(io::binary_stream_tt*)>> Hold(std::unique_ptr<S> s) {
    return {s.release(), [](io::binary_stream_tt* p) { delete static_cast<S*>(p); }};
}

StreamPair MakeSocketPair() {
    auto [a, b] = io::fd_stream_t::SocketPair();
    return {Hold(std::move(a)), Hold(std::move(b))};
}

// Two pipes, one per direction, as a host connecting stdin/stdout would use.
StreamPair MakePipePair() {
    int ab[2], ba[2];
    if (::pipe2(ab, O_CLOEXEC) != 0 || ::pipe2(ba, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return {Hold(std::make_unique<io::fd_stream_t>(ba[0], ab[1], true)),
            Hold(std::make_unique<io::fd_stream_t>(ab[0], ba[1], true))};
}

StreamPair MakeMemoryPair() {
    auto [a, b] = io::memory_stream_t::Pair();
    return {Hold(std::move(a)), Hold(std::move(b))};
}

// A ring far smaller than the transfers and of no round size: every write waits for
// room, in pieces, while the reader frees it byte by byte.
StreamPair MakeSmallMemoryPair() {
    auto [a, b] = io::memory_stream_t::Pair(1001);
    return {Hold(std::move(a)), Hold(std::move(b))};
}

struct Kind {
    const char* name;
    StreamPair (*make)();
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class StreamTest : public ::testing::TestWithParam<Kind> {};

TEST_P(StreamTest, LargeTransferBothWaysArrivesWhole) {
    auto pair = GetParam().make();
    // Larger than any pipe, socket or memory buffer, so that writes are partial and
    // both ends must run at once.
    const auto data = Pattern(9 * 1024 * 1024 + 17);
    auto writer = std::async(std::launch::async, [&] {
        pair.a->write(data.data(), 3);
        pair.a->write(data.data() + 3, static_cast<long>(data.size() - 3));
        pair.a->write("tail", 4);
    });
    auto echo = std::async(std::launch::async, [&] { pair.b->write("pong", 4); });

    std::vector<char> got(data.size());
    // Small reads first (served from a read buffer), then one large read.
    for (size_t i = 0; i < 10; ++i) pair.b->read(got.data() + i, 1);
    pair.b->read(got.data() + 10, static_cast<long>(got.size() - 10));
    char tail[4];
    pair.b->read(tail, 4);
    char pong[4];
    pair.a->read(pong, 4);
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    writer.get();
    echo.get();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(std::string(tail, 4), "tail");
    EXPECT_EQ(std::string(pong, 4), "pong");
}

TEST_P(StreamTest, ReadReturnsAsSoonAsTheAskedBytesAreThere) {
    auto pair = GetParam().make();
    pair.a->write("abc", 3);
    // Only three bytes were sent: a read of two must not wait to fill any buffer.
    auto reader = std::async(std::launch::async, [&] {
        char buf[2];
        pair.b->read(buf, 2);
        return std::string(buf, 2);
    });
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(reader.get(), "ab");
    char c;
    pair.b->read(&c, 1);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(pair.b->read(&c, 0), 0);
}

TEST_P(StreamTest, EndOfStreamIsClosedByPeer) {
    auto pair = GetParam().make();
    pair.a->write("xy", 2);
    pair.a.reset();
    char buf[2];
    pair.b->read(buf, 2);  // what was written before the close still arrives
    ExpectRuntimeExc([&] { pair.b->read(buf, 1); }, "Connection closed by peer");
}

TEST_P(StreamTest, WriteToClosedPeerThrowsWithoutSigPipe) {
    // SIGPIPE must neither kill the process nor be left pending.
    auto pair = GetParam().make();
    pair.b.reset();
    const auto data = Pattern(256 * 1024);
    ExpectRuntimeExc([&] { pair.a->write(data.data(), static_cast<long>(data.size())); }, "Connection closed by peer");
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_P(StreamTest, BreakOffEndsABlockedRead) {
    auto pair = GetParam().make();
    auto reader = std::async(std::launch::async, [&] {
        char buf[8];
        pair.a->read(buf, 8);
    });
    EXPECT_EQ(reader.wait_for(kStillBlocked), std::future_status::timeout);
    pair.a->BreakOff();
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW(reader.get(), exc::CRuntimeExc);
    char c;
    EXPECT_THROW(pair.a->read(&c, 1), exc::CRuntimeExc);  // and every later one
    EXPECT_THROW(pair.a->write(&c, 1), exc::CRuntimeExc);
}

TEST_P(StreamTest, BreakOffEndsABlockedWrite) {
    auto pair = GetParam().make();
    // Nobody reads b: the writer fills every buffer and blocks.
    const auto data = Pattern(16 * 1024 * 1024);
    auto writer = std::async(std::launch::async, [&] { pair.a->write(data.data(), static_cast<long>(data.size())); });
    EXPECT_EQ(writer.wait_for(kStillBlocked), std::future_status::timeout);
    pair.a->BreakOff();
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW(writer.get(), exc::CRuntimeExc);
}

void NoteSignal(int) {}

// Signals without SA_RESTART interrupt poll/read/write with EINTR; transfers go on.
TEST_P(StreamTest, SignalsDoNotBreakBlockedTransfers) {
    struct sigaction action {}, old {};
    action.sa_handler = &NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    auto pair = GetParam().make();
    const auto data = Pattern(8 * 1024 * 1024);
    std::vector<char> got(data.size());
    // Plain threads, joined at the end: their ids stay valid for pthread_kill until then.
    std::promise<void> readDone, writeDone;
    auto readFuture = readDone.get_future(), writeFuture = writeDone.get_future();
    std::thread reader([&] {
        try {
            pair.b->read(got.data(), static_cast<long>(got.size()));
            readDone.set_value();
        } catch (...) {
            readDone.set_exception(std::current_exception());
        }
    });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(2ms);
        ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    std::thread writer([&] {
        try {
            pair.a->write(data.data(), static_cast<long>(data.size()));
            writeDone.set_value();
        } catch (...) {
            writeDone.set_exception(std::current_exception());
        }
    });
    for (int i = 0; i < 5 && writeFuture.wait_for(1ms) != std::future_status::ready; ++i) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    const bool ended = readFuture.wait_for(kBound) == std::future_status::ready &&
                       writeFuture.wait_for(kBound) == std::future_status::ready;
    if (!ended) {
        pair.a->BreakOff();
        pair.b->BreakOff();
    }
    reader.join();
    writer.join();
    ASSERT_TRUE(ended);
    EXPECT_NO_THROW(readFuture.get());
    EXPECT_NO_THROW(writeFuture.get());
    EXPECT_TRUE(got == data);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_P(StreamTest, NegativeCountIsRefused) {
    auto pair = GetParam().make();
    char c = 0;
    EXPECT_THROW(pair.a->write(&c, -1), exc::CRuntimeExc);
    EXPECT_THROW(pair.a->read(&c, -1), exc::CRuntimeExc);
}

// A side about to end its connection learns when the peer has read what it sent.
TEST_P(StreamTest, WaitDrainedTellsWhenThePeerHasReadEverything) {
    auto pair = GetParam().make();
    EXPECT_TRUE(pair.a->WaitDrained(0));
    const auto data = Pattern(1000);
    pair.a->write(data.data(), static_cast<long>(data.size()));
    EXPECT_FALSE(pair.a->WaitDrained(20));

    std::vector<char> got(data.size());
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        pair.b->read(got.data(), static_cast<long>(got.size()));
    });
    EXPECT_TRUE(pair.a->WaitDrained(static_cast<int>(std::chrono::milliseconds(kBound).count())));
    reader.get();
    EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         ::testing::Values(Kind{"Socket", &MakeSocketPair}, Kind{"Pipe", &MakePipePair},
                                           Kind{"Memory", &MakeMemoryPair},
                                           Kind{"SmallMemory", &MakeSmallMemoryPair}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream never switches a host's descriptor to non-blocking mode, and still a
// write blocked on a full blocking pipe ends on break-off.
TEST(FdStream, BreakOffEndsWriteToBlockingPipeAndLeavesModeAlone) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int flagsBefore = ::fcntl(p[1], F_GETFL);
    auto stream = std::make_unique<io::fd_stream_t>(p[0], p[1], true);
    EXPECT_EQ(::fcntl(p[1], F_GETFL), flagsBefore);
    const auto data = Pattern(4 * 1024 * 1024);
    auto writer = std::async(std::launch::async, [&] { stream->write(data.data(), static_cast<long>(data.size())); });
    EXPECT_EQ(writer.wait_for(kStillBlocked), std::future_status::timeout);
    stream->BreakOff();
    ASSERT_EQ(writer.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW(writer.get(), exc::CRuntimeExc);
}

TEST(FdStream, ErrorCarriesSystemText) {
    // A descriptor number far above any in use, so that no descriptor the stream
    // opens itself can take it.
    int stale = 900;
    while (::fcntl(stale, F_GETFD) != -1) ++stale;
    io::fd_stream_t stream(stale, stale, false);
    char c = 0;
    ExpectRuntimeExc([&] { stream.read(&c, 1); }, util::str_from_errno(EBADF));
    ExpectRuntimeExc([&] { stream.write(&c, 1); }, util::str_from_errno(EBADF));
}

TEST(MemoryStream, CloseLetsPeerReadWhatWasWritten) {
    auto pair = io::memory_stream_t::Pair();
    auto& a = pair.first;
    auto& b = pair.second;
    a->write("hello", 5);
    a->Close();
    ExpectRuntimeExc([&] { b->write("x", 1); }, "Connection closed by peer");
    char buf[5];
    b->read(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ExpectRuntimeExc([&] { b->read(buf, 1); }, "Connection closed by peer");
}

}  // namespace

namespace {

// Small writes collect until Flush; a large one goes out after them, in order; reads
// pass through; what is buffered counts as not read by the peer.
TEST(BufferedWriter, CollectsSmallWritesAndKeepsTheOrder) {
    auto [a, b] = io::memory_stream_t::Pair();
    io::buffered_writer_t writer(*a, 1024);
    const auto data = Pattern(io::buffered_writer_t::kDirectBytes + 3000);
    const char* p = data.data();
    writer.write(p, 100);
    writer.write(p + 100, 100);
    EXPECT_EQ(writer.Buffered(), 200u);
    EXPECT_EQ(a->Unread(), 0);
    EXPECT_FALSE(writer.WaitDrained(0)) << "buffered bytes are not read yet";
    writer.Flush();
    EXPECT_EQ(writer.Buffered(), 0u);
    EXPECT_EQ(a->Unread(), 200);

    writer.write(p + 200, 10);
    writer.write(p + 210, io::buffered_writer_t::kDirectBytes);  // goes out after the 10 bytes
    long at = 210 + io::buffered_writer_t::kDirectBytes;
    writer.write(p + at, 1000);
    writer.write(p + at + 1000, 100);  // does not fit: the 1000 go out first
    EXPECT_EQ(writer.Buffered(), 100u);
    writer.Flush();
    const long total = at + 1100;
    std::vector<char> got(static_cast<size_t>(total));
    b->read(got.data(), total);
    EXPECT_EQ(got, std::vector<char>(data.begin(), data.begin() + total));
    EXPECT_TRUE(writer.WaitDrained(static_cast<int>(std::chrono::milliseconds(kBound).count())));

    const char reply[3] = {'a', 'b', 'c'};
    b->write(reply, 3);
    char in[3];
    writer.read(in, 3);
    EXPECT_EQ(std::string(in, 3), "abc");
}

}  // namespace
