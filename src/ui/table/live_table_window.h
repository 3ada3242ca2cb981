#pragma once

#include "core/cabinet/cabinet_tool_result.h"
#include "core/table/live_table.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/theme.h"

#include <QAbstractTableModel>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace core {
class AppCore;
}
namespace orvex {
class DataAnalyst;
class SwarmBrain;
}  // namespace orvex

namespace orvex::scripts {
class RunnerAhead;
}

namespace ui {

inline constexpr int LIVE_TABLE_WIDTH = 1100;
inline constexpr int LIVE_TABLE_HEIGHT = 750;
inline constexpr int LIVE_TABLE_ROW_HEIGHT = 24;
inline constexpr const char* LIVE_TABLE_REST_COLOUR = colours::STATUS_TEXT;
inline constexpr const char* LIVE_TABLE_OK_COLOUR = colours::RESULT_TEXT;
inline constexpr const char* LIVE_TABLE_ERROR_COLOUR = colours::SOFT_ERROR_TEXT;
inline constexpr int LIVE_TABLE_STATUS_MS = 5000;
inline constexpr const char* LOADING_TABLE_TEXT = "Loading table\u2026";

// The grid's model: reads the cells of the window's table where they lie, so
// a table of a million rows costs the grid nothing beyond the rows in view.
class LiveTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit LiveTableModel(QObject* parent = nullptr);
    // True when the table filled the shape set before and kept its layout.
    bool set_table(std::shared_ptr<const orvex::Table> table);
    const orvex::Table& table() const { return *shown; }
    // Empty cells in the table's shape until set_table: laying out the rows
    // is the costly part of a large table's first show, and a table of the
    // same shape then takes their layout as it is.
    void set_shape(size_t rows, size_t columns);
    bool shape_only() const { return shaped; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  private:
    std::shared_ptr<const orvex::Table> shown;
    bool empty = true;  // no rows or no columns: drawn without any
    bool shaped = false;
    int shape_rows = 0, shape_columns = 0;
};

class LiveTableWindow;

// Openers of the tools that other windows provide (recodes, the model-written
// scripts and the merge). The window checks each tool's precondition first
// (an analyst for the recodes, a table with rows for the AI helper, another
// table entry for the merge) and then calls the opener with itself; the tool
// works through the working-table API of LiveTableWindow:
//   read   file_key(), working_content(), table(), analyst(), brain(), app_core()
//   change _on_tool_result(file_key(), result)  recode dialogs (CabinetToolResult)
//          _apply_df(table)                     the AI helper's result table
//          _apply_table(table)                  the recode openers' result table
//          _apply_content(text)                 any other new working-copy text
//   report _set_status(message, error)
//   open   open_entry(key)                      another entry's Live Table (the merge's new entry)
// Each change is one undo step and leaves the cabinet entry alone until
// "💾 Save to Cabinet". A dialog that keeps a pointer to the window guards it
// with QPointer: closing the window destroys it. A tool's button is disabled
// while its opener is empty.
struct LiveTableTools {
    std::function<void(LiveTableWindow&)> text_recode;       // "📝 Text Recode"
    std::function<void(LiveTableWindow&)> numerical_recode;  // "🔢 Numerical Recode"
    std::function<void(LiveTableWindow&)> ai_helper;         // "🐍 AI Helper"
    std::function<void(LiveTableWindow&)> ai_merge;          // "🧬 AI Merge Datasets"
};

// The Live Table of one table entry: a working copy of the entry's text shown
// as a read-only grid, changed by the table tools with undo and redo, written
// back into the cabinet only by "💾 Save to Cabinet". Window thread only.
class LiveTableWindow : public OrvexWindow {
    Q_OBJECT

  public:
    // content: the entry's text at opening, as the cabinet shares it
    // (FileCabinet::shared), without a copy; model_name: the cabinet window's
    // model choice, none for the first visible model. The parse starts at once,
    // off the window thread, behind the loading cover; the tools wait for it.
    LiveTableWindow(QWidget* parent, core::AppCore& core, std::string file_key,
                    std::shared_ptr<const std::string> content,
                    std::optional<std::string> model_name = std::nullopt);
    ~LiveTableWindow() override;

    // ---- the working-table API of the tools -------------------------------------

    // The cabinet key of the entry (may hold " > " levels).
    const std::string& file_key() const { return session.file_key(); }
    // The working copy: the entry's whole text as it stands in this window.
    const std::string& working_content() const { return session.content(); }
    // Its parsed table (empty until the load finished; no rows counts as empty).
    const std::shared_ptr<const orvex::Table>& table() const { return session.table(); }
    bool loaded() const { return load_done; }
    // Whether the grid has drawn the loaded table (its first rows) once; the
    // work that first frame does not need (the script runner waiting ahead)
    // starts after it.
    bool first_rows_drawn() const { return rows_drawn; }
    // The data analyst on the hub's router with the window's model; null when
    // no model is visible.
    const std::shared_ptr<orvex::DataAnalyst>& analyst() const { return data_analyst; }
    // The engine hub in use now (ask at each use: a settings save replaces it).
    std::shared_ptr<orvex::SwarmBrain> brain() const;
    core::AppCore& app_core() { return core; }

