#include "ui/network/entity_network_window.h"

#include "core/app/app_core.h"
#include "core/network/entity_digest.h"
#include "core/network/entity_network_store.h"
#include "core/network/network_build.h"
#include "core/network/network_save_queue.h"
#include "core/settings/config.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/entities/entity_graph.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/network/network_graph_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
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

// Whether the row was hidden (as its delete is written), not merely not yet
// shown: a new row shows at the next turn of the events.
bool hidden_row(const QWidget* row) {
    return row->isHidden() && row->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

// The "Load network" rows go in groups of this many, each a stack of its own:
// a row that comes or goes restacks its group and moves the groups after it,
// not every row of a long list (with 1,000 rows in one column, a change took
// some 10 ms on the window thread, half of it laying out, half drawing).
constexpr int ROWS_A_GROUP = 32;

}  // namespace

// A group of rows stacked top down, each as tall as its size hint and as wide
// as the group, `spacing` apart; a hidden row takes no place. Unlike a box
// layout's, its rows stay where they are when only its height changes, as
// when the panel's layout squeezes it for a turn while the panel grows; they
// are placed anew when a row comes, goes, shows or hides, or the width
// changes. Opaque, in the panel's colour: what lies under a group is not
// looked for among its buttons.
class EntityNetworkWindow::RowGroup final : public QWidget {
  public:
    RowGroup(QWidget* parent, int spacing) : QWidget(parent), spacing(spacing) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setAutoFillBackground(true);
        QPalette colour = palette();
        colour.setColor(QPalette::Window, QColor(QString::fromLatin1(colours::NETWORK_PANEL)));
        setPalette(colour);
    }
    // After the rows; shown at the next turn of the events, as a layout shows
    // what it is given, or with the group when all its rows were hidden.
    void add(QWidget* row) {
        rows.push_back(row);
        if (hidden_row(this)) {
            show();
        } else if (isVisible()) {
            QPointer<QWidget> later(row);
            QMetaObject::invokeMethod(
                this,
                [this, later] {
                    if (!later || hidden_row(later)) return;
                    later->show();
                    restack();
                },
                Qt::QueuedConnection);
        }
    }
    // Placed anew by fit().
    void remove(QWidget* row) { rows.erase(std::remove(rows.begin(), rows.end(), row), rows.end()); }
    size_t count() const { return rows.size(); }
    // After rows were hidden or shown: the rows placed anew, and the group
    // shown while one of its rows is (a group of hidden rows would still
    // leave the space between rows; a new one is shown by its layout).
    void fit() {
        const bool any = std::any_of(rows.begin(), rows.end(), [](QWidget* row) { return !hidden_row(row); });
        if (any == hidden_row(this)) setVisible(any);
        restack();
    }
    QSize sizeHint() const override { return hint; }
    QSize minimumSizeHint() const override { return {least_width, hint.height()}; }

  protected:
    bool event(QEvent* event) override {
        // Posted when a row changes its size hint.
        if (event->type() == QEvent::LayoutRequest) restack();
        return QWidget::event(event);
    }
    // A new group's rows show with it.
    void showEvent(QShowEvent*) override { restack(); }
    void resizeEvent(QResizeEvent* event) override {
        if (event->size().width() != event->oldSize().width()) restack();
    }

  private:
    void restack() {
        int y = 0, widest = 0, least = 0;
        bool first = true;
        for (QWidget* row : rows) {
            if (row->isHidden()) continue;
            if (!first) y += spacing;
            first = false;
            const QSize wanted = row->sizeHint();
            row->setGeometry(0, y, width(), wanted.height());
            y += wanted.height();
            widest = std::max(widest, wanted.width());
            least = std::max(least, row->minimumSizeHint().width());
        }
        if (QSize(widest, y) != hint || least != least_width) {
            hint = {widest, y};
            least_width = least;
            updateGeometry();
        }
    }
    const int spacing;
    std::vector<QWidget*> rows;
    QSize hint{0, 0};
    int least_width = 0;
};

EntityNetworkWindow::RowGroup* EntityNetworkWindow::group_of(QWidget* row) {
    return static_cast<RowGroup*>(row->parentWidget());
}

