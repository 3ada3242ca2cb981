#pragma once

#include "core/cabinet/cabinet_model.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "core/cabinet/google_import.h"
#include "orvex_engine/data/content_analyzer.h"

#include <functional>
#include <optional>
#include <string>

// The tools of one cabinet entry without widgets: renaming, CSV export,
// linking to and refreshing from a source file, the header line and the
// results of the table tools. The tools window shows what these return.
namespace core {

class Workspace;

// What one operation asks the window to show: nothing, a line in the
// cabinet's status bar, or an error box.
struct ToolsFeedback {
    enum class Kind { Nothing, Status, Error };
    Kind kind = Kind::Nothing;
    std::string title;  // the error box's title
    std::string text;
    bool close_window = false;

    static ToolsFeedback nothing() { return {}; }
    static ToolsFeedback status(std::string text, bool close = false) {
        return {Kind::Status, {}, std::move(text), close};
    }
    static ToolsFeedback error(std::string title, std::string text) {
        return {Kind::Error, std::move(title), std::move(text), false};
    }
    bool operator==(const ToolsFeedback&) const = default;
};

// The proposed export file name: blanks as "_", every ">" and ":" removed, the
// other characters a file name cannot hold (path separators, wildcards,
// quotes, control characters) as "_", then ".csv".
std::string export_file_name(const std::string& key);

// The grey line under the source buttons: "Source: " and the path's last
// component, or "Source: Google Drive ({id})" for a Drive link.
std::string source_line(const std::string& source_path);

class FileToolsModel {
  public:
    struct Hooks {
        // The canvas follows a re-keying (the main window's on_datasource_keys_renamed).
        std::function<void(const RenameMap&)> keys_renamed;
        // The cabinet's own re-read of a linked entry (Drive links); true when it
        // replaced the entry. Empty: Drive links cannot be refreshed here.
        std::function<bool(const std::string& key)> refresh_linked;
        // The workspace's default for newly linked sources.
        std::function<bool()> auto_refresh_default;
    };

    // Reads the entry now: its content (empty when the key is missing), its
    // type, its source path and the first raw line, all fixed from here on.
    FileToolsModel(Workspace& workspace, std::string key, Hooks hooks);

    const std::string& key() const { return file_key; }
    const std::string& content() const { return content_text; }
    const orvex::ContentMeta& meta() const { return entry_meta; }
    bool is_table() const { return entry_meta.type == "Table"; }
    const std::optional<std::string>& source_path() const { return source; }
    // The header box's first text: the first raw line of the entry.
    const std::string& first_line() const { return header_line; }

    // "Save Name". Nothing (and no message) for an empty, unchanged or taken name.
    ToolsFeedback rename(const std::string& typed);

    // Before the save dialog: an error when the entry holds no readable table.
    std::optional<ToolsFeedback> export_precheck() const;
    // Writes the table as CSV to path (after the save dialog).
    ToolsFeedback export_csv(const std::string& path) const;

    // "🔗 Link to Source File" with the chosen file.
    ToolsFeedback link(const std::string& path);
    // "🔄 Refresh from Source".
    ToolsFeedback refresh();
    // "Apply New Headers" with the header box's text.
    ToolsFeedback apply_headers(const std::string& text);

    // A table tool's result for the entry it was opened on. True when the
    // cabinet changed (the window then shows its redraw).
    bool apply_tool_result(const std::string& parent_key, const CabinetToolResult& result,
                           ToolResultReceiver receiver);

  private:
    void store(std::string content);

    Workspace& workspace;
    std::string file_key;
    Hooks hooks;
    std::string content_text;
    orvex::ContentMeta entry_meta;
    std::optional<std::string> source;
    std::string header_line;
};

}  // namespace core
