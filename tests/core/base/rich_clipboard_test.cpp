/*
 * Checks the path of a rich-text copy: Markdown becomes an HTML fragment, the fragment is wrapped
 * in a payload with byte offsets or handed to a system program, and plain text is the last resort.
 * The conversion, payload and command tests call their functions directly. The copy tests pass a
 * scripted backend that records the requests and returns or throws what the test chose, so no real
 * clipboard or program is touched; captured log lines show which branch was taken.
 */
#include "core/base/rich_clipboard.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rc = rich_clipboard;

namespace {

// Expected wrapper of a converted text. The empty input gets it too, so markdown_to_html("") is an
// empty span and not an empty string.
std::string span(const std::string& inner) {
    return "<span style='font-family: Arial, sans-serif; font-size: 11pt;'>" + inner + "</span>";
}

struct MarkdownCase {
    const char* input;
    const char* inner;
};

// The table fixes the edges of each rule. Rules, headings and list items count only at the start
// of a line, and a heading needs a blank after its marks. Bold and italic must close on the same
// line, and a star next to a blank does not open or close italic, which keeps "2 * 3 * 4" intact.
// Existing entities are escaped again, so "&lt;" becomes "&amp;lt;".
TEST(RichClipboardMarkdown, ConvertsByTheRules) {
    const MarkdownCase cases[] = {
        {"**bold** and *it*", "<b>bold</b> and <i>it</i>"},
        {"2 * 3 * 4", "2 * 3 * 4"},
        {"a < b & c", "a &lt; b &amp; c"},
        {"&lt;", "&amp;lt;"},
        {"---", "<hr>"},
        {"-----", "<hr>"},
        {"--- x", "--- x"},
        {"- item", "<li>item</li>"},
        {"-- x", "-- x"},
        {"# Title\nbody", "<h1>Title</h1><br>body"},
        {"## Sub\n### Small", "<h2>Sub</h2><br><h3>Small</h3>"},
        {"#NoSpace", "#NoSpace"},
        {"text # not a heading", "text # not a heading"},
        {"****", "<b></b>"},
        {"**a** **b**", "<b>a</b> <b>b</b>"},
        {"**across\nlines**", "**across<br>lines**"},
        {"*a* b*", "<i>a</i> b*"},
        {"* loose*", "* loose*"},
        {"*loose *", "*loose *"},
        {"*across\nlines*", "*across<br>lines*"},
        {"*ä* and *ß x*", "<i>ä</i> and <i>ß x</i>"},
        {"- **x** and *y*", "<li><b>x</b> and <i>y</i></li>"},
        {"> quote", "&gt; quote"},
        {"a\r\nb", "a\r<br>b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rc::markdown_to_html(c.input), span(c.inner)) << "input: " << c.input;
    }
}

struct HeaderOffsets {
    size_t start_html, end_html, start_fragment, end_fragment;
};

// Reads one ten-digit offset from the payload header. The leading line break in the search ties
// the key to the start of a line; it works because the Version line comes before the four offsets.
// A missing key or a field that is not ten digits gives nullopt.
std::optional<size_t> read_offset(const std::string& payload, const std::string& key) {
    const size_t at = payload.find("\r\n" + key + ":");
    if (at == std::string::npos) return std::nullopt;
    // The 3 covers the line break (two bytes) and the colon, so the substring starts at the first
    // digit.
    const std::string digits = payload.substr(at + key.size() + 3, 10);
    if (digits.size() != 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoul(digits);
}

// An unreadable offset becomes 0, which cannot pass for a real one because the header alone takes
// 105 bytes.
HeaderOffsets offsets(const std::string& payload) {
    return {read_offset(payload, "StartHTML").value_or(0), read_offset(payload, "EndHTML").value_or(0),
            read_offset(payload, "StartFragment").value_or(0),
            read_offset(payload, "EndFragment").value_or(0)};
}

// The numbers add up by hand: the header is 105 bytes, the opening tags and start marker take 34
// more, so the fragment starts at 139. Its 15 bytes end at 154, and the 34 bytes of end marker and
// closing tags bring the payload to 188.
TEST(RichClipboardPayload, FifteenByteFragmentGivesThePublishedOffsets) {
    const std::string fragment = "<b>fifteen</b>!";
    ASSERT_EQ(fragment.size(), 15u);
    const std::string payload = rc::html_format_payload(fragment);
    EXPECT_EQ(payload.substr(0, rc::HTML_FORMAT_HEADER_SIZE),
              "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000188\r\n"
              "StartFragment:0000000139\r\nEndFragment:0000000154\r\n");
    EXPECT_EQ(payload.substr(105),
              "<html><body>\r\n<!--StartFragment--><b>fifteen</b>!<!--EndFragment-->\r\n</body></html>");
}

// The start offsets stay fixed for any fragment length because the offsets are zero-padded to ten
// digits. The 5000-byte fragment needs more digits and the umlauts and Japanese text take several
// bytes per character, so a count of characters would fail here.
TEST(RichClipboardPayload, OffsetsCountUtf8BytesAndPointAtTheirParts) {
    for (const std::string& fragment : {std::string(), std::string("äöü — 日本"), std::string(5000, 'x'),
                                        rc::markdown_to_html("# Größe\n**fett**")}) {
        const std::string payload = rc::html_format_payload(fragment);
        const HeaderOffsets o = offsets(payload);
        EXPECT_EQ(o.start_html, 105u);
        EXPECT_EQ(o.start_fragment, 139u);
        EXPECT_EQ(o.end_fragment, 139u + fragment.size());
        EXPECT_EQ(o.end_html, payload.size());
        EXPECT_EQ(payload.compare(o.start_html, 6, "<html>"), 0);
        EXPECT_EQ(payload.substr(o.start_fragment, o.end_fragment - o.start_fragment), fragment);
        EXPECT_EQ(payload.substr(o.end_fragment, 18), "<!--EndFragment-->");
    }
}

// The sample text holds a quote, a dollar expression and backticks, all special to a shell. The
// argument lists are fixed words and the fragment travels only as input, so none of these needs
// quoting.
TEST(RichClipboardCommands, ProgramsGetArgumentListsAndTheFragmentOnInput) {
    const std::string fragment = rc::markdown_to_html("it's $(x) `y`");
    const rc::ProgramCall xclip = rc::xclip_call(fragment);
    EXPECT_EQ(xclip.program, "xclip");
    EXPECT_EQ(xclip.args, (std::vector<std::string>{"-selection", "clipboard", "-t", "text/html"}));
    EXPECT_EQ(xclip.input, fragment);

    const rc::ProgramCall ps = rc::powershell_call(fragment);
    EXPECT_EQ(ps.program, "powershell");
    EXPECT_EQ(ps.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "-"}));
    // With "-Command -" PowerShell takes its script from standard input. The script is the first
    // line, and its ReadToEnd call picks up the fragment that follows the line break.
    EXPECT_EQ(
        ps.input,
        "Add-Type -AssemblyName System.Windows.Forms; $html = [Console]::In.ReadToEnd(); "
        "[System.Windows.Forms.Clipboard]::SetText($html, [System.Windows.Forms.TextDataFormat]::Html)\n" +
            fragment);

    const rc::ProgramCall textutil = rc::textutil_call(fragment);
    EXPECT_EQ(textutil.program, "textutil");
    EXPECT_EQ(textutil.args, (std::vector<std::string>{"-convert", "rtf", "-stdin", "-stdout"}));
    EXPECT_EQ(textutil.input, fragment);
    EXPECT_EQ(rc::pbcopy_call().program, "pbcopy");
    EXPECT_TRUE(rc::pbcopy_call().args.empty());
}

// Scripted means of copying that records what it was asked to do.
class FakeBackend : public rc::ClipboardBackend {
  public:
    bool native_result = false;
    bool native_throws = false;
    // In order: the program started, it did not finish, its exit status, and the error text. The
    // default is a normal exit with status 0, so a test that changes nothing sees success.
    rc::ProgramResult program_result{true, false, 0, {}};
    bool program_throws = false;

