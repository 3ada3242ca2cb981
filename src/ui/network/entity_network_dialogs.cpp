// The Entity Network window's dialogs: the source picker, "Model", the
// entity-model and type-colour dialogs, and the digest's two windows.
#include "core/app/app_core.h"
#include "core/network/entity_digest.h"
#include "core/network/entity_network_store.h"
#include "core/network/network_build.h"
#include "core/settings/config.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/network/entity_network_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace ui {

namespace entities = orvex::entities;
namespace text = support::text;

namespace {

// The source picker's smallest size; it opens as large as its rows ask, within the screen.
constexpr int PICKER_MIN_WIDTH = 640;
constexpr int PICKER_MIN_HEIGHT = 360;
constexpr int MODEL_WIDTH = 400;
constexpr int MODEL_HEIGHT = 120;
constexpr int ENTITY_MODEL_WIDTH = 560;
constexpr int ENTITY_MODEL_HEIGHT = 620;
constexpr int COLOURS_WIDTH = 320;
constexpr int COLOURS_HEIGHT = 380;
constexpr int DIGEST_WIDTH = 560;
constexpr int DIGEST_HEIGHT = 420;
constexpr int SAVE_WIDTH = 400;
constexpr int SAVE_HEIGHT = 140;

// The room a list needs to show every row without scrolling.
QSize whole_list(const ScrollingList& list) {
    // Both edges of the frame count, and the width leaves room for the scroll bar: with a frame of
    // 1 and a bar of 14, a list of 300 by 200 asks for 316 by 202.
    const int frame = 2 * list.scroll->frameWidth();
    return list.content->sizeHint() +
           QSize(frame + list.scroll->verticalScrollBar()->sizeHint().width(), frame);
}

// The picker as large as its two lists ask to be shown whole, and the split
// where the lists' widths meet; the fit on showing keeps it, frame and title
// bar included, within the screen.
void size_to_rows(OrvexWindow& window, QSplitter& split, const std::vector<ScrollingList>& lists) {
    // The minimum sizes are raised only while the window's hint is taken and are cleared again
    // below, so that the user can still make the lists smaller and scroll them.
    for (const ScrollingList& list : lists) list.scroll->setMinimumSize(whole_list(list));
    const QSize wanted = window.sizeHint();
    // Read while the minimum sizes still hold, for they make up each side's hint.
    split.setSizes({split.widget(0)->sizeHint().width(), split.widget(1)->sizeHint().width()});
    for (const ScrollingList& list : lists) list.scroll->setMinimumSize(0, 0);
    // Takes the larger value in each direction: a wish of 900 by 300 with a minimum of 640 by 360
    // gives 900 by 360.
    window.resize(wanted.expandedTo(window.minimumSize()));
}

QLabel* bold(QWidget* parent, const QString& label) {
    return make_label(parent, label, {.bold = true});
}

// Shows the label and keeps the value as the item's data, so that a reader can go by currentData()
// and not by the wording.
QComboBox* choice_menu(QWidget* parent, const std::vector<core::PickerChoice>& choices) {
    auto* menu = new QComboBox(parent);
    for (const core::PickerChoice& choice : choices)
        menu->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.value));
    return menu;
}

// N is deduced from the array, so a table that grows needs no count changed here.
template <size_t N>
std::vector<core::PickerChoice> listed(const core::PickerChoice (&choices)[N]) {
    return std::vector<core::PickerChoice>(choices, choices + N);
}

// The picker's widgets, read at "Build".
struct PickerRows {
    // One row of the source list. The cabinet key is kept in full, since the check box shows only
    // picker_label() of it.
    struct Source {
        std::string key;
        QCheckBox* chosen = nullptr;
        QCheckBox* ignore_headers = nullptr;
    };
    std::vector<Source> sources;
    QComboBox* time_definition = nullptr;
    QComboBox* header_level = nullptr;
    QComboBox* spacing = nullptr;
    QComboBox* rag = nullptr;
    QLineEdit* regex = nullptr;
    QWidget* header_row = nullptr;
    QWidget* regex_row = nullptr;
    // Each type name with its box; a box left unticked excludes the type.
    std::vector<std::pair<std::string, QCheckBox*>> types;
};

// Goes by the chosen item's value; a value that is neither header nor regex hides both rows.
void update_time_opts_visibility(PickerRows& rows) {
    const QString mode = rows.time_definition->currentData().toString();
    rows.header_row->setVisible(mode == QStringLiteral("header"));
    rows.regex_row->setVisible(mode == QStringLiteral("regex"));
}

}  // namespace

