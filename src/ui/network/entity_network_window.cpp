#include "ui/network/entity_network_window.h"

#include "core/app/app_core.h"
#include "core/network/entity_digest.h"
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/entities/entity_graph.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace ui {

namespace entities = orvex::entities;
using support::json;

namespace {

constexpr int PANEL_WIDTH = 260;
constexpr int PANEL_WRAP = 230;
constexpr int NAME_ENTRY_WIDTH = 180;
constexpr int BLINK_MS = 300;

QLabel* bold_label(QWidget* parent, const QString& text) {
    return make_label(parent, text, {.bold = true});
}

QLabel* wrapped(QWidget* parent, const QString& text, int point_size = 0) {
    QLabel* label = make_label(parent, text, {.point_size = point_size, .plain = true, .wrap = true});
    label->setMaximumWidth(PANEL_WRAP);
    return label;
}

QLabel* grey(QWidget* parent, const QString& text) {
    return make_label(parent, text, {.colour = QString::fromLatin1(colours::QUIET_TEXT), .wrap = true});
}

}  // namespace

EntityNetworkWindow::EntityNetworkWindow(QWidget* parent, core::AppCore& core)
    : OrvexWindow(parent, core::NETWORK_WINDOW_WIDTH, core::NETWORK_WINDOW_HEIGHT,
                  qs(core::NETWORK_WINDOW_TITLE)),
      core(core) {
    core::EntityNetworkStore& store = core::entity_network_store();
    exclude = store._load_exclude_list();
    rag_key = store._load_rag_source_key();

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(6, 6, 6, 6);
    auto* left = new QVBoxLayout();
    root->addLayout(left, 1);
    build_toolbar(left);

    graph_area = new QWidget(this);
    graph_area->setObjectName(QStringLiteral("network_graph_area"));
    graph_area->setStyleSheet(background_style(QStringLiteral("QWidget#network_graph_area"),
                                               QString::fromLatin1(colours::NETWORK_GROUND)));
    graph_area->setAttribute(Qt::WA_StyledBackground, true);
    left->addWidget(graph_area, 1);

    info = make_label(this, qs(core::NETWORK_START_INFO),
                      {.colour = QString::fromLatin1(colours::QUIET_TEXT), .plain = true});
    info->setObjectName(QStringLiteral("network_info"));
    left->addWidget(info);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("network_properties"));
    scroll->setFixedWidth(PANEL_WIDTH);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(background_style(QStringLiteral("QScrollArea#network_properties"),
                                           QString::fromLatin1(colours::NETWORK_PANEL)));
    panel = scroll;
    root->addWidget(scroll);
    _refresh_right_panel();

    store_subscription = subscribe(
        store.changed, UiHandle(this),
        [this](const std::vector<std::string>& names) { on_store_changed(names); }, Delivery::AtOnce);
}

EntityNetworkWindow::~EntityNetworkWindow() {
    store_subscription.disconnect();
}

std::unique_ptr<core::Prompter> EntityNetworkWindow::asking() {
    return prompter_or_boxes(core.prompter(), this);
}

void EntityNetworkWindow::build_toolbar(QVBoxLayout* left) {
    auto* bar = new QHBoxLayout();
    bar->setSpacing(6);
    bar->addWidget(make_label(this, QStringLiteral("Entity Network"), {.bold = true, .point_size = 12}));
    bar->addWidget(make_label(this, QStringLiteral("Name:")));
    name_edit = new QLineEdit(this);
    name_edit->setObjectName(QStringLiteral("network_name"));
    name_edit->setFixedWidth(NAME_ENTRY_WIDTH);
    bar->addWidget(name_edit);
    const QString neutral = QString::fromLatin1(colours::NEUTRAL_BUTTON);
    const QString green = QString::fromLatin1(ACCENT_GREEN);
    const QString blue = QString::fromLatin1(colours::ACTIVE_BUTTON);
    struct Tool {
        const char* label;
        const QString& colour;
        std::function<void()> action;
    };
    const Tool tools[] = {
        {"New", neutral, [this] { _new_network(); }},
        {"Save", green, [this] { _save_network(); }},
        {"Build from data\u2026", green, [this] { _pick_sources_and_run(); }},
        {"Layout", neutral, [this] { view_relayout(); }},
        {"Spread", neutral, [this] { view_spread(); }},
        {"Copy for LLM", blue, [this] { _copy_as_llm_digest(); }},
        {"Save to File Cabinet", blue, [this] { _save_as_file_cabinet_dataset(); }},
        {"Customize model\u2026", neutral, [this] { _customize_entity_model(); }},
        {"Define calendar\u2026", neutral,
         [this] {
             if (define_calendar) define_calendar();
         }},
    };
    for (const Tool& tool : tools) {
        QPushButton* button =
            make_button(this, QString::fromUtf8(tool.label), tool.colour, true, tool.action, accent_look());
        bar->addWidget(button);
        if (std::string_view(tool.label) == "Define calendar\u2026") calendar_button = button;
    }
    calendar_button->setEnabled(false);
    bar->addStretch(1);
    left->addLayout(bar);
}

