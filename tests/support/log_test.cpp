/*
 * Checks where log_line sends a line: to stdout while no sink is set, otherwise to the current
 * sink. LogCapture puts its own sink in place for its lifetime, and set_log_sink does so by hand.
 * The sink is shared by the whole process, so each test has to leave the previous one behind.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(Log, WritesToStdoutWithoutSink) {
    testing::internal::CaptureStdout();
    support::log_line("[Test] hello");
    support::log_line("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Test] hello\n\n");
}

TEST(LogCapture, CollectsLinesAndRestoresPreviousSink) {
    support::LogCapture outer;
    support::log_line("one");
    {
        support::LogCapture inner;
        support::log_line("two [x]");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"two [x]"});
        // contains looks for a part of a line, here "[x]" within "two [x]".
        EXPECT_TRUE(inner.contains("[x]"));
        EXPECT_FALSE(inner.contains("one"));
        inner.clear();
        EXPECT_TRUE(inner.lines().empty());
    }
    support::log_line("three");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "three"}));
}

TEST(LogCapture, EndingCaptureRestoresStdout) {
    { support::LogCapture capture; }
    testing::internal::CaptureStdout();
    support::log_line("back");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back\n");
}

TEST(LogCapture, ConcurrentLinesAreKeptWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 500;
    support::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                support::log_line("t" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = capture.lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    // 8 threads with 500 lines each give 4000 different texts; a set of the same size shows that
    // no line was stored twice.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

TEST(LogSink, SinkThatLogsItselfDoesNotDeadlock) {
    std::vector<std::string> seen;
    auto previous = support::set_log_sink([&seen](const std::string& line) {
        seen.push_back(line);
        // The nested line goes to stdout instead of back into this sink, which would recurse
        // without end.
        support::log_line("nested: " + line);
    });
    testing::internal::CaptureStdout();
    support::log_line("outer");
    std::string out = testing::internal::GetCapturedStdout();
    // The sink refers to the local seen, so it must be replaced before the test returns.
    support::set_log_sink(previous);
    EXPECT_EQ(seen, std::vector<std::string>{"outer"});
    EXPECT_EQ(out, "nested: outer\n");
}

}  // namespace
