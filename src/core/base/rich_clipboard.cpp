#include "core/base/rich_clipboard.h"

#include "support/log.h"
#include "support/regex.h"
#include "support/text.h"

#include <cstdio>
#include <exception>

namespace rich_clipboard {

namespace {

using support::Regex;

constexpr std::string_view HTML_OPEN = "<html><body>\r\n<!--StartFragment-->";
constexpr std::string_view HTML_CLOSE = "<!--EndFragment-->\r\n</body></html>";

constexpr const char* POWERSHELL_SCRIPT =
    "Add-Type -AssemblyName System.Windows.Forms; $html = [Console]::In.ReadToEnd(); "
    "[System.Windows.Forms.Clipboard]::SetText($html, [System.Windows.Forms.TextDataFormat]::Html)";

std::string ten_digits(size_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%010zu", value);
    return buffer;
}

}  // namespace

std::string markdown_to_html(std::string_view text) {
    // '.' stops at a line feed, so bold and italics never span lines.
    static const Regex BOLD(R"(\*\*(.*?)\*\*)");
    // The optional tail is lazy so that the shortest text wins ("*a* b*" -> "a").
    static const Regex ITALIC(R"((?<!\*)\*([^\s*](?:.*?[^\s*])??)\*(?!\*))");
    static const Regex H3(R"(^### (.*)$)", Regex::MULTILINE);
    static const Regex H2(R"(^## (.*)$)", Regex::MULTILINE);
    static const Regex H1(R"(^# (.*)$)", Regex::MULTILINE);
    static const Regex ITEM(R"(^- (.*)$)", Regex::MULTILINE);
    static const Regex RULE(R"(^-{3,}$)", Regex::MULTILINE);

    std::string html = support::text::replace_all(text, "&", "&amp;");
    html = support::text::replace_all(html, "<", "&lt;");
    html = support::text::replace_all(html, ">", "&gt;");
    html = BOLD.sub(html, "<b>\\1</b>");
    html = ITALIC.sub(html, "<i>\\1</i>");
    html = H3.sub(html, "<h3>\\1</h3>");
    html = H2.sub(html, "<h2>\\1</h2>");
    html = H1.sub(html, "<h1>\\1</h1>");
    html = ITEM.sub(html, "<li>\\1</li>");
    html = RULE.sub(html, "<hr>");
    html = support::text::replace_all(html, "\n", "<br>");
    return "<span style='font-family: Arial, sans-serif; font-size: 11pt;'>" + html + "</span>";
}

std::string html_format_payload(std::string_view fragment) {
    const size_t start_html = HTML_FORMAT_HEADER_SIZE;
    const size_t start_fragment = start_html + HTML_OPEN.size();
    const size_t end_fragment = start_fragment + fragment.size();
    const size_t end_html = end_fragment + HTML_CLOSE.size();
    std::string payload = "Version:0.9\r\nStartHTML:" + ten_digits(start_html) +
                          "\r\nEndHTML:" + ten_digits(end_html) +
                          "\r\nStartFragment:" + ten_digits(start_fragment) +
                          "\r\nEndFragment:" + ten_digits(end_fragment) + "\r\n";
    payload.reserve(end_html);
    payload += HTML_OPEN;
    payload += fragment;
    payload += HTML_CLOSE;
    return payload;
}

Platform current_platform() {
#if defined(_WIN32)
    return Platform::WINDOWS;
#elif defined(__APPLE__)
    return Platform::MAC;
#elif defined(__linux__)
    return Platform::LINUX;
#else
    return Platform::OTHER;
#endif
}

ProgramCall powershell_call(std::string_view fragment) {
    return {"powershell",
            {"-NoProfile", "-NonInteractive", "-Command", "-"},
            std::string(POWERSHELL_SCRIPT) + "\n" + std::string(fragment)};
}

ProgramCall xclip_call(std::string_view fragment) {
    return {"xclip", {"-selection", "clipboard", "-t", "text/html"}, std::string(fragment)};
}

ProgramCall textutil_call(std::string_view fragment) {
    return {"textutil", {"-convert", "rtf", "-stdin", "-stdout"}, std::string(fragment)};
}

ProgramCall pbcopy_call() {
    return {"pbcopy", {}, {}};
}

std::string describe_failure(const ProgramCall& call, const ProgramResult& result) {
    if (!result.started) {
        return call.program + " could not be started" + (result.error.empty() ? "" : ": " + result.error);
    }
    if (result.crashed) {
        return call.program + " did not finish" + (result.error.empty() ? "" : ": " + result.error);
    }
    return call.program + " exited with status " + std::to_string(result.exit_code);
}

bool copy_windows_native(std::string_view fragment, ClipboardBackend& backend) {
    try {
        return backend.set_windows_html_format(html_format_payload(fragment));
    } catch (const std::exception& e) {
        support::log_line(std::string("[Clipboard Native Error] ") + e.what());
    } catch (...) {
        support::log_line("[Clipboard Native Error] unknown error");
    }
    return false;
}

bool copy_windows_powershell(std::string_view fragment, ClipboardBackend& backend) {
    support::log_line("[Clipboard] Trying PowerShell fallback...");
    const ProgramCall call = powershell_call(fragment);
    try {
        const ProgramResult result = backend.run(call);
        if (result.ok()) return true;
        support::log_line("[Clipboard PS Error] " + describe_failure(call, result));
    } catch (const std::exception& e) {
        support::log_line(std::string("[Clipboard PS Error] ") + e.what());
    } catch (...) {
        support::log_line("[Clipboard PS Error] unknown error");
    }
    return false;
}

bool copy_mac(std::string_view fragment, ClipboardBackend& backend, std::string* error) {
    const ProgramCall convert = textutil_call(fragment);
    const ProgramCall paste = pbcopy_call();
    const ProgramResult result = backend.run_pipeline(convert, paste);
    if (result.ok()) return true;
    if (error) *error = result.error.empty() ? describe_failure(convert, result) : result.error;
    return false;
}

bool copy_linux(std::string_view fragment, ClipboardBackend& backend, std::string* error) {
    const ProgramCall call = xclip_call(fragment);
    const ProgramResult result = backend.run(call);
    if (result.ok()) return true;
    if (error) *error = describe_failure(call, result);
    return false;
}

void copy_plain(std::string_view text, ClipboardBackend& backend) {
    backend.set_plain_text(std::string(text));
}

bool copy(std::string_view text, Platform platform, ClipboardBackend& backend) {
    try {
        support::log_line("[Clipboard] Processing " + std::to_string(support::text::length(text)) +
                          " chars...");
        const std::string fragment = markdown_to_html(text);
        std::string error;
        bool copied = false;
        try {
            switch (platform) {
                case Platform::WINDOWS:
                    copied =
                        copy_windows_native(fragment, backend) || copy_windows_powershell(fragment, backend);
                    break;
                case Platform::MAC:
                    copied = copy_mac(fragment, backend, &error);
                    break;
                case Platform::LINUX:
                    copied = copy_linux(fragment, backend, &error);
                    break;
                case Platform::OTHER:
                    break;
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (copied) return true;
        if (!error.empty()) support::log_line("[Clipboard Error] Failed to set Rich Text: " + error);
        support::log_line("[Clipboard] Falling back to plain text.");
        copy_plain(text, backend);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Clipboard Error] ") + e.what());
    } catch (...) {
        support::log_line("[Clipboard Error] unknown error");
    }
    return false;
}

}  // namespace rich_clipboard