    std::vector<std::string> native_payloads;
    std::vector<rc::ProgramCall> calls;
    std::optional<std::string> plain;

    // The payload is recorded before the throw, so a failed attempt still shows up in
    // native_payloads.
    bool set_windows_html_format(const std::string& payload) override {
        native_payloads.push_back(payload);
        if (native_throws) throw std::runtime_error("clipboard exploded");
        return native_result;
    }
    rc::ProgramResult run(const rc::ProgramCall& call) override {
        calls.push_back(call);
        if (program_throws) throw std::runtime_error("spawn exploded");
        return program_result;
    }
    // Both halves of the pipeline are logged as two consecutive calls, first then second. The
    // program_throws switch has no effect here, only in run.
    rc::ProgramResult run_pipeline(const rc::ProgramCall& first, const rc::ProgramCall& second) override {
        calls.push_back(first);
        calls.push_back(second);
        return program_result;
    }
    void set_plain_text(const std::string& text) override { plain = text; }
};

rc::ProgramResult not_started() {
    return {false, false, 0, "No such file or directory"};
}
rc::ProgramResult exited(int status) {
    return {true, false, status, {}};
}

class RichClipboardCopy : public ::testing::Test {
  protected:
    const std::string text = "**héllo**";
    const std::string fragment = rc::markdown_to_html(text);
    FakeBackend backend;
    support::LogCapture log;
};

TEST_F(RichClipboardCopy, CountsCharactersNotBytes) {
    // The text has 9 characters but 10 bytes, since é takes two in UTF-8.
    rc::copy(text, rc::Platform::LINUX, backend);
    EXPECT_TRUE(log.contains("[Clipboard] Processing 9 chars..."));
}

TEST_F(RichClipboardCopy, LinuxUsesXclipWithTheFragment) {
    EXPECT_TRUE(rc::copy(text, rc::Platform::LINUX, backend));
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].program, "xclip");
    EXPECT_EQ(backend.calls[0].input, fragment);
    EXPECT_FALSE(backend.plain);
    EXPECT_FALSE(log.contains("Falling back"));
}

