#pragma once

#include "core/base/rich_clipboard.h"

#include <string>
#include <string_view>

namespace ui {

// The means of copying on this machine: the Windows clipboard API, outside
// programs through QProcess (argument lists, never a shell) and Qt's clipboard
// for plain text. Programs that do not finish within the time limit are killed
// and count as failed.
class QtClipboardBackend : public rich_clipboard::ClipboardBackend {
  public:
    explicit QtClipboardBackend(int timeout_ms = 15000) : timeout_ms(timeout_ms) {}

    bool set_windows_html_format(const std::string& payload) override;
    rich_clipboard::ProgramResult run(const rich_clipboard::ProgramCall& call) override;
    rich_clipboard::ProgramResult run_pipeline(const rich_clipboard::ProgramCall& first,
                                               const rich_clipboard::ProgramCall& second) override;
    void set_plain_text(const std::string& text) override;

  private:
    int timeout_ms;
};

// Copies a model's markdown-flavoured output as formatted text: "HTML Format" on
// Windows (PowerShell as second try), RTF through textutil on macOS, text/html
// through xclip on Linux, plain text where none applies or the rich copy failed.
// No state; window thread only (the plain copy needs the GUI toolkit).
class RichClipboard {
  public:
    static std::string markdown_to_html(std::string_view text);
    // True when a rich copy was made, false after the plain-text fallback.
    static bool copy(std::string_view text);
    // The plain-text copy alone.
    static void _copy_plain(std::string_view text);
};

}  // namespace ui
