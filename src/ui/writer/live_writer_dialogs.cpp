/*
 * Builds three of the Live Writer's windows: a picker for a key, the appearance settings, and the
 * editor for the agents' prompts. Each constructor lays out its widgets and connects them; the
 * work happens when a button is pressed. The appearance window hands its raw field texts to the
 * settings, which accept or refuse them as a whole, and closes only once they are accepted. The
 * agents window writes its two boxes into the task map and then calls the save callback it was
 * given, staying open afterwards.
 */
#include "ui/writer/live_writer_dialogs.h"

#include "core/writer/live_writer.h"
#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/table/live_table_dialogs.h"

#include <QCheckBox>
#include <QColor>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace writer = core::writer;

namespace {

constexpr int PICKER_WIDTH = 450;
constexpr int PICKER_HEIGHT = 400;
constexpr int APPEARANCE_WIDTH = 380;
constexpr int APPEARANCE_HEIGHT = 340;
constexpr int AGENTS_WIDTH = 640;
constexpr int AGENTS_HEIGHT = 560;
constexpr int SWATCH_WIDTH = 28;
constexpr int SWATCH_HEIGHT = 22;
constexpr int SYSTEM_BOX_HEIGHT = 120;
constexpr int USER_BOX_HEIGHT = 60;

const char* const FONT_CHOICES[] = {"Consolas", "Courier New", "Segoe UI",
                                    "Arial",    "Georgia",     "Times New Roman"};

const ButtonLook DIALOG_LOOK{ButtonLook::Kind::Dialog};

// A text that names no colour leaves the swatch as it was, so it does not flicker while someone
// types: on the way to "#112233", "#11" changes nothing, "#112" already paints, and the next
// change comes with the full value. The check also means that only a valid colour name gets into
// the style sheet.
void paint_swatch(QLabel* swatch, const QString& colour) {
    if (!QColor::isValidColorName(colour.trimmed())) return;
    swatch->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid %2;")
                              .arg(colour.trimmed(), QString::fromLatin1(colours::SWATCH_BORDER)));
}

}  // namespace

// ---- picker -------------------------------------------------------------------------------

LiveWriterPicker::LiveWriterPicker(QWidget* parent, const std::vector<std::string>& keys,
                                   std::function<void(const std::string&)> open)
    : OrvexWindow(parent, PICKER_WIDTH, PICKER_HEIGHT, qs(writer::PICKER_TITLE)) {
    build_key_picker(*this, qs(writer::PICKER_LINE), keys, std::move(open));
}

QPushButton* LiveWriterPicker::find_button(const QString& label) const {
    // The ui:: is needed because the member of the same name hides the free function inside the
    // class.
    return ui::find_button(*this, label);
}

// ---- appearance ---------------------------------------------------------------------------

