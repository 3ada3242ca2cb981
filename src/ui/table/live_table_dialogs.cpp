/*
 * Builds the Live Table's small tool windows and turns what the user ticks or types into one
 * callback call. Each constructor lays out the widgets and keeps pointers to those its apply step
 * reads later. An apply step checks the choice first and leaves the window open when something is
 * missing; otherwise it copies the callback, closes the window and calls the copy last. No table
 * is changed here: the column dialogs pass on names and flags, the header dialog passes on new
 * text. Only the header suggestion may leave the window thread, and there it works on copies.
 */
#include "ui/table/live_table_dialogs.h"

#include "core/base/prompter.h"
#include "core/table/live_table.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/text.h"
#include "ui/kit/lists.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

// The new layout becomes the window's own, so call this once, on a window without a layout; Qt
// refuses a second one. With no keys, only the line and "Cancel" are of use.
void build_key_picker(OrvexWindow& window, const QString& line, const std::vector<std::string>& keys,
                      std::function<void(const std::string&)> open) {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(line, &window));
    QVBoxLayout* list = make_list(&window, layout).column;
    for (const std::string& key : keys) {
        auto* button = new QPushButton(button_label(core::picker_label(key)));
        button->setToolTip(plain_tooltip(qs(key)));
        // `key` and `open` are copied into each handler, since the vector and the parameter may be
        // gone when a button is pressed. With the window as context, the connection ends with it,
        // so the captured reference is not used afterwards.
        QObject::connect(button, &QPushButton::clicked, &window, [&window, key, open] {
            window.close_animate();
            open(key);
        });
        list->addWidget(button);
    }
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &window);
    QObject::connect(cancel, &QPushButton::clicked, &window, [&window] { window.close_animate(); });
    layout->addWidget(cancel);
}

void make_tool_window(OrvexWindow& window) {
    // Changing a window flag hides a window that is already visible, so this belongs before the
    // first show; the dialogs call it at the start of their constructors.
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    window.raise();
}

namespace {

// Without a prompter the warning is dropped; the callers return all the same and leave the dialog
// open.
void warn(core::Prompter* prompter, const char* title, const char* text) {
    if (prompter) prompter->show_warning(title, text);
}

std::string entry_text(const QLineEdit* edit) {
    return edit->text().toStdString();
}

}  // namespace

// ---- concat ----------------------------------------------------------------------------

ConcatColumnsDialog::ConcatColumnsDialog(QWidget* parent, std::vector<std::string> cols, Apply fn,
                                         core::Prompter* questions)
    : OrvexWindow(parent, 520, 510, QStringLiteral("Concat Columns")),
      columns(std::move(cols)),
      apply(std::move(fn)),
      own_prompter(prompter_for(questions, this)),
      prompter(own_prompter.get()) {
    // `own_prompter` is declared before `prompter` in the class and so is initialised first; with
    // the two members swapped, `prompter` would be read from an unset pointer. `cols` has been
    // moved from by now, so the body uses `columns`.
    make_tool_window(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        make_label(this, QStringLiteral("Merge columns into one (e.g. first + last name)"), {.bold = true}));
    auto* hint = new QLabel(
        QStringLiteral("Select columns (order matters). Optionally include header in row per column:"), this);
    hint->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    QVBoxLayout* list = make_list(this, layout, {.height = 200}).column;
    for (const std::string& name : columns) {
        auto* row = new QHBoxLayout();
        // Neither box has a parent yet; adding the row to the list's layout gives them one, which
        // owns them. Entry i of both vectors belongs to columns[i], so the two must be filled
        // together, once per column.
        auto* pick = new QCheckBox(button_label(name));
        auto* with_name = new QCheckBox(QStringLiteral("Include name in row"));
        row->addWidget(pick, 1);
        row->addWidget(with_name);
        list->addLayout(row);
        chosen.push_back(pick);
        with_names.push_back(with_name);
    }
    layout->addWidget(new QLabel(QStringLiteral("Separator:"), this));
    separator = new QLineEdit(QStringLiteral(" "), this);
    separator->setPlaceholderText(QStringLiteral("e.g. space, |, -, _"));
    layout->addWidget(separator);
    layout->addWidget(new QLabel(QStringLiteral("New column name:"), this));
    new_name = new QLineEdit(this);
    new_name->setPlaceholderText(QStringLiteral("e.g. full_name"));
    layout->addWidget(new_name);
    auto* go = new QPushButton(QStringLiteral("Apply"), this);
    connect(go, &QPushButton::clicked, this, [this] { _apply(); });
    layout->addWidget(go);
    layout->addStretch(1);
}

