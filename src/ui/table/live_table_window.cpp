/*
 * Runs one Live Table window: a background task parses the entry's text, the grid shows the parsed
 * table through a model, and toolbar actions change a working copy held in the session. The worker
 * posts first the table's shape and then the table itself to the window thread, where the cover
 * goes away and the tools are enabled. A change goes to the session first, then _fill_grid hands
 * the session's new table to the model, and after that the undo buttons and the status line
 * follow. The status message has to come after _fill_grid, which writes the plain count into the
 * same label. The cabinet entry's own text is replaced only on saving, while subsets are stored as
 * entries of their own.
 */
#include "ui/table/live_table_window.h"

#include "core/app/app_core.h"
#include "core/cabinet/cabinet_model.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "core/settings/config.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/script_runner.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/lists.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/table/live_table_dialogs.h"
#include "ui/table/table_operation_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

namespace ui {

namespace {

// Widths are in pixels. A table of 14 columns gives each new column 80, one of 15 columns or more
// gives it 70.
constexpr int NEW_COLUMN_WIDTH = 80;
constexpr int NEW_COLUMN_WIDTH_MANY = 70;
constexpr int MANY_COLUMNS = 15;
constexpr int MIN_COLUMN_WIDTH = 40;
// The height the grid is first given, in rows: 25 rows of 24 pixels make 600 pixels.
constexpr int GRID_ROWS_HIGH = 25;

// The width a column new to the grid gets.
int fresh_column_width(size_t columns) {
    return columns < MANY_COLUMNS ? NEW_COLUMN_WIDTH : NEW_COLUMN_WIDTH_MANY;
}

}  // namespace

// ---- the grid's model -----------------------------------------------------------------

LiveTableModel::LiveTableModel(QObject* parent)
    : QAbstractTableModel(parent), shown(std::make_shared<const orvex::Table>()) {}

// Takes the table by shared pointer, so no cells are copied. A null table is replaced by an empty
// one, which keeps shown non-null for table() and the other readers that dereference it unchecked.
bool LiveTableModel::set_table(std::shared_ptr<const orvex::Table> table) {
    if (!table) table = std::make_shared<const orvex::Table>();
    // Both counts must match the announced shape. With a shape of 1000 by 12, a table of 1000 by
    // 12 keeps the layout, while one of 999 by 12 goes through the reset below.
    const bool fills_shape = shaped && table->row_count() == static_cast<size_t>(shape_rows) &&
                             table->column_count() == static_cast<size_t>(shape_columns);
    if (fills_shape) {
        // The rows and columns laid out for the table stay as they are: a reset
        // would lay them out anew and stretch the last column again, and the
        // grid would draw twice.
        shown = std::move(table);
        // A shape has at least one row and one column, so a table that fills it cannot be empty.
        // Both flags must change before the signals: a view answers them by asking for data, and
        // data() and headerData() give no table text while empty is set.
        empty = false;
        shaped = false;
        Q_EMIT headerDataChanged(Qt::Horizontal, 0, shape_columns - 1);
        Q_EMIT dataChanged(index(0, 0), index(shape_rows - 1, shape_columns - 1), {Qt::DisplayRole});
        return true;
    }
    // The swap has to lie between the begin and end calls, since row and column counts may change
    // and views must drop the indexes they hold.
    beginResetModel();
    shown = std::move(table);
    // Either count being zero makes the table empty. A table of 5 columns and no rows therefore
    // reports 0 columns too, and the grid shows no header for it.
    empty = shown->row_count() == 0 || shown->column_count() == 0;
    shaped = false;
    endResetModel();
    return false;
}

// Drops the table shown so far and leaves blank cells in its place, so it may run only before the
// real table is in; _on_shape sees to that.
void LiveTableModel::set_shape(size_t rows, size_t columns) {
    beginResetModel();
    shown = std::make_shared<const orvex::Table>();
    empty = true;
    // A shape with a zero side is no shape: the model then reports no rows and no columns, and
    // set_table takes the reset path.
    shaped = rows > 0 && columns > 0;
    shape_rows = static_cast<int>(rows);
    shape_columns = static_cast<int>(columns);
    endResetModel();
}

// The model is flat: a valid parent is a cell, and cells have no children. At the top level the
// shape counts first, because empty is also set while only the shape is known.
int LiveTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    if (shaped) return shape_rows;
    return empty ? 0 : static_cast<int>(shown->row_count());
}

int LiveTableModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    if (shaped) return shape_columns;
    return empty ? 0 : static_cast<int>(shown->column_count());
}

// While only a shape is set, empty is true and each cell comes back blank without touching the
// table, which has no cells yet.
QVariant LiveTableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || empty) return {};
    const auto row = static_cast<size_t>(index.row());
    const auto column = static_cast<size_t>(index.column());
    if (row >= shown->row_count() || column >= shown->column_count()) return {};
    auto cell = shown->cell(row, column);
    // A cell without a value shows as blank text, the same as a cell holding an empty string.
    return cell ? qs(*cell) : QString();
}

// Without a table the base class answers, which numbers the columns from 1; these numbers stand in
// the header while only the shape is known. set_table announces the header change so that the
// names replace them.
QVariant LiveTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || empty || section < 0 ||
        static_cast<size_t>(section) >= shown->column_count())
        return QAbstractTableModel::headerData(section, orientation, role);
    return qs(shown->columns[static_cast<size_t>(section)]);
}

// ---- the window ---------------------------------------------------------------------------

LiveTableWindow::LiveTableWindow(QWidget* parent, core::AppCore& app_core, std::string file_key,
                                 std::shared_ptr<const std::string> content,
                                 std::optional<std::string> model_name)
    : OrvexWindow(parent, LIVE_TABLE_WIDTH, LIVE_TABLE_HEIGHT,
                  QStringLiteral("Live Table: ") + qs(core::key_title(file_key))),
      core(app_core),
      session(std::move(file_key), std::move(content)) {
    // The parse runs while the window is built and shown.
    _start_load();
    // The analyst is optional. Without a hub, without a usable model or after an exception it
    // stays null, the window still opens, and the tools that need it are stopped by
    // _refuse_without_analyst.
    try {
        if (auto hub = core.hub()) {
            std::shared_ptr<const orvex::ModelRouter> router = hub->router.current();
            // The router may be null; that counts as having no cloud client, and the model choice
            // is made on that basis.
            const bool cloud = router && router->cloud_client();
            if (auto usable = core::live_table_model(cloud, model_name, config::MODEL_OPTIONS.get()))
                data_analyst = std::make_shared<orvex::DataAnalyst>(std::move(router), std::move(*usable));
        }
    } catch (const std::exception& e) {
        support::log_line(std::string("[Live Table] No data analyst: ") + e.what());
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);

    // The tools act on the working table: disabled as a whole while it loads.
    toolbar = new QWidget(this);
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(3);
    // Eleven tools in one row must fit the window's least width.
    QFont tool_font = font();
    // A 10 point font becomes 8.5 points.
    tool_font.setPointSizeF(tool_font.pointSizeF() * 0.85);
    bar->addWidget(make_label(this, QStringLiteral("Tools:"), {.bold = true}));
    // Buttons stand from left to right in the order of these calls. Adding one to the toolbar's
    // layout also makes the toolbar its parent, which is why enabling or disabling the toolbar
    // reaches all of them.
    auto add = [this, bar, tool_font](const QString& label, void (LiveTableWindow::*slot)()) {
        auto* button = make_button(this, label, QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
                                   [this, slot] { (this->*slot)(); });
        button->setFont(tool_font);
        button->setFixedHeight(28);
        bar->addWidget(button);
        return button;
    };
    btn_undo = add(QStringLiteral("\u21B6 Undo"), &LiveTableWindow::_undo);
    btn_redo = add(QStringLiteral("\u21B7 Redo"), &LiveTableWindow::_redo);
    add(QStringLiteral("\u2728 AI Infer Headers"), &LiveTableWindow::_open_infer_headers);
    // The keys under which these buttons are stored must match those in set_tools exactly. A
    // lookup of an unknown key would insert a null pointer, and set_tools uses the result without
    // a check.
    tool_buttons["text_recode"] =
        add(QStringLiteral("\U0001F4DD Text Recode"), &LiveTableWindow::_open_text_recode);
    tool_buttons["numerical_recode"] =
        add(QStringLiteral("\U0001F522 Numerical Recode"), &LiveTableWindow::_open_numerical_recode);
    add(QStringLiteral("\u2702\uFE0F Subset"), &LiveTableWindow::_open_subset);
    add(QStringLiteral("\U0001F517 Concat Cols"), &LiveTableWindow::_open_concat);
    tool_buttons["ai_merge"] =
        add(QStringLiteral("\U0001F9EC AI Merge Datasets"), &LiveTableWindow::_open_ai_merge);
    add(QStringLiteral("\u2195 Sort"), &LiveTableWindow::_open_sort);
    add(QStringLiteral("\U0001F5D1 Drop Cols"), &LiveTableWindow::_open_drop_cols);
    tool_buttons["ai_helper"] =
        add(QStringLiteral("\U0001F40D AI Helper"), &LiveTableWindow::_open_ai_helper);
    bar->addStretch(1);
    auto* save = add(QStringLiteral("\U0001F4BE Save to Cabinet"), &LiveTableWindow::_save_to_cabinet);
    save->setStyleSheet(main_window_button_style(QString::fromLatin1(colours::CONFIRM_BUTTON)));
    column->addWidget(toolbar);
    toolbar->setEnabled(false);
    // Must come after the four tool buttons are stored. With no openers given they are disabled
    // one by one, and Qt keeps them so when the toolbar as a whole is enabled later, until
    // set_tools brings an opener.
    set_tools({});

    status = plain_text(new QLabel(qs(count_text()), this));
    status->setStyleSheet(text_colour_style(QString::fromLatin1(LIVE_TABLE_REST_COLOUR)));
    column->addWidget(status);
    // One single-shot timer serves all messages, so a newer message restarts the wait and an older
    // one cannot cut it short.
    status_clear = new QTimer(this);
    status_clear->setSingleShot(true);
    connect(status_clear, &QTimer::timeout, this, [this] { _reset_status(); });

    auto* area = new QGridLayout();
    model = new LiveTableModel(this);
    view = new QTableView(this);
    view->setModel(model);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(LIVE_TABLE_ROW_HEIGHT);
    view->horizontalHeader()->setMinimumSectionSize(MIN_COLUMN_WIDTH);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setWordWrap(false);
    // Eight rows of 24 pixels, 192 in all, stay visible however small the window gets.
    view->setMinimumHeight(LIVE_TABLE_ROW_HEIGHT * 8);
    view->resize(view->width(), LIVE_TABLE_ROW_HEIGHT * GRID_ROWS_HIGH);
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The grid is read-only, so a double click is free to open the cell viewer; a right click
    // copies the cell in place of showing a menu.
    connect(view, &QTableView::doubleClicked, this, [this](const QModelIndex& index) { show_cell(index); });
    // Below the last row indexAt gives an invalid index, which copy_cell ignores.
    connect(view, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { copy_cell(view->indexAt(pos)); });
    area->addWidget(view, 0, 0);

    cover = new QWidget(this);
    cover->setObjectName(QStringLiteral("loading_cover"));
    cover->setAutoFillBackground(true);
    auto* cover_column = new QVBoxLayout(cover);
    cover_column->addStretch(1);
    auto* loading = new QLabel(QString::fromUtf8(LOADING_TABLE_TEXT), cover);
    loading->setAlignment(Qt::AlignCenter);
    cover_column->addWidget(loading);
    auto* progress = new QProgressBar(cover);
    // A range from 0 to 0 makes the bar a busy indicator, as the parse reports no progress.
    progress->setRange(0, 0);
    progress->setFixedWidth(300);
    cover_column->addWidget(progress, 0, Qt::AlignHCenter);
    cover_column->addStretch(1);
    // The cover shares the grid's layout cell and is raised above it, so the grid can lay out its
    // rows underneath while the table loads.
    area->addWidget(cover, 0, 0);
    cover->raise();
    column->addLayout(area, 1);

    _update_undo_buttons();
    // Watches the viewport, since a scroll area paints its contents there and not on the view
    // itself. The filter stays idle until _on_loaded sets awaiting_first_rows and is removed after
    // the first frame.
    view->viewport()->installEventFilter(this);
}