EntityNetworkWindow::EntityNetworkWindow(QWidget* parent, core::AppCore& core)
    : OrvexWindow(parent, core::NETWORK_WINDOW_WIDTH, core::NETWORK_WINDOW_HEIGHT,
                  qs(core::NETWORK_WINDOW_TITLE)),
      core(core),
      saves(std::make_unique<core::NetworkSaveQueue>(core::entity_network_store(), core.tasks())) {
    core::EntityNetworkStore& store = core::entity_network_store();
    exclude = store._load_exclude_list();
    rag_key = store._load_rag_source_key();

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(6, 6, 6, 6);
    auto* left = new QVBoxLayout();
    root->addLayout(left, 1);
    build_toolbar(left);

    NetworkViewHooks hooks;
    hooks.set_info = [this](const std::string& text) { set_info(text); };
    hooks.selection_changed = [this] { _refresh_right_panel(); };
    hooks.exclude_entity = [this](const std::string& id) {
        if (std::find(exclude.begin(), exclude.end(), id) == exclude.end()) exclude.push_back(id);
        write_store([this](std::string* error) {
            return core::entity_network_store()._save_exclude_list(exclude, error);
        });
    };
    hooks.legend_types = [this] { return _get_legend_types(); };
    hooks.type_colours = [](const std::vector<std::string>& types) {
        return core::_get_effective_type_colors(types, core::entity_network_store()._load_type_colors());
    };
    view = new NetworkGraphView(state, std::move(hooks), &core.tasks(), this);
    left->addWidget(view, 1);

    // Wrapped: a failed build's error can be longer than the window is wide.
    info = make_label(this, qs(core::NETWORK_START_INFO),
                      {.colour = QString::fromLatin1(colours::QUIET_TEXT), .plain = true, .wrap = true});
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
        saves->others_changed(), UiHandle(this),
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
    // Two rows, so that the whole toolbar fits a window of its least width.
    auto* second = new QHBoxLayout();
    second->setSpacing(6);
    for (const Tool& tool : tools) {
        QPushButton* button =
            make_button(this, QString::fromUtf8(tool.label), tool.colour, true, tool.action, accent_look());
        const bool first_row = bar->count() < 6;
        (first_row ? bar : second)->addWidget(button);
        if (std::string_view(tool.label) == "Define calendar\u2026") calendar_button = button;
    }
    calendar_button->setEnabled(false);
    bar->addStretch(1);
    second->addStretch(1);
    left->addLayout(bar);
    left->addLayout(second);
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
    return state._nodes;
}
std::vector<entities::EntityEdgeRecord>& EntityNetworkWindow::edges() {
    return state._edges;
}
std::vector<entities::TimeSegmentRecord>& EntityNetworkWindow::segments() {
    return state._segments;
}
const std::vector<entities::EntityNodeRecord>& EntityNetworkWindow::nodes() const {
    return state._nodes;
}
const std::vector<entities::EntityEdgeRecord>& EntityNetworkWindow::edges() const {
    return state._edges;
}

core::NetworkContent EntityNetworkWindow::content_now() const {
    core::NetworkContent content;
    content.nodes = state._nodes;
    content.edges = state._edges;
    content.classification = shown.classification;
    content.full_text = shown.full_text;
    content.segments = state._segments;
    return content;
}

// ---- the graph view's part -------------------------------------------------------------

void EntityNetworkWindow::view_reset() {
    state.reset_view();
}
void EntityNetworkWindow::view_clear_selection() {
    state._selected_node.reset();
}
void EntityNetworkWindow::view_redraw() {
    view->_redraw_graph();
}
void EntityNetworkWindow::view_relayout() {
    view->_relayout();
}
void EntityNetworkWindow::view_draw_or_place() {
    const bool placed = std::all_of(nodes().begin(), nodes().end(),
                                    [](const entities::EntityNodeRecord& node) { return node.x && node.y; });
    if (placed) {
        view_redraw();
    } else {
        view_relayout();
    }
}
void EntityNetworkWindow::view_spread() {
    view->_spread_more();
}
bool EntityNetworkWindow::has_focus_filter() const {
    return state._focus_node_id.has_value();
}
void EntityNetworkWindow::view_clear_focus() {
    view->_clear_focus_filter();
}
void EntityNetworkWindow::view_redraw_strip() {
    view->_refresh_timeline_ui();
}
void EntityNetworkWindow::view_types_changed() {
    view->_refresh_type_filter_bar();
}