void ConcatColumnsDialog::_apply() {
    std::vector<std::string> picked;
    std::vector<bool> flags;
    // With the columns first, last and age, where first and age are ticked and only age includes
    // its name, `picked` is {first, age} and `flags` is {false, true}. A flag's position therefore
    // follows `picked`, not `columns`.
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!chosen[i]->isChecked()) continue;
        picked.push_back(columns[i]);
        flags.push_back(with_names[i]->isChecked());
    }
    const std::string name = support::text::strip(entry_text(new_name));
    if (picked.empty() || name.empty()) {
        warn(prompter, "Concat", "Select at least one column and enter a new column name.");
        return;
    }
    // Blanks around the separator are cut, so " - " becomes "-". The default single space is cut
    // to nothing too, which is why an empty result is turned back into one space: the callback
    // never gets an empty separator.
    std::string sep = support::text::strip(entry_text(separator));
    if (sep.empty()) sep.assign(1, ' ');
    // The choices are locals already; with the callback copied as well, nothing is read from the
    // window after it closes.
    Apply fn = apply;
    close_animate();
    fn(picked, name, sep, flags);
}

// ---- sort ------------------------------------------------------------------------------

SortColumnsDialog::SortColumnsDialog(QWidget* parent, const std::vector<std::string>& columns, Apply fn)
    : OrvexWindow(parent, 380, 200, QStringLiteral("Sort Table")), apply(std::move(fn)) {
    make_tool_window(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_label(this, QStringLiteral("Sort by column:"), {.bold = true}));
    column = new QComboBox(this);
    // The user may also type a name; `_apply` passes it on without checking that it is in the
    // list.
    column->setEditable(true);
    for (const std::string& name : columns) column->addItem(qs(name));
    if (!columns.empty()) column->setCurrentIndex(0);
    layout->addWidget(column);
    ascending = new QCheckBox(QStringLiteral("Ascending"), this);
    ascending->setChecked(true);
    layout->addWidget(ascending);
    auto* go = new QPushButton(QStringLiteral("Apply"), this);
    connect(go, &QPushButton::clicked, this, [this] { _apply(); });
    layout->addWidget(go);
    layout->addStretch(1);
}

void SortColumnsDialog::_apply() {
    const std::string chosen = column->currentText().toStdString();
    // An empty field is ignored without a message, as this dialog has no prompter.
    if (chosen.empty()) return;
    const bool up = ascending->isChecked();
    Apply fn = apply;
    close_animate();
    fn(chosen, up);
}

// ---- drop and keep ----------------------------------------------------------------------

DropColumnsDialog::DropColumnsDialog(QWidget* parent, std::vector<std::string> cols, Apply drop_fn,
                                     Apply keep_fn, core::Prompter* questions)
    : OrvexWindow(parent, 420, 400, QStringLiteral("Drop / Keep Columns")),
      columns(std::move(cols)),
      drop(std::move(drop_fn)),
      keep(std::move(keep_fn)),
      own_prompter(prompter_for(questions, this)),
      prompter(own_prompter.get()) {
    make_tool_window(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_label(this, QStringLiteral("Select columns:"), {.bold = true}));
    auto* hint = new QLabel(QStringLiteral("Then choose to remove them or keep only these."), this);
    QFont small = hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
    hint->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    layout->addWidget(hint);
    QVBoxLayout* list = make_list(this, layout, {.height = 200}).column;
    // chosen[i] stands for columns[i]; `ticked` relies on both having the same length and order.
    for (const std::string& name : columns) {
        auto* box = new QCheckBox(button_label(name));
        list->addWidget(box);
        chosen.push_back(box);
    }
    auto* row = new QHBoxLayout();
    auto* drop_button = new QPushButton(QStringLiteral("Drop selected"), this);
    auto* keep_button = new QPushButton(QStringLiteral("Keep only selected"), this);
    connect(drop_button, &QPushButton::clicked, this, [this] { _drop(); });
    connect(keep_button, &QPushButton::clicked, this, [this] { _keep(); });
    row->addWidget(drop_button);
    row->addWidget(keep_button);
    layout->addLayout(row);
    layout->addStretch(1);
}

// Walks the columns, not the clicks: with a, b and c, ticking c first and then a still gives {a,
// c}.
std::vector<std::string> DropColumnsDialog::ticked() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < columns.size(); ++i)
        if (chosen[i]->isChecked()) out.push_back(columns[i]);
    return out;
}

void DropColumnsDialog::_drop() {
    apply_ticked(drop, "Drop", "Select at least one column to drop.");
}

void DropColumnsDialog::_keep() {
    apply_ticked(keep, "Keep", "Select at least one column to keep.");
}

