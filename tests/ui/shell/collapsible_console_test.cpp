/*
 * Exercises the console widget as a text sink: direct writes, writes queued from other threads,
 * and its takeover of std::cout, std::cerr and the log. Text from another thread reaches the
 * widget only when the window thread runs events, so the tests join the writer first and then
 * either wait for the text or destroy the console while it is still queued. In the latter case the
 * text must come out on standard error, which a helper redirects to a temporary file at descriptor
 * level.
 */
#include "ui/shell/collapsible_console.h"
#include "support/log.h"
#include "ui/ui_test_support.h"

#include <QPlainTextEdit>
#include <QPointer>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using ui::CollapsibleConsole;
using ui_test::wait_for;

// Catches what reaches file descriptor 2 while alive.
class StderrCapture {
  public:
    StderrCapture() : path(ui_test::fresh_dir("stderr") / "stderr.txt") {
        // Text buffered before the capture belongs to the old target, so it is flushed before the
        // descriptor is switched.
        std::fflush(stderr);
        saved = ::dup(2);
        std::FILE* file = std::fopen(path.c_str(), "w");
        ::dup2(::fileno(file), 2);
        // Closes only the extra descriptor; number 2 stays open on the file.
        std::fclose(file);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so later output goes to the real standard error again.
    std::string text() {
        restore();
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

  private:
    void restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        // Marks the descriptor as restored, so the destructor does nothing after text() has run.
        saved = -1;
    }
    std::filesystem::path path;
    int saved = -1;
};

QString shown(const CollapsibleConsole& console) {
    return console.text_area()->toPlainText();
}

TEST(CollapsibleConsole, IsAReadOnlyCourierAreaOfTheGivenHeight) {
    CollapsibleConsole standard(nullptr);
    EXPECT_EQ(standard.maximumHeight(), 150);
    EXPECT_EQ(standard.minimumHeight(), 150);
    CollapsibleConsole low(nullptr, 80);
    EXPECT_EQ(low.maximumHeight(), 80);
    EXPECT_TRUE(standard.text_area()->isReadOnly());
    EXPECT_EQ(standard.text_area()->font().family(), QStringLiteral("Courier"));
    EXPECT_EQ(standard.text_area()->font().pointSize(), 12);
}

TEST(CollapsibleConsole, WritesAppendAndCallBackButEmptyTextDoesNothing) {
    int calls = 0;
    CollapsibleConsole console(nullptr, 150, [&] { ++calls; });
    console.write("first ");
    console.write("");
    console.write("sécond\n");
    console.flush();
    EXPECT_EQ(shown(console), QStringLiteral("first sécond\n"));
    // Three writes but two callbacks, since the empty one is skipped.
    EXPECT_EQ(calls, 2);
}

TEST(CollapsibleConsole, TextsFromOtherThreadsKeepTheirOrder) {
    int calls = 0;
    CollapsibleConsole console(nullptr, 150, [&] { ++calls; });
    QString expected;
    for (int i = 0; i < 200; ++i) expected += QStringLiteral("line %1\n").arg(i);
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) console.write("line " + std::to_string(i) + "\n");
    });
    // No events have run yet, so all 200 lines are still pending when "end" is written; appending
    // it at once would put it ahead of them.
    writer.join();
    // Written later on the window thread, so it must come after them.
    console.write("end");
    expected += QStringLiteral("end");
    ASSERT_TRUE(wait_for([&] { return shown(console).endsWith(QStringLiteral("end")); }));
    EXPECT_EQ(shown(console), expected);
    // One callback per write: 200 from the thread plus "end".
    EXPECT_EQ(calls, 201);
}

TEST(CollapsibleConsole, QueuedTextOfADestroyedConsoleGoesToStandardError) {
    StderrCapture err;
    auto console = std::make_unique<CollapsibleConsole>(nullptr);
    auto write = console->writer();
    // Joined without running events, so the text is still queued when the console goes; the writer
    // itself outlives the console.
    std::thread([&] { write("queued from a thread\n"); }).join();
    console.reset();
    write("after the end\n");
    EXPECT_EQ(err.text(), "queued from a thread\nafter the end\n");
}

TEST(CollapsibleConsole, TakesOverTheStandardStreamsUntilItIsGone) {
    // Taken before the takeover, to check that destroying the console puts the same buffers back.
    std::streambuf* const own_out = std::cout.rdbuf();
    std::streambuf* const own_err = std::cerr.rdbuf();
    auto console = std::make_unique<CollapsibleConsole>(nullptr);
    console->install_std_streams();
    support::log_line("[System] ready");
    std::cout << "to stdout\n";
    std::cerr << "to stderr" << std::endl;
    std::thread([] { support::log_line("[Run] from a thread"); }).join();
    ASSERT_TRUE(wait_for([&] { return shown(*console).contains(QStringLiteral("from a thread")); }));
    EXPECT_EQ(shown(*console), QStringLiteral("[System] ready\nto stdout\nto stderr\n[Run] from a thread\n"));

    // Must be in place before the console is destroyed, so the late line lands in the file.
    StderrCapture err;
    auto write = console->writer();
    console.reset();
    EXPECT_EQ(std::cout.rdbuf(), own_out);
    EXPECT_EQ(std::cerr.rdbuf(), own_err);
    write("late line\n");
    {
        support::LogCapture log;  // the log has no console sink left to restore over
        support::log_line("after");
        EXPECT_TRUE(log.contains("after"));
    }
    // "after" went to the log capture, so only the late write is here.
    EXPECT_EQ(err.text(), "late line\n");
}

}  // namespace