// ---- the source picker -------------------------------------------------------------------

void EntityNetworkWindow::_pick_sources_and_run() {
    // Builds the picker and returns while it is open; the work goes on in the Build handler, which
    // passes a request to _run_extract_classify(). With no candidate source, only a message is
    // shown.
    const std::vector<std::string> candidates = core::candidate_sources(core.cabinet());
    if (candidates.empty()) {
        set_info(core::NO_SOURCES_INFO);
        return;
    }
    // Opening the picker again replaces the one still open, along with the choices made in it.
    if (picker) picker->close_animate();
    auto* window = new OrvexWindow(this, PICKER_MIN_WIDTH, PICKER_MIN_HEIGHT,
                                   QStringLiteral("Select data sources & options"));
    picker = window;
    // Shared with the handlers below, which need the widgets long after this method has returned.
    auto rows = std::make_shared<PickerRows>();
    auto* outer = new QVBoxLayout(window);
    auto* split = new QSplitter(Qt::Horizontal, window);
    split->setHandleWidth(8);
    split->setChildrenCollapsible(false);
    outer->addWidget(split, 1);

    auto* left = new QWidget(split);
    left->setMinimumWidth(220);
    auto* left_col = new QVBoxLayout(left);
    left_col->addWidget(bold(left, QStringLiteral("Data sources")));
    ScrollingList list = make_list(left, left_col);
    for (const std::string& key : candidates) {
        auto* row = new QHBoxLayout();
        auto* chosen = new QCheckBox(qs(core::picker_label(key)), list.content);
        chosen->setToolTip(qs(key));
        auto* ignore = new QCheckBox(QStringLiteral("Ignore headers"), list.content);
        row->addWidget(chosen, 1);
        row->addWidget(ignore);
        list.column->addLayout(row);
        rows->sources.push_back({key, chosen, ignore});
    }

    auto* right = new QWidget(split);
    right->setMinimumWidth(380);
    auto* right_col = new QVBoxLayout(right);
    right_col->addWidget(bold(right, QStringLiteral("Options")));
    ScrollingList options = make_list(right, right_col);
    QVBoxLayout* col = options.column;
    QWidget* area = options.content;
    col->addWidget(bold(area, QStringLiteral("Time definition (for timeline filter):")));
    rows->time_definition = choice_menu(area, listed(core::TIME_DEFINITIONS));
    col->addWidget(rows->time_definition);

    rows->header_row = new QWidget(area);
    auto* header_layout = new QHBoxLayout(rows->header_row);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->addWidget(make_label(rows->header_row, QStringLiteral("Header level:")));
    rows->header_level = choice_menu(rows->header_row, listed(core::HEADER_LEVELS));
    header_layout->addWidget(rows->header_level);
    header_layout->addStretch(1);
    col->addWidget(rows->header_row);

    rows->regex_row = new QWidget(area);
    auto* regex_layout = new QHBoxLayout(rows->regex_row);
    regex_layout->setContentsMargins(0, 0, 0, 0);
    regex_layout->addWidget(make_label(rows->regex_row, QStringLiteral("Regex:")));
    rows->regex = new QLineEdit(rows->regex_row);
    rows->regex->setFixedWidth(220);
    regex_layout->addWidget(rows->regex);
    // The handlers test this pointer, which turns null when the window is destroyed, before they
    // touch widgets; the raw pointers in rows carry no such sign.
    QPointer<OrvexWindow> here(window);
    regex_layout->addWidget(make_button(
        rows->regex_row, QStringLiteral("AI Regex"), QString::fromLatin1(colours::AI_BUTTON), true,
        [this, here, rows, first = candidates.front()] {
            if (!here) return;
            // The sample is the start of the first candidate's body, whichever sources are ticked;
            // a missing entry counts as empty content.
            const std::string sample =
                text::slice(core::_body_from_content(core.cabinet().get(first).value_or("")), 0,
                            core::AI_REGEX_SAMPLE_LIMIT);
            auto prompter = prompter_or_boxes(core.prompter(), here);
            if (text::strip(sample).empty()) {
                prompter->show_info(core::AI_REGEX_TITLE, core::NO_SAMPLE_TEXT);
                return;
            }
            std::optional<std::string> intent;
            // A set ask_regex_intent stands in for the input box; either way an intent left unset
            // means that the user gave no answer.
            if (ask_regex_intent) {
                intent = ask_regex_intent(here);
            } else {
                bool ok = false;
                const QString answer = QInputDialog::getText(
                    here, qs(core::AI_REGEX_TITLE), qs(core::AI_REGEX_QUESTION), QLineEdit::Normal, {}, &ok);
                if (ok) intent = answer.toStdString();
            }
            // Cancelled and blank answers both end here, before a model is called.
            if (!intent || text::strip(*intent).empty()) return;
            std::shared_ptr<orvex::SwarmBrain> hub = core.hub();
            // The router pointer shares ownership with hub, so holding it keeps the whole engine
            // alive, not just the router inside it.
            auto analyst = std::make_shared<orvex::DataAnalyst>(
                std::shared_ptr<const orvex::ModelRouter>(hub, &hub->router), config::default_model());
            QLineEdit* field = rows->regex;
            ask_behind_loading_window(
                *here, &core.tasks(), regex_wait, "AI Regex",
                [analyst, sample, intent = *intent] { return analyst->suggest_regex(sample, intent); },
                [this, here, field](const std::string& suggestion) {
                    // The field belongs to the picker, so it may be set only while the picker is
                    // there.
                    if (!here) return;
                    std::string error;
                    // A suggestion reaches the field only as the pattern usable_pattern() returns;
                    // a rejected one leaves the field untouched and shows the reason.
                    std::optional<std::string> pattern = core::usable_pattern(suggestion, &error);
                    if (!pattern) {
                        prompter_or_boxes(core.prompter(), here)
                            ->show_error(core::AI_REGEX_TITLE, orvex::SUGGESTION_NOT_USED + error);
                        return;
                    }
                    field->setText(qs(*pattern));
                });
        },
        accent_look()));
    regex_layout->addStretch(1);
    col->addWidget(rows->regex_row);

    col->addWidget(bold(area, QStringLiteral("Timeline spacing:")));
    rows->spacing = choice_menu(area, core::spacing_choices(core::entity_network_store()));
    col->addWidget(rows->spacing);

    col->addWidget(bold(area, QStringLiteral("RAG for classification (optional):")));
    rows->rag = new QComboBox(area);
    // The first item carries an empty value, which Build passes on as no reference source.
    rows->rag->addItem(qs(core::NO_RAG_SOURCE), QString());
    for (const std::string& key : candidates) rows->rag->addItem(qs(key), qs(key));
    // The window's present source is preselected if it is still among the candidates; findData()
    // gives -1 otherwise and the first item stays.
    if (const int at = rows->rag->findData(qs(rag_key)); !rag_key.empty() && at >= 0)
        rows->rag->setCurrentIndex(at);
    col->addWidget(rows->rag);

    col->addWidget(bold(area, QStringLiteral("Exclude entity types (uncheck to exclude):")));
    std::vector<std::string> types;
    // The picker must open even when the stored model cannot be read, so the built-in types stand
    // in.
    try {
        types = core::entity_network_store().get_entity_model().types;
    } catch (...) {
        types = entities::POOPE_TYPES;
    }
    for (const std::string& type : types) {
        auto* box = new QCheckBox(qs(type), area);
        box->setChecked(true);
        col->addWidget(box);
        rows->types.emplace_back(type, box);
    }

    // The window is the connection's context, so the handler goes with it.
    QObject::connect(rows->time_definition, &QComboBox::currentIndexChanged, window,
                     [rows] { update_time_opts_visibility(*rows); });
    update_time_opts_visibility(*rows);

    split->addWidget(left);
    split->addWidget(right);

    outer->addWidget(make_button(
        window, QStringLiteral("Build"), QString::fromLatin1(ACCENT_GREEN), true,
        [this, here, rows] {
            if (!here) return;
            std::vector<std::string> ticked;
            core::BuildRequest request;
            for (const auto& source : rows->sources) {
                // An Ignore headers tick counts only for a source that is itself ticked.
                if (!source.chosen->isChecked()) continue;
                ticked.push_back(source.key);
                if (source.ignore_headers->isChecked()) request.ignore_headers.push_back(source.key);
            }
            // With nothing ticked the picker simply stays open.
            if (ticked.empty()) return;
            // The sources go on in the cabinet's order rather than that of the picker's rows.
            request.file_keys = core::in_cabinet_order(core.cabinet(), ticked);
            for (const auto& [type, box] : rows->types)
                if (!box->isChecked()) request.exclude_types.push_back(type);
            request.rag_source_key = rows->rag->currentData().toString().toStdString();
            const std::string mode = rows->time_definition->currentData().toString().toStdString();
            // An empty mode leaves time_mode unset, which _run_extract_classify() takes as a build
            // of undivided text.
            if (!mode.empty()) request.settings.time_mode = mode;
            request.settings.time_split_level =
                core::header_level_of(rows->header_level->currentText().toStdString());
            // The pattern is passed on even while its row is hidden; a blank one leaves time_regex
            // unset.
            const std::string pattern = text::strip(rows->regex->text().toStdString());
            if (!pattern.empty()) request.settings.time_regex = pattern;
            request.settings.spacing_mode = rows->spacing->currentData().toString().toStdString();
            request.settings.file_keys = request.file_keys;
            // All widgets have been read by now, so the picker can close before the run opens
            // windows of its own.
            here->close_animate();
            _run_extract_classify(request);
        },
        accent_look()));
    // Sized with the rows of every time definition, so that none is cut when chosen.
    rows->header_row->setVisible(true);
    rows->regex_row->setVisible(true);
    size_to_rows(*window, *split, {list, options});
    // Sizing is done, so the rows that the chosen mode does not use are hidden again.
    update_time_opts_visibility(*rows);
}

