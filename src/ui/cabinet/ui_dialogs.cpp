/*
 * Builds four windows that show one entry as a report, text, a paged table or a tree of headings.
 * The constructors create and fill the widgets, so a window has content when its constructor
 * returns. Long text continues after that: append_piece queues itself on the event loop until
 * nothing is left. The table and the tree are redrawn from stored data, where prev_page and
 * next_page move the page and toggle_collapse changes the set of closed headings before
 * render_page or render_tree runs. explode_doc asks through a prompter and hands the sections
 * found to the caller's callback.
 */
#include "ui/cabinet/ui_dialogs.h"

#include "core/cabinet/entry_viewers.h"
#include "orvex_engine/data/table_processor.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace ui {
namespace {

// With wrap off, long lines keep their length and scroll sideways, so columns lined up with spaces
// stay lined up.
QPlainTextEdit* read_only_text(QWidget* parent, bool wrap) {
    auto* text = new QPlainTextEdit(parent);
    text->setReadOnly(true);
    text->setFont(code_font());
    text->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    // Undo history of a read-only text only costs memory.
    text->setUndoRedoEnabled(false);
    return text;
}

// Changing a window flag hides a window that is already visible, so the constructors call this
// before anything can show the window.
void keep_on_top(QWidget* window) {
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

}  // namespace

// ---- report ----------------------------------------------------------------------------

ReportViewerDialog::ReportViewerDialog(QWidget* parent, const std::string& filename,
                                       const std::string& report_content)
    : OrvexWindow(parent, 800, 600, qs("Analysis Report: " + filename)) {
    keep_on_top(this);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(qs("\U0001F4CA Report: " + filename), this);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 3);
    heading->setFont(bold);
    layout->addWidget(heading);
    text = read_only_text(this, false);
    text->setPlainText(qs(report_content));
    layout->addWidget(text, 1);
}

// ---- text ------------------------------------------------------------------------------

TextViewerDialog::TextViewerDialog(QWidget* parent, const std::string& filename, const std::string& content)
    : OrvexWindow(parent, 900, 700, qs("View Text: " + filename)) {
    keep_on_top(this);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    bar->addWidget(new QLabel(qs("File: " + filename), this));
    bar->addStretch(1);
    // The size comes from the whole content, so the label is right while later pieces are still
    // being appended.
    size = new QLabel(qs(core::text_size_label(content)), this);
    size->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    bar->addWidget(size);
    layout->addLayout(bar);
    text = read_only_text(this, true);
    layout->addWidget(text, 1);
    // A large entry is shown from its first lines at once and the rest is
    // appended a piece per turn of the event loop, so the window never waits
    // for the whole text to be laid out.
    remaining = std::make_shared<const std::string>(content);
    append_piece(true);
}

// append_piece drops the stored content once the last piece is in, so a null pointer means the
// text is complete.
bool TextViewerDialog::fully_shown() const {
    return !remaining;
}

void TextViewerDialog::append_piece(bool first) {
    if (!remaining) return;
    constexpr size_t PIECE = 2 * 1024 * 1024;
    const std::string& all = *remaining;
    size_t end = all.size();
    bool more = false;
    // shown_bytes stays below the size while pieces are left, because a cut is taken only when
    // bytes follow it. The unsigned subtraction therefore cannot wrap.
    if (all.size() - shown_bytes > PIECE) {
        // Pieces end at a line end (dropped: a new paragraph stands for it), so
        // the text shown is the text stored and a cut never splits a character.
        const size_t cut = all.find('\n', shown_bytes + PIECE);
        // Without a line end past the limit the whole rest goes in as one piece, however long it
        // is. A line end that is the very last byte does not count as a cut either: nothing would
        // follow it, and the final line break would be lost from the text.
        if (cut != std::string::npos && cut + 1 < all.size()) {
            end = cut;
            more = true;
        }
    }
    try {
        const QString piece =
            QString::fromUtf8(all.data() + shown_bytes, static_cast<qsizetype>(end - shown_bytes));
        // setPlainText replaces the document, while appendPlainText starts a new paragraph, which
        // puts back the line end dropped at the cut.
        if (first) {
            text->setPlainText(piece);
        } else {
            text->appendPlainText(piece);
        }
    } catch (const std::exception& e) {
        // The error text replaces the pieces shown so far, and clearing more ends the chain, so no
        // later piece is appended below the message.
        text->setPlainText(qs(std::string("Error displaying content: ") + e.what()));
        more = false;
    }
    if (!more) {
        // This frees the string that all refers to, so nothing after it may read all.
        remaining.reset();
        return;
    }
    // Steps over the line end at the cut. With the first line end past the limit at byte 2097160,
    // the first piece is bytes 0 to 2097159 and the next one starts at 2097161.
    shown_bytes = end + 1;
    // A zero timer runs once control is back in the event loop, so input and painting get their
    // turn between pieces. With this as its context, the call is dropped if the window is
    // destroyed first.
    QTimer::singleShot(0, this, [this] { append_piece(false); });
}