// Each way a program can fail has its own wording in the log: not started, non-zero exit, or not
// finished. On the Mac the reason names textutil, the first program of the pipeline.
TEST_F(RichClipboardCopy, FailedProgramsFallBackToPlainText) {
    struct Case {
        rc::Platform platform;
        rc::ProgramResult result;
        const char* reason;
    };
    const Case cases[] = {
        {rc::Platform::LINUX, not_started(), "xclip could not be started: No such file or directory"},
        {rc::Platform::LINUX, exited(1), "xclip exited with status 1"},
        {rc::Platform::LINUX, {true, true, 0, "killed"}, "xclip did not finish: killed"},
        {rc::Platform::MAC, exited(2), "textutil exited with status 2"},
    };
    for (const auto& c : cases) {
        // A fresh backend per case keeps the plain text of one case from satisfying the check of
        // the next.
        FakeBackend fake;
        fake.program_result = c.result;
        log.clear();
        EXPECT_FALSE(rc::copy(text, c.platform, fake)) << c.reason;
        EXPECT_EQ(fake.plain, text) << c.reason;
        EXPECT_TRUE(log.contains(std::string("[Clipboard Error] Failed to set Rich Text: ") + c.reason))
            << c.reason;
        EXPECT_TRUE(log.contains("[Clipboard] Falling back to plain text.")) << c.reason;
    }
}

TEST_F(RichClipboardCopy, ErrorRaisedByAProgramRunFallsBack) {
    backend.program_throws = true;
    EXPECT_FALSE(rc::copy(text, rc::Platform::LINUX, backend));
    EXPECT_EQ(backend.plain, text);
    EXPECT_TRUE(log.contains("[Clipboard Error] Failed to set Rich Text: spawn exploded"));
}

TEST_F(RichClipboardCopy, MacPipesTextutilIntoPbcopy) {
    EXPECT_TRUE(rc::copy(text, rc::Platform::MAC, backend));
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[0].program, "textutil");
    EXPECT_EQ(backend.calls[0].input, fragment);
    EXPECT_EQ(backend.calls[1].program, "pbcopy");
    EXPECT_FALSE(backend.plain);
}

// An unknown system has no rich copy to try, so false here means only that plain text was used; no
// failure is logged.
TEST_F(RichClipboardCopy, OtherSystemsCopyPlainTextWithoutAnErrorLine) {
    EXPECT_FALSE(rc::copy(text, rc::Platform::OTHER, backend));
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_EQ(backend.plain, text);
    EXPECT_FALSE(log.contains("[Clipboard Error]"));
    EXPECT_TRUE(log.contains("[Clipboard] Falling back to plain text."));
}

TEST_F(RichClipboardCopy, WindowsNativeCopyTakesThePayloadAndNothingElse) {
    backend.native_result = true;
    EXPECT_TRUE(rc::copy(text, rc::Platform::WINDOWS, backend));
    ASSERT_EQ(backend.native_payloads.size(), 1u);
    EXPECT_EQ(backend.native_payloads[0], rc::html_format_payload(fragment));
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_FALSE(backend.plain);
}

// An exception from the native call is caught and logged, and the copy still counts as rich when
// PowerShell succeeds, hence true and no plain text.
TEST_F(RichClipboardCopy, WindowsFallsBackToPowerShell) {
    backend.native_throws = true;
    EXPECT_TRUE(rc::copy(text, rc::Platform::WINDOWS, backend));
    EXPECT_TRUE(log.contains("[Clipboard Native Error] clipboard exploded"));
    EXPECT_TRUE(log.contains("[Clipboard] Trying PowerShell fallback..."));
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].program, "powershell");
    EXPECT_FALSE(backend.plain);
}

TEST_F(RichClipboardCopy, WindowsCopiesPlainTextWhenPowerShellFails) {
    // The native call returns false here without throwing, and that alone is enough to move on to
    // PowerShell.
    for (const rc::ProgramResult& result : {not_started(), exited(1)}) {
        FakeBackend fake;
        fake.program_result = result;
        log.clear();
        EXPECT_FALSE(rc::copy(text, rc::Platform::WINDOWS, fake));
        EXPECT_TRUE(log.contains("[Clipboard PS Error] powershell"));
        EXPECT_TRUE(log.contains("[Clipboard] Falling back to plain text."));
        EXPECT_EQ(fake.plain, text);
    }
}

}  // namespace
