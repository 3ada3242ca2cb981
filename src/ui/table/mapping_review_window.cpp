/*
 * Shows one column's old-to-new mapping for review and passes the result to whatever callbacks the
 * opener supplied. The constructor asks the model whether the mapping is large and then builds
 * either a warning with a count or a grid with one line edit per entry. While the grid is open,
 * the line edits hold the current new values: apply, save and export read them in row order and
 * let the model turn them into a mapping. Import runs the other way, from a file through the model
 * and back into the edits. Rows therefore have to stay in the order of the model's entries.
 */
#include "ui/table/mapping_review_window.h"

#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace ui {

namespace {

const std::vector<core::FileType> EXPORT_TYPES = {{"JSON", "*.json"}, {"CSV", "*.csv"}, {"All", "*.*"}};
// Qt's file chooser starts on the first filter, so the combined entry comes first and both formats
// are listed without switching.
const std::vector<core::FileType> IMPORT_TYPES = {
    {"JSON / CSV", "*.json *.csv"}, {"JSON", "*.json"}, {"CSV", "*.csv"}, {"All", "*.*"}};

}  // namespace

// The mapping and the callbacks are moved into the members. Inside this body the parameter hooks
// is already moved from and hides the member function of that name, so callbacks are reached
// through opener, and only when a button is clicked.
TextRecodeMappingReviewWindow::TextRecodeMappingReviewWindow(QWidget* parent, const std::string& column_name,
                                                             core::TextMapping mapping,
                                                             MappingReviewHooks hooks)
    : OrvexWindow(parent, 640, 520, QStringLiteral("Review mapping: %1").arg(qs(column_name))),
      model(column_name, std::move(mapping)),
      opener(std::move(hooks)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // With no saved geometry the window opens at 640 by 520, which also becomes its minimum size.
    place_recode_dialog(*this, QSize(640, 520), std::nullopt);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_label(this, qs(model.heading())));

    // The window is both the parent and the connection's context, so the button and its connection
    // end with it and the captured this cannot dangle.
    auto button = [this](const QString& text, auto action) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    auto* buttons = new QHBoxLayout();
    QPushButton* apply = make_button(
        this, QStringLiteral("Apply to table"), QString::fromLatin1(ACCENT_GREEN), true, [this] { _apply(); },
        accent_look());
    QPushButton* save =
        button(QString::fromUtf8("\xF0\x9F\x92\xBE Save mapping"), [this] { _save_to_presets(); });
    QPushButton* exp = button(QStringLiteral("Export..."), [this] { _export(); });
    // No rows are built in this form. row_entries stays empty, and _get_mapping then gives the
    // model an empty list of texts.
    if (model.large()) {
        auto* warning =
            new QLabel(QStringLiteral("List is too large; please export and review externally."), this);
        warning->setStyleSheet(text_colour_style(QString::fromLatin1(colours::WARNING_TEXT)));
        layout->addWidget(warning);
        auto* count = new QLabel(qs(model.count_line()), this);
        count->setWordWrap(true);
        layout->addWidget(count);
        layout->addStretch(1);
        buttons->addWidget(apply);
        buttons->addWidget(exp);
        buttons->addWidget(button(QStringLiteral("Import... (overwrites)"), [this] { _import(); }));
        buttons->addWidget(save);
    } else {
        auto* hint = new QLabel(
            QString::fromUtf8(
                "Original \xE2\x86\x92 New (edit the New column; then Apply or Save/Export for later)."),
            this);
        hint->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
        layout->addWidget(hint);
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        auto* rows = new QWidget(scroll);
        auto* grid = new QGridLayout(rows);
        grid->setAlignment(Qt::AlignTop);
        for (const auto& [column, heading] : {std::pair{0, "<b>Original</b>"}, std::pair{1, "<b>New</b>"}}) {
            auto* label = new QLabel(QString::fromLatin1(heading), rows);
            label->setTextFormat(Qt::RichText);
            grid->addWidget(label, 0, column);
        }
        row_entries.reserve(model.entries().size());
        row_labels.reserve(model.entries().size());
        // Grid row 0 holds the headings, so entry i sits in grid row i + 1: the first mapping
        // entry goes to row 1.
        int r = 1;
        for (const auto& [old_value, new_value] : model.entries()) {
            auto* label = new QLabel(qs(core::MappingReview::shown_old_value(old_value)), rows);
            // A label guesses its format by default, so a table value such as "<b>x</b>" would be
            // drawn as bold text instead of being shown as it is.
            label->setTextFormat(Qt::PlainText);
            // A long old value is clipped at the column's edge instead of pushing the entries out.
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            label->setToolTip(plain_tooltip(qs(old_value)));
            auto* entry = new QLineEdit(qs(new_value), rows);
            grid->addWidget(label, r, 0);
            grid->addWidget(entry, r, 1);
            // Label and entry are added together, which keeps one index valid for both vectors and
            // for the model's entries.
            row_labels.push_back(label);
            row_entries.push_back(entry);
            ++r;
        }
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 1);
        scroll->setWidget(rows);
        layout->addWidget(scroll, 1);
        buttons->addWidget(apply);
        buttons->addWidget(save);
        buttons->addWidget(exp);
        buttons->addWidget(button(QStringLiteral("Import..."), [this] { _import(); }));
    }
    buttons->addStretch(1);
    buttons->addWidget(button(QStringLiteral("Close"), [this] { close_animate(); }));
    layout->addLayout(buttons);
}