LiveTableWindow::~LiveTableWindow() = default;

// May be null, as the constructor's own check of the hub shows; callers test it before use.
std::shared_ptr<orvex::SwarmBrain> LiveTableWindow::brain() const {
    return core.hub();
}

// Replaces all four openers at once: one left empty in the argument disables its button even if it
// was set before.
void LiveTableWindow::set_tools(LiveTableTools given) {
    tools = std::move(given);
    tool_buttons["text_recode"]->setEnabled(static_cast<bool>(tools.text_recode));
    tool_buttons["numerical_recode"]->setEnabled(static_cast<bool>(tools.numerical_recode));
    tool_buttons["ai_helper"]->setEnabled(static_cast<bool>(tools.ai_helper));
    tool_buttons["ai_merge"]->setEnabled(static_cast<bool>(tools.ai_merge));
}

QPushButton* LiveTableWindow::find_button(const QString& label) const {
    return ui::find_button(*this, label, true);
}

// ---- loading -------------------------------------------------------------------------------

void LiveTableWindow::_start_load() {
    // The parse reads its own copy: the working copy may change once the window is ready.
    std::shared_ptr<const std::string> text = session.shared_content();
    // The worker touches no widget. Whatever it has to tell the window goes through this handle,
    // which runs the call on the window thread.
    UiHandle handle(this);
    LiveTableWindow* self = this;
    // The task holds its own share of the text, so the text outlives the window if that closes
    // during the parse. An id of 0 means the task did not start, and the load then ends as a
    // failed one.
    const support::TaskId id =
        core.tasks().start("Live Table load", [text, handle, self](support::TaskContext&) {
            // Stays null if the parse throws; _on_loaded takes a null table as failure and shows
            // the error text. The shared pointer also lets the posted call carry the table without
            // copying its cells.
            std::shared_ptr<orvex::Table> table;
            std::string error;
            // The grid lays out its rows while the cells are written.
            const orvex::TableShapeHook shaped = [handle, self](size_t rows, size_t columns) {
                handle.post([self, rows, columns] { self->_on_shape(rows, columns); });
            };
            try {
                table = std::make_shared<orvex::Table>(orvex::TableProcessor::_content_to_df(*text, shaped));
            } catch (const std::exception& e) {
                error = e.what();
            }
            // The handle drops the call once the window is gone, so self is alive when it runs.
            handle.post([self, table, error] { self->_on_loaded(table, error); });
        });
    // Reported from the event loop: the window may still be under construction.
    if (id == 0) QTimer::singleShot(0, this, [this] { _on_loaded(nullptr, "the program is closing"); });
}

