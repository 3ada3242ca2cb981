/*
 * Holds the pieces the recode windows share: message boxes, file choosers, the progress footer,
 * model lists and window placement. Boxes and choosers first look at the hooks for a replacement
 * and otherwise use the toolkit's own. The footer and the layout helpers create widgets owned by
 * the dialog and give their pointers back to the caller, who connects the buttons. Geometry is
 * read with geometry_of and restored with place_recode_dialog, so the two must agree on what the
 * numbers mean.
 */
#include "ui/table/recode_common.h"

#include "core/settings/config.h"
#include "core/table/recode_run.h"
#include "ui/kit/buttons.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QVBoxLayout>

namespace ui {

// The prompter is held in a local so that it lives until the box call returns, including when one
// was made just for this call.
void show_box(const RecodeDialogHooks& hooks, QWidget* parent, BoxKind kind, const std::string& title,
              const std::string& text) {
    const auto prompter = prompter_or_boxes(hooks.prompter, parent);
    switch (kind) {
        case BoxKind::Info:
            return prompter->show_info(title, text);
        case BoxKind::Warning:
            return prompter->show_warning(title, text);
        case BoxKind::Error:
            return prompter->show_error(title, text);
    }
}

// Returns a name that already has a suffix as it is and otherwise appends the extension: "scores"
// with ".json" becomes "scores.json", while "scores.csv" stays. An empty name, which is what a
// cancelled chooser gives, yields nullopt.
std::optional<std::string> complete_save_path(core::Prompter& prompter, const std::string& title,
                                              const std::string& chosen, const std::string& extension) {
    if (chosen.empty()) return std::nullopt;
    QString path = qs(chosen);
    if (!QFileInfo(path).suffix().isEmpty()) return chosen;
    // The dialog asked about the name as typed; the file is the one with the extension.
    path += qs(extension);
    // The chooser could only ask about "scores", so an existing "scores.json" would be replaced
    // without a question if this check were missing. The default answer is no.
    if (QFileInfo::exists(path)) {
        const QString question =
            QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName());
        if (!prompter.ask_yes_no_default_no(title, question.toStdString())) return std::nullopt;
    }
    return path.toStdString();
}

namespace {

// Builds Qt's filter string: JSON with *.json and CSV with *.csv give "JSON (*.json);;CSV
// (*.csv)". Both values go into one arg call, so a percent sign in a label isn't taken for a
// placeholder.
QString filter_of(const std::vector<core::FileType>& types) {
    QStringList parts;
    for (const auto& type : types) parts << QStringLiteral("%1 (%2)").arg(qs(type.label), qs(type.pattern));
    return parts.join(QStringLiteral(";;"));
}

}  // namespace

std::optional<std::string> choose_save_path(QWidget* parent, const std::string& title,
                                            const std::string& extension,
                                            const std::vector<core::FileType>& types,
                                            core::Prompter* prompter) {
    const QString path = QFileDialog::getSaveFileName(parent, qs(title), QString(), filter_of(types));
    return complete_save_path(*prompter_or_boxes(prompter, parent), title, path.toStdString(), extension);
}

std::optional<std::string> ask_save_path(const RecodeDialogHooks& hooks, QWidget* parent,
                                         const std::string& title, const std::string& extension,
                                         const std::vector<core::FileType>& types) {
    // A hook replaces the whole step, including the added extension and the overwrite question, so
    // it has to return the final path.
    if (hooks.ask_save_path) return hooks.ask_save_path(title, extension, types);
    return choose_save_path(parent, title, extension, types, hooks.prompter);
}

