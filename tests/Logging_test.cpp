/*
 * Tests the shared logger `cli_log` through both of its outputs: a sink installed by the test,
 * which gets level and text, and the default one, whose stderr output is caught in a temporary
 * file and parsed line by line. Level and sink belong to that one object, so what a test sets
 * would carry into the next without the fixture's teardown. The escaping test calls its function
 * directly and needs no fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Logging.h"

namespace {

using logging::cli_log;
using logging::level_t;

// Restores the default sink and level however a test ends.
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test's sink may refer to locals of its body, which are gone by now, so it must be
        // replaced before anything logs again.
        cli_log.set_sink({});
        cli_log.set_min_level(level_t::info);
    }
};

TEST_F(LoggingTest, HostSinkReceivesLevelAndLineAndMinLevelFilters) {
    std::mutex mutex;
    std::vector<std::pair<level_t, std::string>> lines;
    cli_log.set_sink([&](level_t level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, line);
    });
    cli_log.info("one");
    cli_log.warn("two");
    cli_log.err("three");
    cli_log.set_min_level(level_t::warn);
    cli_log.info("dropped");
    cli_log.err("four");
    // Five calls were made and one fell below `warn`. The assertion stops the test here on a wrong
    // count, since the indexing below needs four entries.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(level_t::info, std::string("one")));
    EXPECT_EQ(lines[1], std::make_pair(level_t::warn, std::string("two")));
    EXPECT_EQ(lines[2], std::make_pair(level_t::err, std::string("three")));
    EXPECT_EQ(lines[3], std::make_pair(level_t::err, std::string("four")));
    EXPECT_STREQ(logging::level_name(level_t::err), "error");
}

// "YYYY-MM-DD hh:mm:ss.mmm warn [<tid>] [LinuxFLR] t<n> <payload>"
bool IsWarnLine(const std::string& l, const std::string& payload) {
    // A '0' here stands for any digit; every other character must match exactly.
    const std::string stamp = "0000-00-00 00:00:00.000";
    if (l.size() < stamp.size()) return false;
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = l[i] >= '0' && l[i] <= '9';
        if (stamp[i] == '0' ? !digit : l[i] != stamp[i]) return false;
    }
    size_t pos = stamp.size();
    if (l.compare(pos, 7, " warn [") != 0) return false;
    pos += 7;
    const size_t close = l.find(']', pos);
    if (close == std::string::npos || close == pos) return false;
    for (size_t i = pos; i < close; ++i)
        if (l[i] < '0' || l[i] > '9') return false;
    const std::string rest = l.substr(close + 1);
    // 15 is the 13 characters of " [LinuxFLR] t", the thread digit and a space. Comparing the size
    // first keeps `rest[13]` in range, and '0' to '3' fits the four threads of the test below.
    return rest.size() == 15 + payload.size() && rest.compare(0, 13, " [LinuxFLR] t") == 0 &&
           rest[13] >= '0' && rest[13] <= '3' && rest.compare(14, std::string::npos, " " + payload) == 0;
}

// The default sink writes whole lines to stderr, never interleaved between threads.
TEST_F(LoggingTest, DefaultSinkWritesWholeLinesFromManyThreads) {
    char path[] = "/tmp/linuxflr_log_XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ::dup2(file, STDERR_FILENO);

    constexpr int kThreads = 4, kLines = 200;
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) cli_log.warn("[LinuxFLR] t" + std::to_string(t) + " " + payload);
        });
    // All writers must finish before stderr is put back, or late lines would miss the file.
    for (auto& t : threads) t.join();

    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    // The duplicated descriptor shares its offset with `file`, and the writes left it at the end,
    // hence the seek to the start.
    std::string text;
    ::lseek(file, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(file);

    std::istringstream in(text);
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(IsWarnLine(l, payload)) << l;
    // A lost line leaves the others well formed, so only the total of 4 * 200 = 800 shows it.
    EXPECT_EQ(count, kThreads * kLines);
}

// Names with control characters or bytes that are no UTF-8 show as `ls -b` shows them,
// so that one entry stays one line; valid UTF-8 passes unchanged.
TEST(LoggingEscape, ControlCharactersAndInvalidBytesAreEscaped) {
    // Escaped bytes without a short form become three octal digits: 0x1b gives \033.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain 'name' (x)", "plain 'name' (x)"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {std::string("nul\0x", 5), "nul\\000x"},
        {"esc\x1b[2Jx\x7f", "esc\\033[2Jx\\177"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff\xfe", "bad\\377\\376"},
        {"cut\xc3", "cut\\303"},                        // a sequence cut short
        {"over\xc0\xaf", "over\\300\\257"},             // an overlong '/'
        {"sur\xed\xa0\x80", "sur\\355\\240\\200"},       // a surrogate
        {"c1\xc2\x9b", "c1\\302\\233"},                 // a C1 control (CSI)
    };
    for (const auto& c : cases) EXPECT_EQ(logging::escape_line(c.in), c.out) << c.out;
}
}  // namespace