QPushButton* TextRecodeMappingReviewWindow::find_button(const QString& text) const {
    // The ui:: prefix is required: an unqualified call would find this member, which takes one
    // argument, and not compile.
    return ui::find_button(*this, text);
}

// Position i in the result is the text typed for the model's entry i; no keys are carried along.
std::vector<std::string> TextRecodeMappingReviewWindow::row_texts() const {
    std::vector<std::string> out;
    out.reserve(row_entries.size());
    for (auto* entry : row_entries) out.push_back(entry->text().toStdString());
    return out;
}

// The fallback is static because a reference is returned. The opener's hooks are held by plain
// pointer, so they have to outlive this window.
const RecodeDialogHooks& TextRecodeMappingReviewWindow::hooks() const {
    static const RecodeDialogHooks none;
    return opener.dialog ? *opener.dialog : none;
}

core::TextMapping TextRecodeMappingReviewWindow::_get_mapping() const {
    return model.current(row_texts());
}

// The mapping is collected before the close begins, while the edits still exist.
void TextRecodeMappingReviewWindow::_apply() {
    if (opener.apply) opener.apply(_get_mapping());
    if (opener.set_status)
        opener.set_status(QStringLiteral("Applied mapping for '%1'.").arg(qs(model.column())),
                          QString::fromLatin1(RECODE_GREEN));
    close_animate();
}

void TextRecodeMappingReviewWindow::_save_to_presets() {
    if (!opener.save_to_presets) return;
    // Only a true result brings up the confirmation; on false this window adds no message of its
    // own.
    if (opener.save_to_presets(model.column(), _get_mapping()))
        show_box(hooks(), this, BoxKind::Info, "Save mapping", core::REVIEW_SAVED);
}

void TextRecodeMappingReviewWindow::_export() {
    auto path = ask_save_path(hooks(), this, "Export mapping", ".json", EXPORT_TYPES);
    // No path means the user backed out, so nothing is written and no box appears.
    if (!path) return;
    std::string error;
    if (core::export_mapping_file(*path, model.column(), _get_mapping(), &error))
        show_box(hooks(), this, BoxKind::Info, "Export", "Mapping exported.");
    else
        show_box(hooks(), this, BoxKind::Error, "Export", error);
}

void TextRecodeMappingReviewWindow::_import() {
    auto path = ask_open_path(hooks(), this, "Import mapping", IMPORT_TYPES);
    if (!path) return;
    std::string error;
    auto imported = core::import_mapping_file(*path, &error);
    // A file that can't be read ends here, before the model or any row has been touched.
    if (!imported) {
        show_box(hooks(), this, BoxKind::Error, "Import", error);
        return;
    }
    // The texts go in as typed so far, and the loop below writes back those that differ after the
    // import.
    std::vector<std::string> texts = row_texts();
    const std::string message = model.import(*imported, texts);
    // Both bounds are checked, so the form without rows skips the loop. Unchanged edits are left
    // alone because setText also resets the cursor and the undo history.
    for (size_t i = 0; i < row_entries.size() && i < texts.size(); ++i)
        if (row_entries[i]->text().toStdString() != texts[i]) row_entries[i]->setText(qs(texts[i]));
    show_box(hooks(), this, BoxKind::Info, "Import", message);
}

}  // namespace ui