void EntityNetworkWindow::select_node(std::optional<std::string> id) {
    state._selected_node = std::move(id);
    view->_redraw_graph();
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

    load_rows = nullptr;
    last_group = nullptr;
    load_list.clear();
    no_saved = nullptr;
    refresh_button = nullptr;
    focus_button = nullptr;
    load_title = nullptr;
    const entities::EntityNodeRecord* node = state.selected_node();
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
        if (has_focus_filter()) {
            focus_button = make_button(
                content, QStringLiteral("Clear focus filter"), neutral, true, [this] { view_clear_focus(); },
                accent_look());
            col->addWidget(focus_button);
        }
        if (offers_refresh()) {
            refresh_button = make_button(
                content, QStringLiteral("Refresh this network"), neutral, true,
                [this] { _refresh_current_network(); }, accent_look());
            col->addWidget(refresh_button);
        }
        load_title = bold_label(content, QStringLiteral("Load network"));
        col->addWidget(load_title);
        load_rows = new QVBoxLayout();
        load_rows->setContentsMargins(0, 0, 0, 0);
        col->addLayout(load_rows);
        // The names only: a network's tree is built when its row is clicked.
        const std::vector<std::string> saved = core::entity_network_store()._load_network_names();
        if (saved.empty()) {
            no_saved = grey(content, qs(core::NO_SAVED_NETWORKS));
            load_rows->addWidget(no_saved);
        }
        for (const std::string& name : saved) add_load_row(name);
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
    // The old rows go later: a click on one of them may be what rebuilds the panel.
    if (QWidget* old = scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll->setWidget(content);
}

bool EntityNetworkWindow::offers_refresh() const {
    return !current_name.empty() && !settings.file_keys.empty();
}

void EntityNetworkWindow::add_load_row(const std::string& name) {
    if (!last_group || last_group->count() >= ROWS_A_GROUP) {
        last_group = new RowGroup(load_title->parentWidget(), load_rows->spacing());
        load_rows->addWidget(last_group);
    }
    auto* row = new QWidget(last_group);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    const QString neutral = QString::fromLatin1(colours::NEUTRAL_BUTTON);
    QPushButton* load = make_button(
        row, qs(core::network_button_label(name)), neutral, true, [this, row] { load_row(row); },
        accent_look());
    load->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line->addWidget(load, 1);
    line->addWidget(make_button(
        row, QStringLiteral("Delete"), QString::fromLatin1(colours::DANGER_BUTTON), true,
        [this, row] { delete_row(row); }, accent_look()));
    // Shown at the next turn of the events, with one layout of the list:
    // shown now, it would lay out the list at once and again then.
    last_group->add(row);
    load_list.emplace_back(name, row);
}

void EntityNetworkWindow::load_row(QWidget* row) {
    for (size_t place = 0; place < load_list.size(); ++place) {
        if (load_list[place].second != row) continue;
        if (auto record = core::entity_network_store()._load_network_named(load_list[place].first, place))
            _load_network(*record);
        else
            _refresh_right_panel();
        return;
    }
}

void EntityNetworkWindow::delete_row(QWidget* row) {
    for (const auto& [name, widget] : load_list)
        if (widget == row) return _delete_network(name.empty() ? json::object() : json{{"name", name}});
}

void EntityNetworkWindow::retire(QWidget* widget) {
    // Hidden now, deleted later: the click on its button may be what updates
    // the list. It keeps its parent until then: moved out of the window, it
    // would walk the window's whole focus chain (thousands of buttons with a
    // long list), and moved anywhere, it and its buttons would be styled anew.
    widget->hide();
    widget->deleteLater();
}

void EntityNetworkWindow::place_refresh_button() {
    if (refresh_button && !offers_refresh()) {
        retire(refresh_button);
        refresh_button = nullptr;
    } else if (!refresh_button && offers_refresh()) {
        refresh_button = make_button(
            load_title->parentWidget(), QStringLiteral("Refresh this network"),
            QString::fromLatin1(colours::NEUTRAL_BUTTON), true, [this] { _refresh_current_network(); },
            accent_look());
        auto* col = static_cast<QVBoxLayout*>(load_title->parentWidget()->layout());
        col->insertWidget(col->indexOf(load_title), refresh_button);
        refresh_button->setVisible(load_title->isVisible());
    }
}

void EntityNetworkWindow::place_no_saved() {
    const bool any = std::any_of(load_list.begin(), load_list.end(),
                                 [](const auto& row) { return !hidden_row(row.second); });
    if (no_saved && any) {
        load_rows->removeWidget(no_saved);
        delete no_saved;
        no_saved = nullptr;
    } else if (!no_saved && !any) {
        no_saved = grey(load_title->parentWidget(), qs(core::NO_SAVED_NETWORKS));
        load_rows->addWidget(no_saved);
        no_saved->setVisible(load_title->isVisible());
    }
}

bool EntityNetworkWindow::list_as_built() const {
    return load_rows && (focus_button != nullptr) == has_focus_filter();
}

void EntityNetworkWindow::update_load_list(const std::vector<std::string>* listed) {
    if (!list_as_built()) return _refresh_right_panel();
    place_refresh_button();
    // The rows still listed stay in their order; the rest go, and the names
    // past the last one kept are added (a save's network comes last).
    const std::vector<std::string> saved =
        listed ? *listed : core::entity_network_store()._load_network_names();
    size_t next = 0;
    for (size_t i = 0; i < load_list.size();) {
        if (next < saved.size() && load_list[i].first == saved[next]) {
            ++i;
            ++next;
            continue;
        }
        QWidget* gone = load_list[i].second;
        load_list.erase(load_list.begin() + static_cast<std::ptrdiff_t>(i));
        RowGroup* group = group_of(gone);
        group->remove(gone);
        retire(gone);
        if (group->count() == 0) {
            load_rows->removeWidget(group);
            retire(group);
            if (group == last_group) last_group = nullptr;
        } else {
            group->fit();
        }
    }
    for (; next < saved.size(); ++next) add_load_row(saved[next]);
    place_no_saved();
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
    show_new();
    update_load_list();
    set_info(core::NEW_NETWORK_INFO);
}

void EntityNetworkWindow::show_new() {
    ++shown_changes;
    nodes().clear();
    edges().clear();
    shown = {};
    segments().clear();
    current_name.clear();
    name_edit->clear();
    view_clear_selection();
    view_reset();
    view_redraw_strip();
    view_redraw();
}

void EntityNetworkWindow::put_aside_shown(PutAside& aside) {
    // The graph moves; the view's other fields are copied, as show_new() keeps the filters.
    std::vector<entities::EntityNodeRecord> graph_nodes = std::move(nodes());
    std::vector<entities::EntityEdgeRecord> graph_edges = std::move(edges());
    std::vector<entities::TimeSegmentRecord> graph_segments = std::move(segments());
    aside.state = state;
    aside.state._nodes = std::move(graph_nodes);
    aside.state._edges = std::move(graph_edges);
    aside.state._segments = std::move(graph_segments);
    aside.shown = std::move(shown);
    aside.name = current_name;
    aside.name_text = name_edit->text();
    show_new();
    aside.shown_changes = shown_changes;
    aside.taken = true;
}

void EntityNetworkWindow::put_aside_rows(PutAside& aside, const std::string& name) {
    if (!list_as_built()) return;
    for (const auto& [listed, row] : load_list) {
        if (listed != name || hidden_row(row)) continue;
        row->hide();
        group_of(row)->fit();
        aside.rows.emplace_back(row);
    }
    place_refresh_button();
    place_no_saved();
}

void EntityNetworkWindow::bring_back(PutAside aside) {
    for (const QPointer<QWidget>& row : aside.rows)
        if (row && std::any_of(load_list.begin(), load_list.end(),
                               [&](const auto& listed) { return listed.second == row; })) {
            row->show();
            group_of(row)->fit();
        }
    if (aside.taken && shown_changes == aside.shown_changes) {
        ++shown_changes;
        state = std::move(aside.state);
        shown = std::move(aside.shown);
        current_name = std::move(aside.name);
        name_edit->setText(aside.name_text);
        view_redraw_strip();
        view_draw_or_place();
    }
    // The rows stay as listed; "Refresh this network" comes back with the network.
    if (!list_as_built()) return _refresh_right_panel();
    place_refresh_button();
    place_no_saved();
}

bool EntityNetworkWindow::write_store(const std::function<bool(std::string* error)>& write) {
    std::string error;
    const bool ok = saves->write_here(
        [&](core::EntityNetworkStore&, std::string* failure) { return write(failure); }, &error);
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
    // The write runs off the window thread; the network on show is the saved
    // one when it ends, unless another was shown meanwhile.
    QPointer<EntityNetworkWindow> self(this);
    ++saves_under_way;
    saves->save([&] { return entities::to_json(core::network_record(name, content_now(), settings)); }, name,
                exclude,
                [self, name, shown = shown_changes](core::NetworkSaveQueue::Outcome written) {
                    if (!self) return;
                    --self->saves_under_way;
                    if (!written.ok) return self->set_info(core::store_failed_info(written.error));
                    if (self->shown_changes == shown) self->current_name = name;
                    self->update_load_list(&written.names);
                    self->set_info(core::saved_info(name));
                });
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
    ++shown_changes;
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
    view_draw_or_place();
    update_load_list();
    set_info(core::loaded_info(record.name));
    if (core::awaits_calendar(settings, segments())) place_with_calendar();
}

void EntityNetworkWindow::place_with_calendar() {
    // The calendar runs off the window thread; its places land only while the
    // same segments are on show.
    QPointer<EntityNetworkWindow> self(this);
    const std::vector<entities::TimeSegmentRecord> placing = segments();
    const std::string name = current_name;
    auto same = [placing, name](EntityNetworkWindow& window) {
        const auto& now = window.segments();
        if (window.current_name != name || now.size() != placing.size()) return false;
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i].id != placing[i].id || now[i].content_hash != placing[i].content_hash ||
                now[i].position_type != placing[i].position_type)
                return false;
        return true;
    };
    core.tasks().start_for_result<core::CalendarPlacement>(
        "Entity network calendar",
        [placing](support::TaskContext&) { return core::place_awaiting_segments(placing); },
        [self, same](core::CalendarPlacement placed) {
            if (!self || !same(*self)) return;
            if (placed.placed > 0) {
                self->segments() = std::move(placed.segments);
                self->view_redraw_strip();
                self->set_info(core::calendar_placed_info(placed.placed));
            } else if (!placed.calendar_info.empty()) {
                self->set_info(placed.calendar_info);
            }
        });
}