void LiveTableWindow::_on_shape(size_t rows, size_t columns) {
    // A shape that arrives after the load has ended would wipe the loaded table from the grid, so
    // it is dropped.
    if (load_done) return;
    model->set_shape(rows, columns);
    // New columns take their width as the grid's default, set while the cells
    // are still being written: a width changed once the table is in would lay
    // the grid out again straight after its first frame and draw it twice.
    view->horizontalHeader()->setDefaultSectionSize(fresh_column_width(columns));
    // Laid out now, while the window waits for the cells, rather than in the
    // first paint once the cover is gone, which would then paint the grid again.
    view->doItemsLayout();
}

void LiveTableWindow::_on_loaded(std::shared_ptr<orvex::Table> table, std::string error) {
    // The load ends once, by a table or by an error; a second report changes nothing. The flag is
    // set before anything else so that a late shape is refused as well.
    if (load_done) return;
    load_done = true;
    toolbar->setEnabled(true);
    cover->hide();
    // The pointer is cleared along with the deletion, so loading_cover() gives null from here on
    // and not a dying widget.
    cover->deleteLater();
    cover = nullptr;
    if (!table) {
        // A shape may already be laid out when the parse fails; the null table clears those blank
        // rows from the grid.
        model->set_table(nullptr);
        _set_status("Load failed: " + error, true);
        return;
    }
    // The session takes over the table's contents, so the local table must not be read afterwards.
    // _fill_grid works from session.table() and has to follow this call.
    session.set_loaded_table(std::move(*table));
    _fill_grid();
    // The window shows itself shortly after it is made, should the table be in first.
    awaiting_first_rows = true;
}

