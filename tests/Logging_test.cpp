#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <regex>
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
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::make_pair(level_t::info, std::string("one")));
    EXPECT_EQ(lines[1], std::make_pair(level_t::warn, std::string("two")));
    EXPECT_EQ(lines[2], std::make_pair(level_t::err, std::string("three")));
    EXPECT_EQ(lines[3], std::make_pair(level_t::err, std::string("four")));
    EXPECT_STREQ(logging::level_name(level_t::err), "error");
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
    for (auto& t : threads) t.join();

    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    std::string text;
    ::lseek(file, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(file);

    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} warn \[\d+\] \[LinuxFLR\] t[0-3] p{300})");
    std::istringstream in(text);
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