void EntityNetworkWindow::set_define_calendar(std::function<void()> hook) {
    define_calendar = std::move(hook);
    calendar_button->setEnabled(static_cast<bool>(define_calendar));
}

void EntityNetworkWindow::set_info(const std::string& text) {
    info->setText(qs(text));
}

// ---- the network's records ---------------------------------------------------------------

std::vector<entities::EntityNodeRecord>& EntityNetworkWindow::nodes() {
    return shown.nodes;
}
std::vector<entities::EntityEdgeRecord>& EntityNetworkWindow::edges() {
    return shown.edges;
}
std::vector<entities::TimeSegmentRecord>& EntityNetworkWindow::segments() {
    return shown.segments;
}
const std::vector<entities::EntityNodeRecord>& EntityNetworkWindow::nodes() const {
    return shown.nodes;
}
const std::vector<entities::EntityEdgeRecord>& EntityNetworkWindow::edges() const {
    return shown.edges;
}

// ---- the graph view's part -------------------------------------------------------------

void EntityNetworkWindow::view_reset() {}
void EntityNetworkWindow::view_clear_selection() {
    selected.reset();
}
void EntityNetworkWindow::view_redraw() {}
void EntityNetworkWindow::view_relayout() {
    entities::force_directed_layout(nodes(), edges());
    view_redraw();
}
void EntityNetworkWindow::view_spread() {}
bool EntityNetworkWindow::has_focus_filter() const {
    return false;
}
void EntityNetworkWindow::view_clear_focus() {
    _refresh_right_panel();
}
void EntityNetworkWindow::view_redraw_strip() {}
void EntityNetworkWindow::view_types_changed() {}

void EntityNetworkWindow::select_node(std::optional<std::string> id) {
    selected = std::move(id);
    _refresh_right_panel();
}

// ---- the properties panel ----------------------------------------------------------------

void EntityNetworkWindow::_refresh_right_panel() {
    auto* scroll = static_cast<QScrollArea*>(panel);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("network_panel_content"));
    content->setStyleSheet(background_style(QStringLiteral("QWidget#network_panel_content"),
                                            QString::fromLatin1(colours::NETWORK_PANEL)));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(8, 8, 8, 8);
    col->addWidget(bold_label(content, QStringLiteral("Properties")));
    const QString neutral = QString::fromLatin1(colours::NEUTRAL_BUTTON);

    const entities::EntityNodeRecord* node = nullptr;
    if (selected) {
        for (const auto& candidate : nodes())
            if (candidate.id == *selected) node = &candidate;
    }
    if (node) {
        col->addWidget(make_button(
            content, QStringLiteral("Clear selection"), neutral, true, [this] { select_node(std::nullopt); },
            accent_look()));
        col->addWidget(bold_label(content, QStringLiteral("Entity")));
        col->addWidget(wrapped(content, qs(node->id)));
        col->addWidget(bold_label(content, QStringLiteral("Type")));
        col->addWidget(wrapped(content, qs(node->type)));
        if (!node->mentions.empty()) {
            col->addWidget(bold_label(content, QStringLiteral("Mentions")));
            for (size_t i = 0; i < node->mentions.size() && i < core::PANEL_MENTIONS; ++i)
                col->addWidget(wrapped(content, qs(core::shown_mention(node->mentions[i])), 8));
        }
    } else {
        if (has_focus_filter())
            col->addWidget(make_button(
                content, QStringLiteral("Clear focus filter"), neutral, true, [this] { view_clear_focus(); },
                accent_look()));
        if (!current_name.empty() && !settings.file_keys.empty())
            col->addWidget(make_button(
                content, QStringLiteral("Refresh this network"), neutral, true,
                [this] { _refresh_current_network(); }, accent_look()));
        col->addWidget(bold_label(content, QStringLiteral("Load network")));
        const std::vector<json> saved = core::listed_networks(core::entity_network_store());
        if (saved.empty()) col->addWidget(grey(content, qs(core::NO_SAVED_NETWORKS)));
        for (const json& record : saved) {
            auto* row = new QHBoxLayout();
            const std::string name = core::stored_name(record);
            QPushButton* load = make_button(
                content, qs(core::network_button_label(name)), neutral, true,
                [this, record] { _load_network(record); }, accent_look());
            load->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            row->addWidget(load, 1);
            row->addWidget(make_button(
                content, QStringLiteral("Delete"), QString::fromLatin1(colours::DANGER_BUTTON), true,
                [this, record] { _delete_network(record); }, accent_look()));
            col->addLayout(row);
        }
        col->addWidget(bold_label(content, QStringLiteral("Color legend")));
        const std::vector<std::string> types = _get_legend_types();
        const auto colours_of =
            core::_get_effective_type_colors(types, core::entity_network_store()._load_type_colors());
        for (const std::string& type : types) {
            auto* row = new QHBoxLayout();
            auto* swatch = new QFrame(content);
            swatch->setObjectName(QStringLiteral("legend_swatch"));
            swatch->setFixedSize(16, 16);
            swatch->setProperty("type_colour", qs(colours_of.at(type)));
            swatch->setStyleSheet(QStringLiteral("QFrame#legend_swatch { background-color: %1; }")
                                      .arg(qs(colours_of.at(type))));
            row->addWidget(swatch);
            row->addWidget(make_label(content, qs(type), {.plain = true}), 1);
            col->addLayout(row);
        }
        col->addWidget(make_button(
            content, QStringLiteral("Edit colors\u2026"), neutral, true, [this] { _edit_type_colors(); },
            accent_look()));
        col->addWidget(grey(content, QStringLiteral("\u2014 or Build from data \u2014")));
        col->addWidget(grey(content, QStringLiteral("Select a node to see its properties here.")));
    }
    col->addStretch(1);
    delete scroll->takeWidget();
    scroll->setWidget(content);
}