// `apply` refers to the window's own `drop` or `keep`, not to a copy, so it is only good while the
// window lives.
void DropColumnsDialog::apply_ticked(const Apply& apply, const char* title, const char* none_ticked) {
    auto picked = ticked();
    if (picked.empty()) {
        warn(prompter, title, none_ticked);
        return;
    }
    // The window may be gone once it closes: the function is held here.
    Apply fn = apply;
    close_animate();
    fn(picked);
}

// ---- headers -----------------------------------------------------------------------------

InferHeadersDialog::InferHeadersDialog(QWidget* parent, std::string text, std::string file_key,
                                       std::shared_ptr<orvex::DataAnalyst> data_analyst,
                                       support::TaskService* task_service, Apply fn,
                                       core::Prompter* questions)
    : OrvexWindow(parent, 550, 280, QStringLiteral("Headers")),
      content(std::move(text)),
      key(std::move(file_key)),
      analyst(std::move(data_analyst)),
      tasks(task_service),
      apply(std::move(fn)),
      own_prompter(prompter_for(questions, this)),
      prompter(own_prompter.get()) {
    make_tool_window(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        make_label(this, QStringLiteral("First line (pipe-separated headers):"), {.bold = true}));
    header_box = new QPlainTextEdit(this);
    header_box->setFont(code_font());
    header_box->setFixedHeight(80);
    // Reads the member `content`, because `text` was moved into it. Without any raw line the box
    // starts empty.
    const auto lines = orvex::ContentAnalyzer::extract_raw_lines(content);
    if (!lines.empty()) header_box->setPlainText(qs(lines.front()));
    layout->addWidget(header_box);
    auto* row = new QHBoxLayout();
    auto* suggest = new QPushButton(QStringLiteral("\u2728 AI Infer Headers"), this);
    auto* go = new QPushButton(QStringLiteral("Apply"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(suggest, &QPushButton::clicked, this, [this] { _suggest(); });
    connect(go, &QPushButton::clicked, this, [this] { _apply(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    row->addWidget(suggest);
    row->addWidget(go);
    row->addWidget(cancel);
    layout->addLayout(row);
    layout->addStretch(1);
}

// Sends the header as it stands in the box, edits included, followed by at most five lines of the
// content. The loop starts at 1 because the box takes the place of the first raw line.
void InferHeadersDialog::_suggest() {
    const auto lines = orvex::ContentAnalyzer::extract_raw_lines(content);
    std::string sample = support::text::strip(header_box->toPlainText().toStdString()) + "\n";
    for (size_t i = 1; i < lines.size() && i < 6; ++i) {
        // The header already ends in a line break, so one is added only from the second content
        // line on; the sample gets no blank line after the header.
        if (i > 1) sample += '\n';
        sample += lines[i];
    }
    if (!analyst) {
        if (prompter) prompter->show_error("AI Infer", "no analyst");
        return;
    }
    // The task holds its own share of the analyst, which keeps it alive until the call returns,
    // whatever happens to the dialog.
    std::shared_ptr<const orvex::DataAnalyst> helper = analyst;
    // Written on the task's thread, read once the answer is back.
    auto error = std::make_shared<std::string>();
    // The first function makes the model call and captures copies only; it may run on another
    // thread and must not touch widgets. The second takes the answer and updates the window, so it
    // is the one that captures `this`.
    ask_behind_loading_window(
        *this, tasks, waiting, "Live Table header suggestion",
        [helper, sample, error] {
            std::string answer =
                helper->suggest_headers("<SourceTable>\n" + sample + "\n</SourceTable>", error.get());
            answer = support::text::strip(answer);
            // Breaks inside the answer are deleted, not replaced: "a|", a break and "b" become
            // "a|b".
            std::erase(answer, '\n');
            std::erase(answer, '\r');
            return answer;
        },
        [this, error](const std::string& answer) {
            // The error text decides, whatever the answer holds.
            if (!error->empty()) {
                // The header line stays as it was.
                if (prompter) prompter->show_error("AI Infer", orvex::SUGGESTION_NOT_USED + *error + ".");
                return;
            }
            header_box->setPlainText(qs(answer));
        });
}

void InferHeadersDialog::_apply() {
    // Stripping comes before the loop below, so that a break at the end does not become an extra
    // "|". A break between names does: a and b on two lines become "a|b".
    std::string line = support::text::strip(header_box->toPlainText().toStdString());
    if (line.empty()) return;
    for (char& c : line)
        if (c == '\n') c = '|';
    std::erase(line, '\r');
    // Built before the close, while the member `content` can still be read.
    std::string replaced = orvex::ContentAnalyzer::replace_headers(content, line);
    Apply fn = apply;
    close_animate();
    fn(std::move(replaced));
}

}  // namespace ui