// ---- "Model" ---------------------------------------------------------------------------

QComboBox* make_model_menu(QWidget* parent) {
    auto* models = new QComboBox(parent);
    // Editable, so that a model missing from the list can be typed in.
    models->setEditable(true);
    for (const std::string& model : config::MODEL_OPTIONS.get()) models->addItem(qs(model));
    const QString preset = qs(config::default_model());
    const int at = models->findText(preset);
    // findText() gives -1 when the default model is not among the options; it is then written into
    // the edit field instead, without becoming an item.
    if (at >= 0) {
        models->setCurrentIndex(at);
    } else {
        models->setEditText(preset);
    }
    return models;
}

// Last stop before a build: _do_run() is called from the Run button, so closing this window
// instead leaves the prepared text unprocessed.
void EntityNetworkWindow::ask_for_model() {
    if (model_dialog) model_dialog->close_animate();
    auto* window = new OrvexWindow(this, MODEL_WIDTH, MODEL_HEIGHT, QStringLiteral("Model"));
    model_dialog = window;
    auto* col = new QVBoxLayout(window);
    col->addWidget(make_label(window, QStringLiteral("Model for extraction and classification:")));
    QComboBox* models = make_model_menu(window);
    col->addWidget(models);
    QPointer<OrvexWindow> here(window);
    col->addWidget(make_button(
        window, QStringLiteral("Run"), QString::fromLatin1(ACCENT_GREEN), true,
        [this, here, models] {
            if (!here) return;
            // Taken before the closing begins, since the text lives in the window's widget.
            const std::string model = models->currentText().toStdString();
            here->close_animate();
            _do_run(model);
        },
        accent_look()));
}