std::vector<std::string> EntityNetworkWindow::_get_legend_types() {
    try {
        return core::legend_types(core::entity_network_store());
    } catch (...) {
        return entities::POOPE_TYPES;
    }
}

// ---- new, save, load, delete -------------------------------------------------------------

void EntityNetworkWindow::_new_network() {
    nodes().clear();
    edges().clear();
    shown.full_text.clear();
    shown.classification = {};
    segments().clear();
    current_name.clear();
    name_edit->clear();
    view_clear_selection();
    view_reset();
    view_redraw_strip();
    view_redraw();
    _refresh_right_panel();
    set_info(core::NEW_NETWORK_INFO);
}

bool EntityNetworkWindow::write_store(const std::function<bool(std::string* error)>& write) {
    std::string error;
    writing = true;
    bool ok = false;
    try {
        ok = write(&error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    writing = false;
    if (!ok) set_info(core::store_failed_info(error));
    return ok;
}

void EntityNetworkWindow::_save_network() {
    const std::string name = support::text::strip(name_edit->text().toStdString());
    if (name.empty()) {
        _blink_name_entry();
        set_info(core::ENTER_NAME_INFO);
        return;
    }
    if (nodes().empty()) {
        set_info(core::NOTHING_TO_SAVE_INFO);
        return;
    }
    const json record = entities::to_json(core::network_record(name, shown, settings));
    if (!write_store([&](std::string* error) {
            return core::store_network(core::entity_network_store(), record, name, exclude, error);
        }))
        return;
    current_name = name;
    set_info(core::saved_info(name));
    _refresh_right_panel();
}

void EntityNetworkWindow::_blink_name_entry() {
    const QString normal = name_edit->styleSheet();
    name_edit->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: %1; }").arg(QString::fromLatin1(colours::NAME_BLINK)));
    QPointer<QLineEdit> entry(name_edit);
    QTimer::singleShot(BLINK_MS, name_edit, [entry, normal] {
        if (entry) entry->setStyleSheet(normal);
    });
}

void EntityNetworkWindow::_load_network(const json& stored) {
    entities::EntityNetworkRecord record = entities::network_from_json(stored);
    nodes() = std::move(record.nodes);
    edges() = std::move(record.edges);
    shown.classification = std::move(record.classification);
    shown.full_text = std::move(record.full_text);
    segments() = std::move(record.segments);
    settings = core::settings_of(record.build_metadata);
    current_name = record.name;
    name_edit->setText(qs(record.name));
    view_clear_selection();
    view_reset();
    view_redraw_strip();
    const bool placed = std::all_of(nodes().begin(), nodes().end(),
                                    [](const entities::EntityNodeRecord& node) { return node.x && node.y; });
    if (placed) {
        view_redraw();
    } else {
        view_relayout();
    }
    _refresh_right_panel();
    set_info(core::loaded_info(record.name));
}

void EntityNetworkWindow::_delete_network(const json& record) {
    const std::string name = core::stored_name(record);
    const std::string shown_name = name.empty() ? core::UNNAMED_NETWORK : name;
    {
        std::unique_ptr<core::Prompter> prompter = asking();
        if (!prompter || !prompter->ask_yes_no(core::DELETE_NETWORK_TITLE, core::delete_question(shown_name)))
            return;
    }
    if (!write_store([&](std::string* error) {
            return core::remove_network(core::entity_network_store(), name, exclude, error);
        }))
        return;
    if (!name.empty() && name == current_name) _new_network();
    _refresh_right_panel();
    set_info(core::deleted_info(shown_name));
}

void EntityNetworkWindow::on_store_changed(const std::vector<std::string>& names) {
    if (writing || current_name.empty()) return;
    if (std::find(names.begin(), names.end(), current_name) == names.end()) return;
    if (std::optional<json> record = core::find_network(core::entity_network_store(), current_name))
        _load_network(*record);
}

// ---- the digest ------------------------------------------------------------------------

std::string EntityNetworkWindow::_build_llm_digest_text() const {
    return core::_build_llm_digest_text(nodes(), edges());
}

}  // namespace ui