std::optional<std::string> ask_open_path(const RecodeDialogHooks& hooks, QWidget* parent,
                                         const std::string& title, const std::vector<core::FileType>& types) {
    if (hooks.ask_open_path) return hooks.ask_open_path(title, types);
    const QString path = QFileDialog::getOpenFileName(parent, qs(title), QString(), filter_of(types));
    // Qt reports a cancelled chooser as an empty path; callers get nullopt, the same as for
    // saving.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

// Fills the three pointers that the other footer methods use without checking. The label must
// exist before set_status is called on it.
void RecodeFooter::add_to(QWidget* parent, QVBoxLayout* layout, const QString& first_log_line) {
    progress = new QProgressBar(parent);
    // A range of 0 to 1 at value 0 shows an empty bar at rest.
    progress->setRange(0, 1);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setMaximumHeight(10);
    layout->addWidget(progress);
    status = new QLabel(QStringLiteral("Ready"), parent);
    status->setObjectName(QStringLiteral("recode_status"));
    set_status(QStringLiteral("Ready"), QString::fromLatin1(colours::QUIET_TEXT));
    layout->addWidget(status);
    log = new QPlainTextEdit(parent);
    log->setReadOnly(true);
    log->setMaximumHeight(110);
    log->setPlainText(first_log_line);
    layout->addWidget(log);
}

// An empty colour keeps the style set before. Only the status label is needed, so this also works
// in a footer that has no bar or log.
void RecodeFooter::set_status(const QString& text, const QString& colour) {
    status->setText(text);
    if (!colour.isEmpty()) status->setStyleSheet(text_colour_style(colour));
}

// The status line shows the latest message in capitals, while the log keeps each message as
// written and scrolls down to it.
void RecodeFooter::progress_message(const std::string& message) {
    status->setText(qs(message).toUpper());
    log->appendPlainText(qs(message));
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void RecodeFooter::busy(bool on) {
    // An empty range is the toolkit's indeterminate mode.
    progress->setRange(0, on ? 0 : 1);
    progress->setValue(0);
}

// Creates the scrolling column and its global model line. The two reference parameters are
// outputs: the caller places its further widgets in area and the returned layout.
QVBoxLayout* add_column_area(QWidget* dialog, QVBoxLayout* layout,
                             const std::shared_ptr<orvex::DataAnalyst>& analyst, QComboBox*& global_model,
                             QWidget*& area) {
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    area = new QWidget(scroll);
    auto* column = new QVBoxLayout(area);
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(area);
    layout->addWidget(scroll, 1);

    auto* model_line = new QHBoxLayout();
    model_line->addWidget(new QLabel(QStringLiteral("Global Model:"), area));
    global_model = model_combo(area, false);
    const std::string current = analyst ? analyst->model_name() : std::string();
    // The analyst and the list are brought into line here: a model the analyst already has is
    // selected in the list, and an analyst without one takes the list's current entry.
    if (!current.empty()) select_model(global_model, qs(current));
    if (analyst && current.empty()) analyst->set_model_name(global_model->currentText().toStdString());
    model_line->addWidget(global_model, 1);
    column->addLayout(model_line);
    return column;
}

void add_run_row(QWidget* dialog, QVBoxLayout* layout, QPushButton*& run, QPushButton*& cancel) {
    auto* buttons = new QHBoxLayout();
    // The click action is left empty because the caller connects both buttons after this returns.
    run = make_button(dialog, QStringLiteral("Run"), QString::fromLatin1(ACCENT_GREEN), true, {},
                      accent_look());
    run->setMinimumWidth(200);
    cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    // Cancel is enabled only while a run is active.
    cancel->setEnabled(false);
    buttons->addWidget(run, 1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

QComboBox* model_combo(QWidget* parent, bool with_global) {
    auto* combo = new QComboBox(parent);
    QStringList items;
    if (with_global) items << QString::fromLatin1(core::GLOBAL_MODEL_CHOICE);
    for (const auto& name : config::MODEL_OPTIONS.get()) items << qs(name);
    // With no models configured, one blank entry still gives the list a current item.
    if (items.isEmpty()) items << QString();
    combo->addItems(items);
    // If the default model isn't among the entries, a list that can't be edited ignores this call
    // and keeps its first item.
    if (!with_global) combo->setCurrentText(qs(config::default_model()));
    return combo;
}

// A name missing from the list is appended, so a model that is in use but not configured can still
// be shown.
void select_model(QComboBox* combo, const QString& text) {
    int at = combo->findText(text);
    if (at < 0) {
        combo->addItem(text);
        at = combo->count() - 1;
    }
    combo->setCurrentIndex(at);
}

void place_recode_dialog(OrvexWindow& window, QSize wanted,
                         const std::optional<core::DialogGeometry>& saved) {
    window.setMinimumSize(wanted);
    if (saved) {
        // Each side is at least the wanted one: a saved 500 by 800 with 760 by 720 wanted opens at
        // 760 by 800.
        window.resize(QSize(saved->width, saved->height).expandedTo(wanted));
        window.move(saved->x, saved->y);
    } else {
        window.resize(wanted);
    }
    // Comes last, since it must see the final size and position; a saved place may lie outside the
    // present screen.
    fit_window_to_screen(window);
}

// Position includes the window frame and size leaves it out, just as move and resize expect, so
// saving and restoring doesn't shift the window.
core::DialogGeometry geometry_of(const QWidget& window) {
    return {window.x(), window.y(), window.width(), window.height()};
}

}  // namespace ui