bool LiveTableWindow::eventFilter(QObject* watched, QEvent* event) {
    // The first paint of the grid once the table is in shows its first rows;
    // what that frame does not need follows it, queued so that it runs as soon
    // as this paint is done (a timer would wait behind a later paint).
    if (awaiting_first_rows && watched == view->viewport() && event->type() == QEvent::Paint)
        QMetaObject::invokeMethod(
            this, [this] { _after_first_rows(); }, Qt::QueuedConnection);
    // The event is passed on, not consumed, or the grid would not paint.
    return OrvexWindow::eventFilter(watched, event);
}

void LiveTableWindow::_after_first_rows() {
    if (!awaiting_first_rows) return;
    // Cleared before the signal goes out, and the filter removed with it, so first_frame_drawn
    // comes once per window.
    awaiting_first_rows = false;
    rows_drawn = true;
    view->viewport()->removeEventFilter(this);
    // Started after the first frame, so that its start slows neither the load nor that frame.
    runner_ahead = std::make_unique<orvex::scripts::RunnerAhead>();
    Q_EMIT first_frame_drawn();
}

// ---- the grid and the status line ------------------------------------------------------------

std::string LiveTableWindow::count_text() const {
    return core::table_count_text(*session.table());
}

// Brings the grid in line with the session's table while keeping the widths the user set. Widths
// are remembered by column name, so a column that moved keeps its width and a renamed one counts
// as new.
void LiveTableWindow::_fill_grid() {
    std::map<std::string, int> widths;
    QHeaderView* header = view->horizontalHeader();
    // A reference into the model's present table, which set_table may release. Names and widths
    // are therefore copied out before that call, and this reference is not used after it.
    const orvex::Table& before = model->table();
    // Empty cells in the table's shape had no columns of their own.
    const int before_columns = model->shape_only() ? 0 : model->columnCount();
    // On the first fill there are no earlier columns, and without this flag each column would
    // count as added and the grid would scroll to them.
    const bool had_columns = before_columns > 0;
    // The last column is stretched to the grid's edge: that width is the
    // grid's, not the column's, and kept it would push later columns out of view.
    const int kept_count = before_columns - (header->stretchLastSection() ? 1 : 0);
    // With columns a, b and c of widths 120, 90 and a stretched 600, only a and b are remembered;
    // c gets the default width if it later stands further left. With no columns the count is -1
    // and the loop does not run.
    for (int i = 0; i < kept_count; ++i)
        widths[before.columns[static_cast<size_t>(i)]] = header->sectionSize(i);
    std::set<std::string> known(before.columns.begin(), before.columns.end());
    const bool kept_layout = model->set_table(session.table());
    const orvex::Table& now = *session.table();
    const int fresh = fresh_column_width(now.column_count());
    // A table filling the shape laid out for it has its columns at the
    // default width already; setting them again would lay the grid out anew.
    const bool widths_set = kept_layout && header->defaultSectionSize() == fresh;
    // If a, b, c becomes a, b, x, c, y, then x at 2 is the first added column and y at 4 the last.
    std::optional<int> first_added, last_added;
    for (int i = 0; i < model->columnCount() && !widths_set; ++i) {
        const std::string& name = now.columns[static_cast<size_t>(i)];
        auto kept = widths.find(name);
        header->resizeSection(i, kept != widths.end() ? kept->second : fresh);
        if (had_columns && !known.count(name)) {
            if (!first_added) first_added = i;
            last_added = i;
        }
    }
    // Columns a tool added are brought into view, the first of them at least.
    if (first_added && model->rowCount() > 0) {
        // The topmost visible row serves as the target, so that the scrolling is about columns
        // only. rowAt gives -1 where there is no row, which max turns into row 0.
        const int row = std::max(view->rowAt(0), 0);
        // The order matters: the last added column is scrolled to first, so that the first one has
        // the final say when both do not fit.
        view->scrollTo(model->index(row, *last_added));
        view->scrollTo(model->index(row, *first_added));
    }
    // The count only: a message's colour and its reset stay as they are.
    status->setText(qs(count_text()));
    // A layout left for the grid's next paint would ask for a second one.
    view->doItemsLayout();
}

// Must follow _fill_grid in a change path, because that call would replace the message with the
// count.
void LiveTableWindow::_set_status(const std::string& message, bool error) {
    if (!status) return;
    status->setText(qs(message));
    status->setStyleSheet(
        text_colour_style(QString::fromLatin1(error ? LIVE_TABLE_ERROR_COLOUR : LIVE_TABLE_OK_COLOUR)));
    // Starting a running timer begins the wait anew: with messages at 0 and 3 seconds, the count
    // returns at 8 seconds.
    status_clear->start(LIVE_TABLE_STATUS_MS);
}