// ---- table -----------------------------------------------------------------------------

TableViewerDialog::TableViewerDialog(QWidget* parent, const std::string& filename, const std::string& content)
    : OrvexWindow(parent, 1000, 650, qs("View Data: " + filename)),
      table(orvex::TableProcessor::_content_to_df(content)) {
    keep_on_top(this);
    // Set before render_page runs at the end of the constructor, since the page label is made from
    // it.
    pages = core::table_page_count(table.row_count());
    auto* layout = new QVBoxLayout(this);
    auto* controls = new QHBoxLayout();
    btn_prev = new QPushButton(QStringLiteral("< Prev"), this);
    page_text = new QLabel(this);
    btn_next = new QPushButton(QStringLiteral("Next >"), this);
    shape_text = new QLabel(qs(core::table_shape_label(table.row_count(), table.column_count())), this);
    shape_text->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    controls->addWidget(btn_prev);
    controls->addWidget(page_text);
    controls->addWidget(btn_next);
    controls->addStretch(1);
    controls->addWidget(shape_text);
    layout->addLayout(controls);
    connect(btn_prev, &QPushButton::clicked, this, [this] { prev_page(); });
    connect(btn_next, &QPushButton::clicked, this, [this] { next_page(); });

    grid = new QTableWidget(this);
    grid->setStyleSheet(report_table_style());
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(25);
    grid->horizontalHeader()->setStretchLastSection(false);
    grid->horizontalHeader()->setMinimumSectionSize(50);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(grid, 1);
    render_page();
}

void TableViewerDialog::prev_page() {
    if (page == 0) return;
    --page;
    render_page();
}

void TableViewerDialog::next_page() {
    // Both buttons stay enabled on the first and last page, and the click is ignored here instead.
    // Adding to page rather than subtracting from pages keeps the unsigned test right for a count
    // of zero.
    if (page + 1 >= pages) return;
    ++page;
    render_page();
}

void TableViewerDialog::render_page() {
    // clear removes the header texts as well as the cells, which is why the column names are set
    // again for each page.
    grid->clear();
    page_text->setText(qs(core::table_page_label(page, pages)));
    const size_t columns = table.column_count();
    grid->setColumnCount(static_cast<int>(columns));
    QStringList names;
    for (const std::string& name : table.columns) names << qs(name);
    grid->setHorizontalHeaderLabels(names);
    const int width = core::table_column_width(columns);
    for (size_t c = 0; c < columns; ++c) grid->setColumnWidth(static_cast<int>(c), width);

    const size_t first = page * core::TABLE_PAGE_ROWS;
    // The last page may be short. If a page held 100 rows, page 2 of a table with 250 would run
    // from row 200 up to 250 and the grid would get 50 rows. An empty table gives first and last
    // both 0, so only the header is drawn.
    const size_t last = std::min(table.row_count(), first + core::TABLE_PAGE_ROWS);
    grid->setRowCount(static_cast<int>(last > first ? last - first : 0));
    for (size_t r = first; r < last; ++r) {
        for (size_t c = 0; c < columns; ++c) {
            // A cell without a value shows MISSING_CELL_TEXT. A value is decoded by its length, so
            // it needs no terminating zero.
            const auto cell = table.cell(r, c);
            const QString shown = cell ? QString::fromUtf8(cell->data(), static_cast<qsizetype>(cell->size()))
                                       : QString::fromLatin1(core::MISSING_CELL_TEXT);
            // Grid rows count from the top of the page, hence r - first. The grid takes ownership
            // of the item and deletes it on the next clear.
            grid->setItem(static_cast<int>(r - first), static_cast<int>(c), new QTableWidgetItem(shown));
        }
    }
}

// ---- structure -------------------------------------------------------------------------

