/*
 * Holds the state behind the file tools window for one cabinet entry: its key, a working copy of
 * its text and the source link found at opening. Edits build a new text and pass through store,
 * which writes the cabinet and the working copy together; a rename or a refresh through a hook
 * changes the cabinet first and then brings the model's state into line. Each user action answers
 * with feedback to show, and file failures are reported that way as well.
 */
#include "core/cabinet/file_tools.h"

#include "core/cabinet/source_refresh.h"
#include "core/workspace/workspace.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/csv_exchange.h"
#include "orvex_engine/data/table_processor.h"
#include "support/fs.h"
#include "support/text.h"

#include <exception>
#include <filesystem>
#include <utility>

namespace core {
namespace {

std::string trimmed(const std::string& text) {
    return support::text::strip(text);
}

}  // namespace

std::string export_file_name(const std::string& key) {
    std::string name;
    name.reserve(key.size() + 4);
    // Unsigned bytes keep the control character test right for UTF-8: bytes from 0x80 up pass
    // unchanged, so accented names stay whole. The ">" and ":" vanish while blanks become "_", so
    // "A > B" gives "A__B.csv".
    for (unsigned char c : key) {
        if (c == '>' || c == ':') continue;
        const bool not_allowed = c == ' ' || c == '/' || c == '\\' || c == '*' || c == '?' || c == '"' ||
                                 c == '<' || c == '|' || c < 0x20 || c == 0x7f;
        name.push_back(not_allowed ? '_' : static_cast<char>(c));
    }
    return name + ".csv";
}

std::string source_line(const std::string& source_path) {
    if (auto id = drive_file_id(source_path)) return "Source: Google Drive (" + *id + ")";
    return "Source: " + std::filesystem::path(source_path).filename().string();
}

FileToolsModel::FileToolsModel(Workspace& ws, std::string key, Hooks h)
    : workspace(ws), file_key(std::move(key)), hooks(std::move(h)) {
    // A key without an entry opens as empty text. The three values below are taken from this first
    // text and are not recomputed by store.
    content_text = workspace.cabinet().get(file_key).value_or("");
    entry_meta = orvex::ContentAnalyzer::get_meta(content_text);
    source = orvex::ContentAnalyzer::get_source_path(content_text);
    const auto lines = orvex::ContentAnalyzer::extract_raw_lines(content_text);
    if (!lines.empty()) header_line = lines.front();
}

void FileToolsModel::store(std::string content) {
    // The stored text can differ from the one passed in, since link lines of the old entry may be
    // added. Taking back the returned text keeps the working copy equal to the cabinet.
    content_text = replace_entry_content(workspace.cabinet(), file_key, content);
}

ToolsFeedback FileToolsModel::rename(const std::string& typed) {
    std::string name = trimmed(typed);
    if (name.empty() || name == file_key) return ToolsFeedback::nothing();
    if (orvex::key_has_levels(file_key) && orvex::key_has_levels(name))
        name = trimmed(orvex::key_title(name));
    orvex::FileCabinet& cabinet = workspace.cabinet();
    if (name.empty() || name == file_key || cabinet.contains(name)) return ToolsFeedback::nothing();

    // Entries below the old key keep theirs: only this entry moves.
    bool moved = false;
    // Erase and set happen inside one edit, and both conditions are tested again there, because
    // the entry may have gone or the name been taken since the check above.
    cabinet.edit([&](orvex::FileCabinet::Editor& editor) {
        const std::string* text = editor.find(file_key);
        if (!text || editor.contains(name)) return;
        // Copied before the erase, as text points into the entry that is about to go.
        std::string moved_text = *text;
        editor.erase(file_key);
        editor.set(name, std::move(moved_text));
        moved = true;
    });
    if (!moved) return ToolsFeedback::nothing();
    // The model takes the new key only once the move has succeeded, and before the hook runs, so a
    // hook that looks at this model finds the new name.
    const std::string old_key = std::exchange(file_key, name);
    if (hooks.keys_renamed) hooks.keys_renamed({{old_key, file_key}});
    return ToolsFeedback::status("Renamed.");
}

// Lets the caller turn down an empty table before asking for a path; no value means the export may
// go on. export_csv parses and tests again for itself.
std::optional<ToolsFeedback> FileToolsModel::export_precheck() const {
    const orvex::Table table = orvex::TableProcessor::_content_to_df(content_text);
    if (table.empty() || table.row_count() == 0)
        return ToolsFeedback::error("Error", "Table is empty or invalid.");
    return std::nullopt;
}

ToolsFeedback FileToolsModel::export_csv(const std::string& path) const {
    try {
        const orvex::Table table = orvex::TableProcessor::_content_to_df(content_text);
        if (table.empty() || table.row_count() == 0)
            return ToolsFeedback::error("Error", "Table is empty or invalid.");
        std::string error;
        // The atomic write is meant to leave an existing file at path intact when writing fails.
        if (!support::atomic_write_file(path, orvex::write_csv_table(table), &error)) {
            return ToolsFeedback::error("Export Error", error);
        }
    } catch (const std::exception& e) {
        return ToolsFeedback::error("Export Error", e.what());
    }
    return ToolsFeedback::status("File exported successfully.");
}

ToolsFeedback FileToolsModel::link(const std::string& path) {
    if (path.empty()) return ToolsFeedback::nothing();
    // The link line is part of the entry's own text, so it is stored and moved along with the
    // content.
    std::string linked = content_text + "\n<SourcePath>" + path + "</SourcePath>";
    if (hooks.auto_refresh_default && hooks.auto_refresh_default()) {
        linked = orvex::ContentAnalyzer::set_flag(linked, "AutoRefresh", true);
    }
    store(std::move(linked));
    return ToolsFeedback::status("Source file linked. You can refresh data.", true);
}

ToolsFeedback FileToolsModel::refresh() {
    // Uses the link read when the model was built; without one there is nothing to do.
    if (!source) return ToolsFeedback::nothing();
    try {
        if (drive_file_id(*source)) {
            // The cabinet's own re-read knows Drive links; its console lines say why one failed.
            if (!hooks.refresh_linked || !hooks.refresh_linked(file_key)) {
                return ToolsFeedback::error("Refresh Error",
                                            "Could not refresh from Google Drive. The console tells why.");
            }
            // The hook wrote to the cabinet, not to this model, so the working copy is read again;
            // if the entry is gone by now, the old text stays.
            content_text = workspace.cabinet().get(file_key).value_or(content_text);
            return ToolsFeedback::status("Data updated from source file.");
        }
        std::error_code ec;
        // With ec given, a failing lookup does not throw; it counts as a file that is not found.
        if (!std::filesystem::exists(std::filesystem::path(*source), ec)) {
            return ToolsFeedback::error("Error", "Source file not found:\n" + *source);
        }
        const std::optional<std::string> taken = read_local_source(content_text, *source);
        if (!taken) return ToolsFeedback::error("Error", "Failed to parse source file.");
        // The link line is written onto the newly read text, and the AutoRefresh flag is taken
        // over from the old text while content_text still holds it.
        std::string updated = *taken + "\n<SourcePath>" + *source + "</SourcePath>";
        if (orvex::ContentAnalyzer::get_auto_refresh_status(content_text)) {
            updated = orvex::ContentAnalyzer::set_flag(updated, "AutoRefresh", true);
        }
        store(std::move(updated));
    } catch (const std::exception& e) {
        return ToolsFeedback::error("Refresh Error", e.what());
    }
    return ToolsFeedback::status("Data updated from source file.");
}

ToolsFeedback FileToolsModel::apply_headers(const std::string& text) {
    std::string line = trimmed(text);
    // The headers must stay a single line, so line breaks are removed without a replacement:
    // "a,\nb" becomes "a,b".
    line = support::text::replace_all(line, "\n", "");
    store(orvex::ContentAnalyzer::replace_headers(content_text, line));
    return ToolsFeedback::status("Headers updated.");
}

bool FileToolsModel::apply_tool_result(const std::string& parent_key, const CabinetToolResult& result,
                                       ToolResultReceiver receiver) {
    const bool update = result.size() == 1 && result.front().first == UPDATE_CONTENT;
    // An update lands on the entry as it is named now, even after a rename here.
    const ToolResultApplied applied =
        apply_cabinet_tool_result(workspace, update ? file_key : parent_key, result, receiver);
    // Only a replaced parent touches the text shown here; child entries leave it as it is. The
    // result is true when at least one key was written, so an accepted result that the receiver
    // ignores gives false.
    if (applied.parent_replaced) content_text = workspace.cabinet().get(file_key).value_or(content_text);
    return !applied.written.empty();
}

}  // namespace core