void EntityNetworkWindow::_delete_network(const json& record) {
    const std::string name = core::stored_name(record);
    const std::string shown_name = name.empty() ? core::UNNAMED_NETWORK : name;
    {
        std::unique_ptr<core::Prompter> prompter = asking();
        if (!prompter || !prompter->ask_yes_no(core::DELETE_NETWORK_TITLE, core::delete_question(shown_name)))
            return;
    }
    QPointer<EntityNetworkWindow> self(this);
    // The network leaves the list, and the view when on show, as its write
    // begins, and comes back should the write fail (the view unless another
    // network is on show by then). After a save still under way, the name the
    // network on show goes by is known only when the delete's turn comes, and
    // the save's own end may list the network again: the window waits for the
    // delete's end.
    std::shared_ptr<PutAside> aside;
    core::NetworkSaveQueue::Turn turn;
    if (saves_under_way == 0) {
        aside = std::make_shared<PutAside>();
        const bool on_show = !name.empty() && name == current_name;
        // As the write begins: the window's thread starts the write first, then empties the view.
        turn = [self, aside, name, on_show, shown = shown_changes] {
            if (!self) return;
            if (on_show && self->shown_changes == shown) self->put_aside_shown(*aside);
            self->put_aside_rows(*aside, name);
        };
    }
    saves->remove(
        name, exclude,
        [self, name, shown_name, aside](core::NetworkSaveQueue::Outcome written) {
            if (!self) return;
            if (!written.ok) {
                if (aside) self->bring_back(std::move(*aside));
                return self->set_info(core::store_failed_info(written.error));
            }
            // Loaded again while the delete was under way.
            if (!name.empty() && name == self->current_name) self->show_new();
            self->update_load_list(&written.names);
            self->set_info(core::deleted_info(shown_name));
        },
        std::move(turn));
}

void EntityNetworkWindow::on_store_changed(const std::vector<std::string>& names) {
    if (current_name.empty()) return;
    if (std::find(names.begin(), names.end(), current_name) == names.end()) return;
    if (std::optional<json> record = core::find_network(core::entity_network_store(), current_name))
        _load_network(*record);
}

// ---- the digest ------------------------------------------------------------------------

std::string EntityNetworkWindow::_build_llm_digest_text() const {
    return core::_build_llm_digest_text(nodes(), edges());
}

}  // namespace ui