void LiveTableWindow::_show_status_line(const core::StatusLine& line) {
    _set_status(line.text, line.error);
}

// The count is taken when the timer fires, so it fits changes made while the message stood.
void LiveTableWindow::_reset_status() {
    status->setStyleSheet(text_colour_style(QString::fromLatin1(LIVE_TABLE_REST_COLOUR)));
    status->setText(qs(count_text()));
}

// Reads the session's history and so runs after each step that may have changed it.
void LiveTableWindow::_update_undo_buttons() {
    btn_undo->setEnabled(session.can_undo());
    btn_redo->setEnabled(session.can_redo());
}

// ---- change paths -----------------------------------------------------------------------------

void LiveTableWindow::_apply_content(std::string new_text) {
    // The session parses the text and records the step; the grid and the buttons then read the
    // result from it, so it goes first.
    session.apply_content(std::move(new_text));
    _fill_grid();
    _update_undo_buttons();
}

void LiveTableWindow::_on_tool_result(const std::string&, const core::CabinetToolResult& result) {
    // A false return means the working copy did not change, and the grid and the undo buttons stay
    // as they are. The parent key is left unnamed because the result always goes to this window's
    // own working copy.
    if (!session.apply_tool_result(result)) return;
    _fill_grid();
    _update_undo_buttons();
}

void LiveTableWindow::_apply_df(orvex::Table table) {
    _apply_table(std::move(table));
    _set_status("AI Helper applied.");
}

void LiveTableWindow::_apply_table(orvex::Table table) {
    session.apply_table(std::move(table));
    _fill_grid();
    _update_undo_buttons();
}

void LiveTableWindow::_undo() {
    // With nothing to undo there is no refresh and no message, so a message already on show stays.
    if (!session.undo()) return;
    _fill_grid();
    _set_status("Undo.");
    _update_undo_buttons();
}

void LiveTableWindow::_redo() {
    if (!session.redo()) return;
    _fill_grid();
    _set_status("Redo.");
    _update_undo_buttons();
}

void LiveTableWindow::_save_to_cabinet() {
    // A changed working copy has lost the entry's link lines: the entry keeps
    // them, and is not read again from its source, which would undo the change.
    const bool unchanged = !orvex::ContentAnalyzer::link_lines(working_content()).empty();
    ::core::replace_entry_content(core.cabinet(), file_key(), working_content());
    // Comes after the write: should that throw, the session is not marked and closing the window
    // still asks about the changes.
    session.mark_saved();
    if (unchanged) {
        try {
            core.execution().refresh(file_key());
        } catch (const std::exception& e) {
            // A failed refresh is only logged, since the text is already in the cabinet and the
            // save itself has succeeded.
            support::log_line(std::string("[Live Table] Refresh after save failed: ") + e.what());
        }
    }
    _set_status("Saved to Cabinet.");
}

void LiveTableWindow::on_close_request() {
    // A further close request during the closing animation must not ask again.
    if (closing()) return;
    if (session.unsaved()) {
        auto prompter = prompter_for(core.prompter(), this);
        if (prompter) {
            // The answer has three outcomes: the alternative saves and then closes, a confirmation
            // closes and drops the changes, and neither keeps the window open.
            const core::OptOutAnswer answer =
                prompter->ask_with_opt_out(core::unsaved_table_question(file_key()));
            if (answer.alternative) {
                _save_to_cabinet();
            } else if (!answer.confirmed) {
                return;  // Cancel: the window stays with its work
            }
        }
    }
    close_animate();
}

// ---- column tools -------------------------------------------------------------------------------

void LiveTableWindow::_warn(const std::string& title, const std::string& text) {
    // The box belongs to this window, which asked.
    if (auto prompter = prompter_for(core.prompter(), this)) prompter->show_warning(title, text);
}

// Returns true when it has refused and told the user why, so callers simply return on true.
bool LiveTableWindow::_refuse_without_analyst() {
    if (data_analyst) return false;
    _warn(core::LIVE_TABLE_TITLE, core::NEEDS_MODEL_TEXT);
    return true;
}