// ---- the entity-model dialog -----------------------------------------------------------

void EntityNetworkWindow::_customize_entity_model() {
    if (entity_model_dialog) entity_model_dialog->close_animate();
    entities::EntityModel model;
    // If the store cannot be read, the dialog starts with the built-in types and empty prompts.
    try {
        model = core::entity_network_store().get_entity_model();
    } catch (...) {
        model = {entities::POOPE_TYPES, {}, {}};
    }
    auto* window = new OrvexWindow(this, ENTITY_MODEL_WIDTH, ENTITY_MODEL_HEIGHT,
                                   QStringLiteral("Customize entity model"));
    entity_model_dialog = window;
    auto* col = new QVBoxLayout(window);
    // Adds a caption and an editor below it, and returns the editor for the Save handler to read.
    auto box = [window, col](const char* caption, const std::string& value, int stretch) {
        col->addWidget(make_label(window, QString::fromUtf8(caption), {.wrap = true}));
        auto* edit = new QPlainTextEdit(window);
        edit->setFont(code_font());
        edit->setPlainText(qs(value));
        col->addWidget(edit, stretch);
        return edit;
    };
    QPlainTextEdit* types =
        box("Entity type names (one per line or comma-separated):", text::join(model.types, "\n"), 0);
    types->setFixedHeight(110);
    QPlainTextEdit* classify = box(
        "Classification system prompt (instructions for the LLM to classify entities into the types above):",
        model.classification_system, 1);
    QPlainTextEdit* extract =
        box("Extraction system prompt (instructions for the LLM to extract entity names from text):",
            model.extract_system, 0);
    extract->setFixedHeight(130);
    QPointer<OrvexWindow> here(window);
    col->addWidget(make_button(
        window, QStringLiteral("Save model"), QString::fromLatin1(ACCENT_GREEN), true,
        [this, here, types, classify, extract] {
            if (!here) return;
            // At least one type name is needed; without one the dialog stays open and nothing is
            // written.
            const std::vector<std::string> names = core::parse_type_names(types->toPlainText().toStdString());
            if (names.empty()) {
                prompter_or_boxes(core.prompter(), here)
                    ->show_warning(core::ENTITY_MODEL_TITLE, core::NO_TYPE_NAMES_TEXT);
                return;
            }
            const std::string classification = text::strip(classify->toPlainText().toStdString());
            const std::string extraction = text::strip(extract->toPlainText().toStdString());
            here->close_animate();
            // A false result ends the handler, so the views and the info line do not announce a
            // model that was not stored.
            if (!write_store([&](std::string* error) {
                    return core::entity_network_store()._save_entity_model(names, classification, extraction,
                                                                           error);
                }))
                return;
            view_types_changed();
            _refresh_right_panel();
            view_redraw();
            set_info(core::MODEL_SAVED_INFO);
        },
        accent_look()));
}