StructureViewerDialog::StructureViewerDialog(QWidget* parent, const std::string& filename,
                                             std::vector<orvex::StructureEntry> entries,
                                             const std::string& text, CabinetCallback cabinet_callback,
                                             core::Prompter* prompter_in)
    : OrvexWindow(parent, 450, 700, qs("Structure: " + filename)),
      key(filename),
      content(text),
      structure(std::move(entries)),
      callback(std::move(cabinet_callback)),
      prompter(prompter_in) {
    keep_on_top(this);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    bar->addWidget(new QLabel(QStringLiteral("Create Sub-Files:"), this));
    level = new QComboBox(this);
    for (const char* choice : core::EXPLODE_CHOICES) level->addItem(QString::fromUtf8(choice));
    bar->addWidget(level);
    bar->addStretch(1);
    layout->addLayout(bar);
    // The check box shares the second row with the button: beside the drop-down
    // it would not fit the window's width.
    auto* second = new QHBoxLayout();
    recursive = new QCheckBox(QStringLiteral("Recursive (Include Subsections)"), this);
    second->addWidget(recursive);
    second->addStretch(1);
    btn_explode = make_button(
        this, QString::fromUtf8("Explode \U0001F4A5"), QString::fromLatin1(ACCENT_GREEN), true,
        [this] { explode_doc(); }, accent_look());
    second->addWidget(btn_explode);
    layout->addLayout(second);

    auto* heading = new QLabel(qs("Document Map: " + key), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    tree = new QWidget(scroll);
    tree_rows = new QVBoxLayout(tree);
    tree_rows->setContentsMargins(4, 4, 4, 4);
    tree_rows->setSpacing(1);
    scroll->setWidget(tree);
    layout->addWidget(scroll, 1);
    // Needs tree and tree_rows, so it comes after the scroll area is built.
    render_tree();
}

StructureViewerDialog::~StructureViewerDialog() = default;

core::Prompter& StructureViewerDialog::ask() {
    // The boxes belong to this window, which asks.
    if (!own_prompter) own_prompter = prompter_or_boxes(prompter, this);
    return *own_prompter;
}

void StructureViewerDialog::toggle_collapse(size_t index, int) {
    // erase returns 0 when the heading was not in the set, and only then is it inserted, so one
    // call flips the state either way. The set holds heading indexes, not row positions, and so
    // stays valid when rows above are hidden.
    if (!collapsed.erase(index)) collapsed.insert(index);
    render_tree();
}

std::vector<std::string> StructureViewerDialog::drawn_headings() const {
    std::vector<std::string> out;
    for (QLabel* label : heading_labels) out.push_back(label->text().toStdString());
    return out;
}

void StructureViewerDialog::render_tree() {
    // takeAt hands over the layout item but not its widget, so both are released here. The widgets
    // go through deleteLater, and the stretch at the end of the layout has no widget.
    while (QLayoutItem* item = tree_rows->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The labels and buttons listed here belong to the rows just scheduled for deletion. The lists
    // are emptied before new rows are added, so toggles and drawn_headings never hand out the old
    // ones.
    toggle_buttons.clear();
    heading_labels.clear();
    constexpr int BUTTON = 20;
    for (const core::StructureRow& row : core::structure_rows(structure, collapsed)) {
        auto* line = new QWidget(tree);
        auto* cells = new QHBoxLayout(line);
        // Each level moves the row 20 pixels to the right: level 0 starts at 0, level 2 at 40.
        cells->setContentsMargins(row.level * 20, 0, 0, 0);
        cells->setSpacing(4);
        if (row.has_children) {
            auto* toggle = new QPushButton(
                row.collapsed ? QString::fromUtf8("\u25B6") : QString::fromUtf8("\u25BC"), line);
            toggle->setFixedSize(BUTTON, BUTTON);
            toggle->setFlat(true);
            // Copied out because row ends with the loop, while the click handler runs much later.
            const size_t index = row.index;
            const int level_of = row.level;
            connect(toggle, &QPushButton::clicked, this, [this, index, level_of] {
                // The press deletes this button; redraw after the click has been handled.
                QMetaObject::invokeMethod(
                    this, [this, index, level_of] { toggle_collapse(index, level_of); },
                    Qt::QueuedConnection);
            });
            cells->addWidget(toggle);
            toggle_buttons.emplace_back(row.index, toggle);
        } else {
            // A heading without children gets a gap as wide as the button, so its text lines up
            // with its neighbours on the same level.
            cells->addSpacing(BUTTON);
        }
        auto* label = new QLabel(qs(row.text), line);
        QFont font = label->font();
        if (row.level == 0) {
            font.setBold(true);
            font.setPointSize(font.pointSize() + 2);
            label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::PLAIN_TEXT)));
        } else if (row.level == 1) {
            font.setBold(true);
            label->setStyleSheet(text_colour_style(QString::fromLatin1(ACCENT_GREEN)));
        } else {
            label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
        }
        label->setFont(font);
        cells->addWidget(label, 1);
        tree_rows->addWidget(line);
        heading_labels.push_back(label);
    }
    tree_rows->addStretch(1);
}

void StructureViewerDialog::explode_doc() {
    // The prompter is kept in own_prompter, so the reference captured by the two questions stays
    // valid throughout the call.
    core::Prompter& prompts = ask();
    const core::ExplodeOutcome outcome = core::explode_document(
        key, content, level->currentText().toStdString(), recursive->isChecked(),
        {[&prompts](const std::string& q) { return prompts.ask_yes_no("Confirm", q); },
         [&prompts](const std::string& q) { return prompts.ask_yes_no("Low Yield", q); }});
    // Tested before the empty result, so a user who has just said no is not also told that nothing
    // was found.
    if (outcome.asked_and_declined) return;
    if (outcome.sections.empty()) {
        prompts.show_warning("Result", "No sections found.");
        return;
    }
    // The callback may be empty, and the success message is shown in that case too. It runs first,
    // so the message appears after the sections have been handed over.
    if (callback) callback(key, outcome.sections);
    prompts.show_info("Success", core::explode_success_text(outcome.sections.size()));
}

}  // namespace ui