// Uses the status line, not a box, and the normal message colour, as an empty table is no error.
bool LiveTableWindow::_refuse_empty(const char* text) {
    if (!session.table_empty()) return false;
    _set_status(text);
    return true;
}

void LiveTableWindow::_open_concat() {
    // The dialog offers the columns as they are when it opens, so an empty table is turned away
    // before it is built.
    if (_refuse_empty(core::NO_COLUMNS_TEXT)) return;
    auto* dialog = new ConcatColumnsDialog(
        this, session.table()->columns,
        [self = QPointer<LiveTableWindow>(this)](const std::vector<std::string>& columns,
                                                 const std::string& name, const std::string& separator,
                                                 const std::vector<bool>& flags) {
            // The QPointer turns null when the window is destroyed, and the callback then does
            // nothing.
            if (self) self->_apply_concat(columns, name, separator, flags);
        },
        core.prompter());
    last_dialog = dialog;
}

void LiveTableWindow::_open_sort() {
    if (_refuse_empty(core::NO_COLUMNS_TEXT)) return;
    last_dialog =
        new SortColumnsDialog(this, session.table()->columns,
                              [self = QPointer<LiveTableWindow>(this)](const std::string& c, bool up) {
                                  if (self) self->_apply_sort(c, up);
                              });
}

// One dialog serves two opposite results: the chosen columns are either dropped or the only ones
// kept, each through its own callback.
void LiveTableWindow::_open_drop_cols() {
    if (_refuse_empty(core::NO_COLUMNS_TEXT)) return;
    QPointer<LiveTableWindow> self(this);
    last_dialog = new DropColumnsDialog(
        this, session.table()->columns,
        [self](const std::vector<std::string>& columns) {
            if (self) self->_apply_drop(columns);
        },
        [self](const std::vector<std::string>& columns) {
            if (self) self->_apply_keep_cols(columns);
        },
        core.prompter());
}

void LiveTableWindow::_open_infer_headers() {
    if (_refuse_without_analyst()) return;
    // Works on the text, not on the parsed table, and hands back a whole new text, which
    // _apply_content parses and records as one undo step.
    last_dialog = new InferHeadersDialog(
        this, session.content(), file_key(), data_analyst, &core.tasks(),
        [self = QPointer<LiveTableWindow>(this)](std::string text) {
            if (self) self->_apply_content(std::move(text));
        },
        core.prompter());
}

void LiveTableWindow::_open_subset() {
    // Subsets become new cabinet entries, so this tool leaves the working copy and its undo
    // history alone.
    auto* dialog = new TableOperationDialog(
        this, file_key(), session.content(),
        [self = QPointer<LiveTableWindow>(this)](const std::string& parent,
                                                 const core::CabinetToolResult& result) {
            if (self) self->_on_subset(parent, result);
        },
        core.prompter());
    dialog->set_status = [self = QPointer<LiveTableWindow>(this)](const std::string& text, bool error) {
        if (self) self->_set_status(text, error);
    };
    last_dialog = dialog;
}

void LiveTableWindow::_open_text_recode() {
    // The opener is tested first, so a missing tool returns silently and the warning about a
    // missing model appears only for a tool that exists.
    if (!tools.text_recode || _refuse_without_analyst()) return;
    tools.text_recode(*this);
}

void LiveTableWindow::_open_numerical_recode() {
    if (!tools.numerical_recode || _refuse_without_analyst()) return;
    tools.numerical_recode(*this);
}

void LiveTableWindow::_open_ai_helper() {
    // Asks for a table that is not empty but not for an analyst, unlike the recodes.
    if (!tools.ai_helper || _refuse_empty(core::TABLE_EMPTY_TEXT)) return;
    tools.ai_helper(*this);
}

void LiveTableWindow::_open_ai_merge() {
    if (!tools.ai_merge) return;
    const auto keys = core::table_entry_keys(core.cabinet());
    // The window's own entry does not count as a partner. With only that key in the list, or none
    // at all, the message appears; one other key is enough to open the tool.
    if (std::none_of(keys.begin(), keys.end(), [this](const std::string& k) { return k != file_key(); })) {
        _set_status(core::NO_OTHER_TABLES_TEXT, true);
        return;
    }
    tools.ai_merge(*this);
}