// ---- the type-colour dialog ------------------------------------------------------------

void EntityNetworkWindow::_edit_type_colors() {
    if (colour_dialog) colour_dialog->close_animate();
    const std::vector<std::string> types = _get_legend_types();
    core::EntityNetworkStore& store = core::entity_network_store();
    // The effective colours give each legend type a value to start from, also where the store
    // holds none; at() below relies on an entry for each type.
    const auto current = core::_get_effective_type_colors(types, store._load_type_colors());
    auto* window = new OrvexWindow(this, COLOURS_WIDTH, COLOURS_HEIGHT, QStringLiteral("Edit type colors"));
    colour_dialog = window;
    auto* col = new QVBoxLayout(window);
    col->addWidget(make_label(window, QStringLiteral("Click a color to change it.")));
    ScrollingList list = make_list(window, col);
    // Type and button side by side for Save; the button's text is where the colour being edited is
    // kept.
    auto buttons = std::make_shared<std::vector<std::pair<std::string, QPushButton*>>>();
    QPointer<OrvexWindow> here(window);
    for (const std::string& type : types) {
        auto* row = new QHBoxLayout();
        row->addWidget(make_label(list.content, qs(type), {.plain = true}), 1);
        const std::string colour = current.at(type);
        auto* button = new QPushButton(qs(colour), list.content);
        // The style sheet in paint selects by this object name, so the two must change together.
        button->setObjectName(QStringLiteral("type_colour"));
        button->setProperty("type_name", qs(type));
        // Text and background are set together, so that the value Save reads is the colour the
        // user sees.
        auto paint = [button](const QString& value) {
            button->setText(value);
            button->setStyleSheet(
                QStringLiteral("QPushButton#type_colour { background-color: %1; }").arg(value));
        };
        paint(qs(colour));
        QObject::connect(button, &QPushButton::clicked, window, [this, here, button, type, paint] {
            if (!here) return;
            const std::string shown_colour = button->text().toStdString();
            std::optional<std::string> chosen;
            // choose_colour, when set, replaces the colour dialog. In both cases no value means
            // cancelled, and the button keeps its colour.
            if (choose_colour) {
                chosen = choose_colour(here, "Color for " + type, shown_colour);
            } else {
                const QColor picked =
                    QColorDialog::getColor(QColor(qs(shown_colour)), here, qs("Color for " + type));
                // QColorDialog returns an invalid colour on cancel; name() gives the form #rrggbb,
                // for example #ff0000 for red.
                if (picked.isValid()) chosen = picked.name().toStdString();
            }
            // The dialog ran its own event loop, so the window is tested again before its button
            // is painted.
            if (chosen && here) paint(qs(*chosen));
        });
        row->addWidget(button);
        list.column->addLayout(row);
        buttons->emplace_back(type, button);
    }
    col->addWidget(make_button(
        window, QStringLiteral("Save"), QString::fromLatin1(ACCENT_GREEN), true,
        [this, here, buttons, current] {
            if (!here) return;
            core::EntityNetworkStore& colours_store = core::entity_network_store();
            // Starts from the stored colours, so that types not in the present legend keep theirs.
            // With Person and Place stored and only Place in the legend, Person passes through
            // unchanged and Place is overwritten.
            std::map<std::string, std::string> merged = colours_store._load_type_colors();
            for (const auto& [type, button] : *buttons) {
                const std::string value = text::strip(button->text().toStdString());
                // An empty text falls back to the colour the dialog opened with.
                merged[type] = value.empty() ? current.at(type) : value;
            }
            here->close_animate();
            if (!write_store(
                    [&](std::string* error) { return colours_store._save_type_colors(merged, error); }))
                return;
            _refresh_right_panel();
            view_redraw();
            set_info(core::COLOURS_SAVED_INFO);
        },
        accent_look()));
}