    // The change paths; each is one undo step and refreshes the grid.
    // A new working-copy text (parsed into the table); the caller shows its own line.
    void _apply_content(std::string new_text);
    // A tool result (the recode dialogs' callback): "UPDATE_CONTENT", else the
    // first value, becomes the working copy; the cabinet is not written. The
    // parent key is not used.
    void _on_tool_result(const std::string& parent_key, const core::CabinetToolResult& result);
    // A table made by a tool (the AI helper): it becomes the table and its table
    // text under file_key() the working copy; shows "AI Helper applied.".
    void _apply_df(orvex::Table table);
    // A table made by a recode: as _apply_df without its line; the recode dialog shows its own.
    void _apply_table(orvex::Table table);
    // One line in the status line, green or red, back to the grey count 5 s later.
    void _set_status(const std::string& message, bool error = false);

    // ---- toolbar ----------------------------------------------------------------

    void _undo();
    void _redo();
    void _save_to_cabinet();
    void _open_concat();
    void _open_sort();
    void _open_drop_cols();
    void _open_infer_headers();
    void _open_subset();
    void _open_text_recode();
    void _open_numerical_recode();
    void _open_ai_helper();
    void _open_ai_merge();
    // The column tools' apply operations, with their status lines.
    void _apply_concat(const std::vector<std::string>& columns, const std::string& new_name,
                       const std::string& separator, const std::vector<bool>& name_flags);
    void _apply_sort(const std::string& column, bool ascending);
    void _apply_drop(const std::vector<std::string>& columns);
    void _apply_keep_cols(const std::vector<std::string>& columns);
    // The subset dialog's callback: new entries below the parent, the first opened.
    void _on_subset(const std::string& parent_key, const core::CabinetToolResult& result);

    void set_tools(LiveTableTools tools);
    // Opens another entry's Live Table (the main window's open_live_table).
    std::function<void(const std::string&)> open_entry;

    // ---- cells ------------------------------------------------------------------

    // The cell viewer of a grid cell; nothing for an index outside the table.
    void show_cell(const QModelIndex& index);
    // Copies a cell's text and says so; nothing for an index outside the table.
    void copy_cell(const QModelIndex& index);

    // For tests and the benchmarks.
    QTableView* grid() const { return view; }
    LiveTableModel* grid_model() const { return model; }
    QLabel* status_label() const { return status; }
    QWidget* loading_cover() const { return cover; }
    // The row of tools, disabled until the table is loaded.
    QWidget* tool_bar() const { return toolbar; }
    QPushButton* find_button(const QString& label) const;
    const core::LiveTableSession& working() const { return session; }
    QPointer<QWidget> last_dialog;  // the dialog or cell viewer opened last

  Q_SIGNALS:
    // Once, when first_rows_drawn() becomes true.
    void first_frame_drawn();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // With changes not in the cabinet: asks Save to Cabinet, Discard or
    // Cancel; Cancel keeps the window and its work.
    void on_close_request() override;

  private:
    void _start_load();
    void _on_shape(size_t rows, size_t columns);
    void _on_loaded(std::shared_ptr<orvex::Table> table, std::string error);
    void _after_first_rows();
    void _fill_grid();
    void _update_undo_buttons();
    void _show_status_line(const core::StatusLine& line);
    void _reset_status();
    std::string count_text() const;
    bool _refuse_without_analyst();
    bool _refuse_empty(const char* text);
    void _warn(const std::string& title, const std::string& text);

    core::AppCore& core;
    core::LiveTableSession session;
    std::shared_ptr<orvex::DataAnalyst> data_analyst;
    LiveTableTools tools;
    bool load_done = false;
    bool awaiting_first_rows = false;  // the table is in, the grid has not drawn it yet
    bool rows_drawn = false;

    LiveTableModel* model = nullptr;
    QTableView* view = nullptr;
    QWidget* cover = nullptr;
    QWidget* toolbar = nullptr;
    QLabel* status = nullptr;
    QTimer* status_clear = nullptr;
    QPushButton* btn_undo = nullptr;
    QPushButton* btn_redo = nullptr;
    std::map<std::string, QPushButton*> tool_buttons;  // the buttons of LiveTableTools, by label
    // A script runner waits ahead for the AI helper and merge from the load
    // on, for as long as the window is open.
    std::unique_ptr<orvex::scripts::RunnerAhead> runner_ahead;
};

// "Live Table — Pick file": one button per key (picker_label), "Cancel".
class LiveTablePicker : public OrvexWindow {
    Q_OBJECT

  public:
    LiveTablePicker(QWidget* parent, const std::vector<std::string>& keys,
                    std::function<void(const std::string&)> open);
    QPushButton* find_button(const QString& label) const;
};

}  // namespace ui