void LiveTableWindow::_apply_concat(const std::vector<std::string>& columns, const std::string& new_name,
                                    const std::string& separator, const std::vector<bool>& name_flags) {
    // The session does the work and returns the line to show. On an error the grid is not
    // refilled. The line comes last, as refilling writes the count over it; sort, drop and keep
    // follow the same order.
    const core::StatusLine line = session.apply_concat(columns, new_name, separator, name_flags);
    if (!line.error) _fill_grid();
    _update_undo_buttons();
    _show_status_line(line);
}

void LiveTableWindow::_apply_sort(const std::string& column, bool ascending) {
    const core::StatusLine line = session.apply_sort(column, ascending);
    if (!line.error) _fill_grid();
    _update_undo_buttons();
    _show_status_line(line);
}

void LiveTableWindow::_apply_drop(const std::vector<std::string>& columns) {
    const core::StatusLine line = session.apply_drop(columns);
    if (!line.error) _fill_grid();
    _update_undo_buttons();
    _show_status_line(line);
}

void LiveTableWindow::_apply_keep_cols(const std::vector<std::string>& columns) {
    const core::StatusLine line = session.apply_keep(columns);
    if (!line.error) _fill_grid();
    _update_undo_buttons();
    _show_status_line(line);
}

void LiveTableWindow::_on_subset(const std::string& parent_key, const core::CabinetToolResult& result) {
    // An empty result stores nothing and shows no message.
    if (result.empty()) return;
    const auto keys = core::store_subsets(core.cabinet(), parent_key, result);
    // Only the first new entry is opened, however many were stored. They are in the cabinet by
    // then, so a failure to open one is logged and the message still says they were created.
    if (!keys.empty() && open_entry) {
        try {
            open_entry(keys.front());
        } catch (const std::exception& e) {
            support::log_line(std::string("[Live Table] Could not open the subset: ") + e.what());
        }
    }
    _set_status("Subset created.");
}

// ---- cells -------------------------------------------------------------------------------------

void LiveTableWindow::show_cell(const QModelIndex& index) {
    // Guards against indexes from outside the current table, such as one from a click on an empty
    // part of the grid.
    if (!index.isValid() || index.column() >= model->columnCount() || index.row() >= model->rowCount())
        return;
    const QString column = model->headerData(index.column(), Qt::Horizontal).toString();
    // The window flag gives the viewer a frame of its own, while the parent still destroys it
    // together with the Live Table. Closing it deletes it, and last_dialog, a QPointer, then turns
    // null by itself.
    auto* viewer = new QWidget(this, Qt::Window);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(QStringLiteral("Cell: ") + column);
    viewer->resize(500, 300);
    auto* layout = new QVBoxLayout(viewer);
    // The viewer holds a copy of the text, so later changes or an undo do not alter what it shows.
    auto* text = new QPlainTextEdit(model->data(index).toString(), viewer);
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setFont(code_font());
    layout->addWidget(text);
    auto* close = new QPushButton(QStringLiteral("Close"), viewer);
    connect(close, &QPushButton::clicked, viewer, &QWidget::close);
    layout->addWidget(close);
    viewer->show();
    last_dialog = viewer;
}

void LiveTableWindow::copy_cell(const QModelIndex& index) {
    if (!index.isValid() || index.column() >= model->columnCount() || index.row() >= model->rowCount())
        return;
    // A cell without a value is copied as empty text, which replaces what the clipboard held.
    QApplication::clipboard()->setText(model->data(index).toString());
    _set_status("Cell copied to clipboard.");
}

// ---- picker ------------------------------------------------------------------------------------

LiveTablePicker::LiveTablePicker(QWidget* parent, const std::vector<std::string>& keys,
                                 std::function<void(const std::string&)> open)
    : OrvexWindow(parent, 450, 400, QStringLiteral("Live Table \u2014 Pick file")) {
    // The picker has no state of its own: the shared builder fills the window and takes over the
    // callback that opens the chosen key.
    build_key_picker(*this, QStringLiteral("Select a table to open in Live Table:"), keys, std::move(open));
}

QPushButton* LiveTablePicker::find_button(const QString& label) const {
    return ui::find_button(*this, label);
}

}  // namespace ui