// ---- the digest's windows ----------------------------------------------------------------

void EntityNetworkWindow::_copy_as_llm_digest() {
    // An empty digest means there is no network to copy; the clipboard then keeps what it held.
    const std::string digest = _build_llm_digest_text();
    if (digest.empty()) {
        set_info(core::NO_NETWORK_INFO);
        return;
    }
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) {
        set_info(core::clipboard_failed_info("no clipboard"));
        return;
    }
    clipboard->clear();
    clipboard->setText(qs(digest));
    set_info(core::COPIED_INFO);
    // The earlier digest window goes, as its text may no longer match what was just copied.
    if (digest_window) digest_window->close_animate();
    auto* window = new OrvexWindow(this, DIGEST_WIDTH, DIGEST_HEIGHT, qs(core::DIGEST_WINDOW_TITLE));
    digest_window = window;
    auto* col = new QVBoxLayout(window);
    col->addWidget(make_label(window, qs(core::DIGEST_WINDOW_HINT),
                              {.colour = QString::fromLatin1(colours::QUIET_TEXT)}));
    auto* box = new QPlainTextEdit(window);
    box->setObjectName(QStringLiteral("digest_text"));
    box->setFont(code_font());
    box->setPlainText(qs(digest));
    col->addWidget(box, 1);
    QPointer<OrvexWindow> here(window);
    col->addWidget(make_button(
        window, QStringLiteral("Close"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
        [here] {
            if (here) here->close_animate();
        },
        accent_look()));
}

// Offers a name for the digest and files it in the cabinet under that name. The digest is built
// before the window opens, so what is saved is the network as it was then, even if it changes
// while the name is typed.
void EntityNetworkWindow::_save_as_file_cabinet_dataset() {
    const std::string digest = _build_llm_digest_text();
    if (digest.empty()) {
        set_info(core::NO_NETWORK_INFO);
        return;
    }
    if (save_window) save_window->close_animate();
    auto* window = new OrvexWindow(this, SAVE_WIDTH, SAVE_HEIGHT, qs(core::SAVE_DIGEST_TITLE));
    save_window = window;
    auto* col = new QVBoxLayout(window);
    col->addWidget(make_label(window, qs(core::SAVE_DIGEST_PROMPT)));
    auto* entry = new QLineEdit(window);
    entry->setObjectName(QStringLiteral("digest_name"));
    entry->setFixedWidth(360);
    const std::string preset = text::strip(name_edit->text().toStdString());
    // Blanks alone count as no name and give the default; any other text is offered as typed,
    // since the save strips it anyway.
    entry->setText(preset.empty() ? qs(core::DEFAULT_DIGEST_NAME) : name_edit->text());
    col->addWidget(entry);
    QPointer<OrvexWindow> here(window);
    // One handler for Enter and the Save button, so it must bear being called twice.
    auto save = [this, here, entry, digest] {
        // A window on its way out is skipped, so that a second Enter does not write again.
        if (!here || here->closing()) return;
        const std::string name = text::strip(entry->text().toStdString());
        if (name.empty()) return;
        std::optional<std::string> existing = core.cabinet().get(name);
        // Only an entry that is not a digest is asked about; an earlier digest of the same name is
        // replaced without a question.
        if (existing && !core::is_digest_entry(*existing)) {
            auto prompter = prompter_or_boxes(core.prompter(), here);
            if (!prompter->ask_yes_no(core::SAVE_DIGEST_TITLE, core::replace_entry_question(name))) return;
            // The window may have been destroyed while the question was open.
            if (!here) return;
        }
        here->close_animate();
        // The entry is written before the windows are synchronised, so that they can pick up the
        // new content.
        core.cabinet().set(name, core::digest_entry(name, digest));
        core.imports()._sync_all_windows();
        set_info(core::digest_saved_info(name));
    };
    QObject::connect(entry, &QLineEdit::returnPressed, window, save);
    col->addWidget(make_button(window, QStringLiteral("Save"), QString::fromLatin1(ACCENT_GREEN), true, save,
                               accent_look()));
    entry->setFocus();
}

}  // namespace ui
