/*
 * Checks that markdown is copied as HTML through the xclip program, and as plain text when that
 * fails. A shell script stands in for xclip: the fixture puts its folder on PATH, and the script
 * saves its arguments and input beside itself for the tests to read. The Qt clipboard starts with
 * the text "before", so a test can tell whether the plain fallback wrote to it.
 */
#include "ui/kit/rich_clipboard.h"
#include "support/log.h"
#include "ui/ui_test_support.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Puts a folder of fake programs first on PATH (or makes it all of PATH).
class RichClipboardLinux : public ::testing::Test {
  protected:
    void SetUp() override {
        if (rich_clipboard::current_platform() != rich_clipboard::Platform::LINUX) {
            GTEST_SKIP() << "the xclip path is the Linux one";
        }
        bin = ui_test::fresh_dir("bin");
        const char* path = std::getenv("PATH");
        // Copied into a string at once, because a later setenv may invalidate the pointer from
        // getenv.
        old_path = path ? path : "";
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    void use_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

    // A fake xclip that records its arguments and input and exits with status.
    void write_fake_xclip(int status) {
        const fs::path script = bin / "xclip";
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before it can be run.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "dir=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$dir/args.txt\"\n"
                                 "cat > \"$dir/input.txt\"\n"
                                 "exit "
                              << status << "\n";
        // Replaces the file's permissions; without the owner's execute bit the script could not be
        // started.
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        // The old PATH stays behind the folder because the script itself needs dirname and cat.
        use_path(bin.string() + ":" + old_path);
    }

    fs::path bin;
    std::string old_path;
    support::LogCapture log;
};

TEST_F(RichClipboardLinux, CopiesTheHtmlThroughXclip) {
    write_fake_xclip(0);
    const std::string text = "**bold** it's $(rm -rf x) `y` \"q\"\n- a";
    EXPECT_TRUE(ui::RichClipboard::copy(text));
    EXPECT_EQ(read_text(bin / "args.txt"), "-selection\nclipboard\n-t\ntext/html\n");
    // The text reaches xclip as bytes on its input, untouched by any shell.
    EXPECT_EQ(read_text(bin / "input.txt"), ui::RichClipboard::markdown_to_html(text));
    // The count covers the quotes, the backticks and the newline: 33 characters before the line
    // break, the break itself and 3 after it make 37.
    EXPECT_TRUE(log.contains("[Clipboard] Processing 37 chars..."));
    EXPECT_FALSE(log.contains("Falling back"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

TEST_F(RichClipboardLinux, WithoutXclipTheTextIsCopiedPlain) {
    use_path(bin.string());  // an empty folder: no xclip anywhere
    EXPECT_FALSE(ui::RichClipboard::copy("**plain** é"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("**plain** é"));
    EXPECT_TRUE(log.contains("[Clipboard Error] Failed to set Rich Text: xclip could not be started"));
    EXPECT_TRUE(log.contains("[Clipboard] Falling back to plain text."));
}

TEST_F(RichClipboardLinux, AFailingXclipCountsAsAFailedCopy) {
    // The script takes the whole input and only then fails, so the exit status alone decides. The
    // fallback holds the markdown source, not the HTML.
    write_fake_xclip(1);
    EXPECT_FALSE(ui::RichClipboard::copy("*text*"));
    EXPECT_EQ(read_text(bin / "input.txt"), ui::RichClipboard::markdown_to_html("*text*"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("*text*"));
    EXPECT_TRUE(log.contains("[Clipboard Error] Failed to set Rich Text: xclip exited with status 1"));
}

}  // namespace
