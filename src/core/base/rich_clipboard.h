#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The rich clipboard without a GUI toolkit: the markdown-to-HTML conversion, the
// Windows "HTML Format" payload, the outside programs' command lines and the
// choice of platform path with its fallback. The means of copying (clipboard
// APIs, starting programs) come from a ClipboardBackend, which the UI implements.
namespace rich_clipboard {

// The HTML fragment for a model's markdown-flavoured text, wrapped in the Arial
// 11pt span.
std::string markdown_to_html(std::string_view text);

// Windows "HTML Format" payload: the 105-byte header with byte offsets, then the
// fragment between the StartFragment and EndFragment comments.
std::string html_format_payload(std::string_view fragment);
inline constexpr size_t HTML_FORMAT_HEADER_SIZE = 105;

enum class Platform { WINDOWS, MAC, LINUX, OTHER };
Platform current_platform();

// An outside program, started with an argument list (never through a shell), and
// the bytes written to its standard input.
struct ProgramCall {
    std::string program;
    std::vector<std::string> args;
    std::string input;
};

ProgramCall powershell_call(std::string_view fragment);
ProgramCall xclip_call(std::string_view fragment);
// macOS: textutil's standard output becomes pbcopy's standard input.
ProgramCall textutil_call(std::string_view fragment);
ProgramCall pbcopy_call();

struct ProgramResult {
    bool started = false;
    bool crashed = false;
    int exit_code = 0;
    std::string error;  // why it did not start or did not finish

    bool ok() const { return started && !crashed && exit_code == 0; }
};

// What a program's failure reads like in a console line.
std::string describe_failure(const ProgramCall& call, const ProgramResult& result);

class ClipboardBackend {
  public:
    virtual ~ClipboardBackend() = default;
    // Puts payload on the Windows clipboard under "HTML Format"; false when the
    // clipboard cannot be opened or the data cannot be handed over. Non-Windows
    // backends return false.
    virtual bool set_windows_html_format(const std::string& payload) = 0;
    // Starts the program, writes its input, closes the input and waits for it.
    virtual ProgramResult run(const ProgramCall& call) = 0;
    // Runs first with its standard output piped into second.
    virtual ProgramResult run_pipeline(const ProgramCall& first, const ProgramCall& second) = 0;
    virtual void set_plain_text(const std::string& text) = 0;
};

// The platform paths. Each prints its own console lines.
bool copy_windows_native(std::string_view fragment, ClipboardBackend& backend);
bool copy_windows_powershell(std::string_view fragment, ClipboardBackend& backend);
// On failure *error says why (for the "[Clipboard Error]" line).
bool copy_mac(std::string_view fragment, ClipboardBackend& backend, std::string* error);
bool copy_linux(std::string_view fragment, ClipboardBackend& backend, std::string* error);
void copy_plain(std::string_view text, ClipboardBackend& backend);

// Converts text and copies it by the platform's path; true for a rich copy, false
// after the plain-text fallback. Never throws.
bool copy(std::string_view text, Platform platform, ClipboardBackend& backend);

}  // namespace rich_clipboard
