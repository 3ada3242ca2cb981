/*
 * Re-reads a linked cabinet entry from its source, a Google Drive document or a local file, and
 * stores the fresh text in its place. refresh_specific_file takes the link and the auto-refresh
 * flag out of the stored text, fetches the new content, appends both again and stores the result.
 * The new text then goes to refresh_children, which looks up the matching section for each entry
 * filed below. A failure before the store leaves the entry as it was and gives false.
 */
#include "core/cabinet/source_refresh.h"

#include "core/cabinet/google_import.h"
#include "core/workspace/workspace.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/log.h"
#include "support/text.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

namespace core {
namespace {

constexpr std::string_view GDRIVE_PREFIX = GDRIVE_LINK_PREFIX;

// substr cuts its length to what s holds, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// A child whose section no longer exists in the new text keeps its old content and is only logged.
// The same holds for all children when slicing gives no sections, then without a log line.
void refresh_children(orvex::FileCabinet& cabinet, const std::string& filename, const std::string& new_text,
                      const std::vector<std::string>& children) {
    if (children.empty()) return;
    const orvex::SliceMap sections = orvex::slice_document(new_text, -1, false);
    if (sections.empty()) return;
    for (const std::string& child : children) {
        const std::string last = orvex::key_title(child);
        const std::string spaced = support::text::replace_all(last, "_", " ");
        const std::string* found = nullptr;
        for (const auto& [title, content] : sections) {
            // The title is brought into the form of a key: "Q1 > Sales Plan" becomes
            // "Q1_>_Sales_Plan" and then "Q1__Sales_Plan", with two underscores. The second test
            // covers a plain title, where the key part "Sales_Plan" is turned back into "Sales
            // Plan". The first section that fits wins.
            const std::string keyed =
                support::text::replace_all(support::text::replace_all(title, " ", "_"), ">", "");
            if (keyed == last || title == spaced) {
                found = &content;
                break;
            }
        }
        if (found) {
            cabinet.set(child, *found);
            support::log_line("[Refresh] Updated exploded child: " + child);
        } else {
            support::log_line("[Refresh] Could not find updated content for exploded child: " + child);
        }
    }
}

}  // namespace

bool refresh_specific_file(Workspace& workspace, const std::string& filename, const RefreshHooks& hooks) {
    orvex::FileCabinet& cabinet = workspace.cabinet();
    // An entry without a source (most are) is told without copying its text.
    std::optional<std::string> source;
    bool auto_refresh = false;
    const bool found = cabinet.read(filename, [&](const std::string& content) {
        source = orvex::ContentAnalyzer::get_source_path(content);
        auto_refresh = orvex::ContentAnalyzer::get_auto_refresh_status(content);
    });
    if (!found) return false;
    if (!source || source->empty()) {
        support::log_line("[Refresh] Failed: Missing source path for " + filename);
        return false;
    }
    // The full text is needed further down for the document's name or the sheet's name. The entry
    // can be gone since the read above, hence the second check.
    const auto current = cabinet.get(filename);
    if (!current) return false;
    std::vector<std::string> children;
    for (const std::string& key : cabinet.keys()) {
        if (orvex::key_is_below(key, filename)) children.push_back(key);
    }
    try {
        std::string element;
        if (starts_with(*source, GDRIVE_PREFIX)) {
            if (!hooks.is_connected || !hooks.is_connected()) {
                support::log_line("[Refresh] Skipped " + filename +
                                  ": No internet connection for Google Drive refresh.");
                return false;
            }
            const std::string rest = source->substr(GDRIVE_PREFIX.size());
            // What follows the prefix is the file id, a colon and the MIME type, split at the
            // first colon: "abc:text/plain" gives "abc" and "text/plain".
            const size_t colon = rest.find(':');
            if (colon == std::string::npos) {
                support::log_line("[Refresh] Invalid gdrive URI: " + *source);
                return false;
            }
            const connectors::DriveDownload downloaded =
                hooks.drive_download ? hooks.drive_download(rest.substr(0, colon), rest.substr(colon + 1))
                                     : connectors::DriveDownload{};
            // The status tells a failure: a file may well begin with "Error" itself.
            if (!downloaded.ok() || downloaded.text.empty()) {
                support::log_line("[Refresh] Failed to download from GDrive: " + downloaded.text);
                return false;
            }
            element = drive_doc_element(source_doc_name(*current).value_or(DRIVE_DEFAULT_DOC_NAME),
                                        downloaded.text);
        } else {
            std::error_code ec;
            // With the error code given, a failing check does not throw; it counts as a file that
            // is not there.
            if (!std::filesystem::exists(std::filesystem::path(*source), ec)) {
                support::log_line("[Refresh] Failed: File not found locally for " + filename);
                return false;
            }
            std::optional<std::string> taken = read_local_source(*current, *source);
            if (!taken) return false;
            element = std::move(*taken);
        }
        // The fresh content carries no link of its own, so without this line the entry could not
        // be refreshed a second time.
        std::string new_text = element + "\n<SourcePath>" + *source + "</SourcePath>";
        if (auto_refresh) new_text = orvex::ContentAnalyzer::set_flag(new_text, "AutoRefresh", true);
        cabinet.set(filename, new_text);
        refresh_children(cabinet, filename, new_text, children);
        if (hooks.on_refreshed) hooks.on_refreshed(filename);
        return true;
    } catch (const std::exception& e) {
        support::log_line("[Refresh] Error refreshing " + filename + ": " + e.what());
        return false;
    }
}

}  // namespace core

namespace core {

std::optional<std::string> read_local_source(const std::string& current_content, const std::string& path) {
    std::vector<std::string> notes;
    const orvex::ContentMap loaded = orvex::UniversalLoader::parse_file(path, &notes);
    for (const std::string& note : notes) support::log_line("[Refresh] " + note);
    if (loaded.empty()) return std::nullopt;
    const std::string* taken = &loaded.front().second;
    if (loaded.size() > 1) {
        // The sheet's name matters only when the loader gives several entries. If none of them has
        // that name, the first one stays chosen.
        if (auto sheet = element_name_attribute(current_content, "SourceTable")) {
            for (const auto& [key, text] : loaded) {
                if (key == *sheet) {
                    taken = &text;
                    break;
                }
            }
        }
    }
    // The loader reports a failure as text, so it is recognised by how the text begins; refusing
    // it here keeps an error message from replacing the entry's content.
    if (starts_with(*taken, "Error") || starts_with(*taken, "<Error")) return std::nullopt;
    return *taken;
}

}  // namespace core