AppearanceDialog::AppearanceDialog(QWidget* parent, writer::LiveWriterSettings& writer_settings,
                                   std::function<void()> on_applied)
    : OrvexWindow(parent, APPEARANCE_WIDTH, APPEARANCE_HEIGHT, qs(writer::APPEARANCE_TITLE)),
      settings(writer_settings),
      applied(std::move(on_applied)) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(heading_label(this, QStringLiteral("Font & colors (saved for next time)"), 12));
    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    // Counts the grid's rows for the whole constructor; colour_row captures it by reference and
    // moves it on with each call.
    int row = 0;
    grid->addWidget(new QLabel(QStringLiteral("Font:"), this), row, 0);
    font_choice = new QComboBox(this);
    for (const char* family : FONT_CHOICES) font_choice->addItem(QString::fromLatin1(family));
    const QString family = qs(settings.font_family());
    // A stored family outside the fixed choices is added to the list, so opening the window and
    // applying it unchanged keeps that font.
    if (font_choice->findText(family) < 0) font_choice->addItem(family);
    font_choice->setCurrentText(family);
    // Spans columns 1 to 3, which the colour rows below divide among the entry, the swatch and the
    // pick button.
    grid->addWidget(font_choice, row++, 1, 1, 3);

    grid->addWidget(new QLabel(QStringLiteral("Font size:"), this), row, 0);
    size_entry = new QLineEdit(QString::number(settings.font_size()), this);
    grid->addWidget(size_entry, row++, 1, 1, 3);

    // Adds one row and returns its entry, the only part read back when the settings are applied.
    // The entry is the single source of the colour: the swatch follows its text, and the pick
    // button writes into it.
    auto colour_row = [&](const char* label, const std::string& value) {
        grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
        auto* entry = new QLineEdit(qs(value), this);
        auto* swatch = new QLabel(this);
        swatch->setFixedSize(SWATCH_WIDTH, SWATCH_HEIGHT);
        // Paints the stored colour at the start, since textChanged comes only with later changes.
        paint_swatch(swatch, entry->text());
        connect(entry, &QLineEdit::textChanged, swatch,
                [swatch](const QString& text) { paint_swatch(swatch, text); });
        auto* pick = make_button(this, QStringLiteral("Pick\u2026"),
                                 QString::fromLatin1(colours::NEUTRAL_BUTTON), true, {}, DIALOG_LOOK);
        connect(pick, &QPushButton::clicked, this, [this, entry] {
            // The colour dialog starts from what the entry holds. Cancelling it gives an invalid
            // colour, and the entry then keeps its text; otherwise setText also repaints the
            // swatch through textChanged.
            const QColor chosen = QColorDialog::getColor(QColor(entry->text().trimmed()), this);
            if (chosen.isValid()) entry->setText(chosen.name());
        });
        grid->addWidget(entry, row, 1);
        grid->addWidget(swatch, row, 2);
        grid->addWidget(pick, row++, 3);
        swatches.push_back(swatch);
        return entry;
    };
    text_colour = colour_row("Text color:", settings.text_color());
    cursor_colour = colour_row("Cursor color:", settings.cursor_color());
    background = colour_row("Background:", settings.bg_color());
    column->addLayout(grid);

    wrap_box = new QCheckBox(QStringLiteral("Word wrap"), this);
    wrap_box->setChecked(settings.word_wrap());
    column->addWidget(wrap_box);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    auto* apply = make_button(this, button_label(QStringLiteral("Apply & close")),
                              QString::fromLatin1(colours::CONFIRM_BUTTON), true, {}, DIALOG_LOOK);
    auto* cancel = make_button(this, QStringLiteral("Cancel"), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                               true, {}, DIALOG_LOOK);
    connect(apply, &QPushButton::clicked, this, [this] { apply_and_close(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    buttons->addStretch(1);
    buttons->addWidget(apply);
    buttons->addWidget(cancel);
    column->addLayout(buttons);
}

void AppearanceDialog::apply_and_close() {
    // The fields go over as typed, the font size included, which stays a string here; whether they
    // are acceptable is for apply_appearance to say.
    writer::AppearanceInput input;
    input.font_family = font_choice->currentText().toStdString();
    input.font_size = size_entry->text().toStdString();
    input.text_color = text_colour->text().toStdString();
    input.cursor_color = cursor_colour->text().toStdString();
    input.bg_color = background->text().toStdString();
    input.word_wrap = wrap_box->isChecked();
    // The colour check is passed in as a function, so the settings code can test colour names
    // without using Qt. An empty string in return means the input was accepted.
    const std::string refused = settings.apply_appearance(
        input, [](const std::string& colour) { return QColor::isValidColorName(qs(colour)); });
    // A refusal leaves the window open with everything as typed, so the input can be corrected.
    // The message is shown only if on_error has been set.
    if (!refused.empty()) {
        if (on_error) on_error(refused);
        return;
    }
    // Runs after the settings have taken the new values, so the callback can read them from there.
    if (applied) applied();
    close_animate();
}

// ---- edit agents ----------------------------------------------------------------------------

EditAgentsDialog::EditAgentsDialog(QWidget* parent, writer::TaskMap& task_map, std::function<bool()> save_map,
                                   std::function<void(const std::string&)> show_status)
    : OrvexWindow(parent, AGENTS_WIDTH, AGENTS_HEIGHT, qs(writer::EDIT_AGENTS_TITLE)),
      templates(task_map),
      save(std::move(save_map)),
      status(std::move(show_status)) {
    auto* column = new QVBoxLayout(this);
    auto* note = plain_text(new QLabel(QStringLiteral("Select an agent and edit its system prompt and user "
                                                      "template. Save writes to the global defaults."),
                                       this));
    note->setWordWrap(true);
    note->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    column->addWidget(note);

    auto* choice_row = new QHBoxLayout();
    choice_row->addWidget(new QLabel(QStringLiteral("Agent:"), this));
    agent_choice = new QComboBox(this);
    // Adding the first name makes it the current one, which already sends currentTextChanged.
    // Nothing listens yet, and the boxes that fill() writes to do not exist at this point.
    for (const auto& [name, tpl] : templates.items()) agent_choice->addItem(qs(name));
    choice_row->addWidget(agent_choice, 1);
    column->addLayout(choice_row);

    column->addWidget(new QLabel(QStringLiteral("System prompt:"), this));
    system_box = new QPlainTextEdit(this);
    system_box->setFixedHeight(SYSTEM_BOX_HEIGHT);
    column->addWidget(system_box);
    column->addWidget(
        plain_text(new QLabel(QStringLiteral("User template (use {{selection}} and {{guidance}}):"), this)));
    user_box = new QPlainTextEdit(this);
    user_box->setFixedHeight(USER_BOX_HEIGHT);
    column->addWidget(user_box);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    auto* store = make_button(this, QStringLiteral("Save as global default"),
                              QString::fromLatin1(colours::CONFIRM_BUTTON), true, {}, DIALOG_LOOK);
    auto* close = make_button(this, QStringLiteral("Close"), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                              true, {}, DIALOG_LOOK);
    connect(store, &QPushButton::clicked, this, [this] { save_as_default(); });
    connect(close, &QPushButton::clicked, this, [this] { close_animate(); });
    buttons->addStretch(1);
    buttons->addWidget(store);
    buttons->addWidget(close);
    column->addLayout(buttons);

    // Connected only now that both boxes exist, because fill() writes to them without a check.
    connect(agent_choice, &QComboBox::currentTextChanged, this,
            [this](const QString& name) { fill(name.toStdString()); });
    // The signal for the first agent has passed unheard, so its texts are filled in by hand. With
    // no agents, both boxes stay empty.
    if (agent_choice->count() > 0) fill(agent_choice->itemText(0).toStdString());
}

// Replaces the contents of both boxes, so text typed for the previous agent and not saved is gone
// after a switch.
void EditAgentsDialog::fill(const std::string& name) {
    const support::json* tpl = writer::find_template(templates, name);
    system_box->setPlainText(qs(writer::template_system(tpl)));
    user_box->setPlainText(qs(writer::template_user(tpl)));
}

void EditAgentsDialog::save_as_default() {
    const std::string name = agent_choice->currentText().toStdString();
    // The name is empty when there are no agents to choose from; nothing is stored or reported
    // then.
    if (name.empty()) return;
    // The texts go into templates before the save, because the callback takes no arguments and
    // cannot be given them. They stay there even if the save fails.
    writer::set_task_texts(templates, name, system_box->toPlainText().toStdString(),
                           user_box->toPlainText().toStdString());
    // A missing save callback counts as a failed save, so the status never reports success when
    // nothing was written.
    const bool saved = save && save();
    if (status) status(saved ? writer::saved_globally_text(name) : writer::TEMPLATES_WRITE_FAILED_TEXT);
}

}  // namespace ui
