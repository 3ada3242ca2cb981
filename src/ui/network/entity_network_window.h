#pragma once

#include "core/network/network_build.h"
#include "core/network/network_session.h"
#include "core/network/network_view.h"
#include "support/json_io.h"
#include "support/signal.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace core {
class AppCore;
class NetworkSaveQueue;
class Prompter;
}  // namespace core

namespace ui {

class NetworkGraphView;

// The model chooser of the network's dialogs: the model list, editable,
// starting on the program's default model.
QComboBox* make_model_menu(QWidget* parent);

// The Entity Network tool window: toolbar, the graph area, the properties
// panel on the right and the info line. It builds networks from cabinet
// sources, refreshes, saves, loads and deletes them, and turns the graph on
// show into a digest. Builds, refreshes, "AI Regex" and the saves and
// deletes of networks run on the program's task service; their results are
// dropped once the window is gone (a save or delete asked for is made all
// the same). Window thread only.
class EntityNetworkWindow : public OrvexWindow {
    Q_OBJECT

  public:
    EntityNetworkWindow(QWidget* parent, core::AppCore& core);
    ~EntityNetworkWindow() override;

    // "Define calendar…": disabled until a hook is set; a click calls it.
    void set_define_calendar(std::function<void()> hook);
    // The info line.
    void set_info(const std::string& text);
    QLabel* info_line() const { return info; }
    QLineEdit* name_entry() const { return name_edit; }
    QWidget* properties_panel() const { return panel; }

    // ---- the network on show ---------------------------------------------------
    const std::string& _current_network_name() const { return current_name; }
    // The network's text and classification (its graph is in view_state()).
    const core::NetworkContent& content() const { return shown; }
    // The graph, view and filters the graph view draws.
    core::NetworkViewState& view_state() { return state; }
    NetworkGraphView* graph_view() const { return view; }
    const core::BuildSettings& build_settings() const { return settings; }
    const std::vector<std::string>& exclude_entities() const { return exclude; }
    const std::string& rag_source_key() const { return rag_key; }
    std::optional<std::string> selected_node() const { return state._selected_node; }

    // ---- the life of a network -------------------------------------------------
    void _new_network();
    void _save_network();
    void _load_network(const support::json& record);
    void _delete_network(const support::json& record);
    void _refresh_right_panel();
    void _blink_name_entry();
    std::vector<std::string> _get_legend_types();
    void _customize_entity_model();
    void _edit_type_colors();

    // ---- builds and refreshes --------------------------------------------------
    void _pick_sources_and_run();
    void _run_extract_classify(const core::BuildRequest& request);
    void _do_run(const std::string& model_name);
    void _finish_build(std::vector<orvex::entities::EntityNodeRecord> nodes,
                       std::vector<orvex::entities::EntityEdgeRecord> edges,
                       const core::BuildCallIssues& issues = {});
    void _refresh_current_network();
    void _apply_refreshed_network(orvex::entities::EntityNetworkRecord result);

    // ---- the digest --------------------------------------------------------------
    std::string _build_llm_digest_text() const;
    void _copy_as_llm_digest();
    void _save_as_file_cabinet_dataset();

    // The selection (the graph view's clicks); none clears it.
    void select_node(std::optional<std::string> id);

    // The open picker, "Model" dialog and other dialogs (tests, screenshots).
    QPointer<OrvexWindow> picker;
    QPointer<OrvexWindow> model_dialog;
    QPointer<OrvexWindow> entity_model_dialog;
    QPointer<OrvexWindow> colour_dialog;
    QPointer<OrvexWindow> digest_window;
    QPointer<OrvexWindow> save_window;
    // The colour chooser of the colour dialog (tests replace it): the chosen
    // colour, or none when cancelled.
    std::function<std::optional<std::string>(QWidget* parent, const std::string& title,
                                             const std::string& colour)>
        choose_colour;
    // The "AI Regex" question (tests replace it): the answer, none when cancelled.
    std::function<std::optional<std::string>(QWidget* parent)> ask_regex_intent;

  private:
    void build_toolbar(QVBoxLayout* left);
    // The graph view's part of new, load, build and refresh.
    void view_reset();
    void view_clear_selection();
    void view_redraw();
    void view_relayout();
    // The graph drawn where its nodes are, or laid out when one has no place.
    void view_draw_or_place();
    void view_spread();
    bool has_focus_filter() const;
    void view_clear_focus();
    void view_redraw_strip();
    void view_types_changed();
    std::vector<orvex::entities::EntityNodeRecord>& nodes();
    std::vector<orvex::entities::EntityEdgeRecord>& edges();
    std::vector<orvex::entities::TimeSegmentRecord>& segments();
    const std::vector<orvex::entities::EntityNodeRecord>& nodes() const;
    const std::vector<orvex::entities::EntityEdgeRecord>& edges() const;
    // The text, classification and graph on show, as a save writes them.
    core::NetworkContent content_now() const;
    // Runs a store write of the window's own on the window thread (a
    // setting's), after the saves and deletes clicked before it; false (and
    // the failure on the info line) when it failed.
    bool write_store(const std::function<bool(std::string* error)>& write);
    // The graph, text and name emptied for a new network.
    void show_new();
    // What a delete took off the window as its write began: the network on
    // show (put_aside_shown(): the graph with its view, its text and its name;
    // and the count of networks shown once it was emptied), and the rows of
    // the "Load network" list that name it (put_aside_rows()).
    struct PutAside {
        core::NetworkViewState state;
        core::NetworkContent shown;
        std::string name;
        QString name_text;
        unsigned long long shown_changes = 0;
        bool taken = false;
        std::vector<QPointer<QWidget>> rows;
    };
    // The network on show kept in `aside` and the view emptied as by show_new().
    void put_aside_shown(PutAside& aside);
    // The list's rows of that name hidden, kept in `aside`.
    void put_aside_rows(PutAside& aside, const std::string& name);
    // Shows again what was put aside: the rows still listed, and the network
    // unless another was shown since.
    void bring_back(PutAside aside);
    void on_store_changed(const std::vector<std::string>& names);
    // The panel after the window's own new, save, load or delete: with the
    // "Load network" list on show, only the rows that changed (and "Refresh
    // this network") are made anew; else it is rebuilt. `listed`: the names
    // the list shows now, when known (else read from the store).
    void update_load_list(const std::vector<std::string>* listed = nullptr);
    // Whether the panel shows the "Load network" list as last built (no node
    // selected, the focus button as the filter has it); else it is rebuilt.
    bool list_as_built() const;
    // "Refresh this network" shown when the network on show offers it, else taken out.
    void place_refresh_button();
    // "No saved networks." shown when no row is, else taken out.
    void place_no_saved();
    // A group of "Load network" rows: it places them itself (see the .cpp).
    class RowGroup;
    static RowGroup* group_of(QWidget* row);
    // A "Load network" row of that name after the rows.
    void add_load_row(const std::string& name);
    // A row or button of the panel taken out of it and deleted later.
    void retire(QWidget* widget);
    // The network of the row (as stored now: another program may have changed
    // it since it was listed), or the list anew when it is gone.
    void load_row(QWidget* row);
    void delete_row(QWidget* row);
    // Whether the panel shows "Refresh this network" (without a selected node).
    bool offers_refresh() const;
    void prepared(std::vector<std::string> exclude_types);
    void ask_for_model();
    // Places the segments the calendar has not placed (a background refresh's
    // changed ones) with the stored calendar, off the window thread.
    void place_with_calendar();
    // A prompter whose boxes open over this window.
    std::unique_ptr<core::Prompter> asking();
    // Asks whether calendar code may run without bubblewrap; true: the user
    // said yes (kept for the program's run) and the build or refresh runs again.
    bool calendar_without_bubblewrap();
    core::AppCore& core;
    // The network saves and deletes, off the window thread, in the order clicked.
    std::unique_ptr<core::NetworkSaveQueue> saves;
    core::NetworkContent shown;
    core::BuildSettings settings;
    std::string current_name;
    core::NetworkViewState state;
    std::vector<std::string> exclude;
    std::string rag_key;
    std::function<void()> define_calendar;
    // Counts the networks shown by new and load: a save that ends after
    // another was shown does not name it.
    unsigned long long shown_changes = 0;
    // The saves clicked that have not ended.
    int saves_under_way = 0;
    // Counts builds and refreshes: a result of an older one is dropped.
    unsigned long long generation = 0;
    QPointer<LoadingWindow> regex_wait;
    // The please-wait window while a build's segments are cut and placed.
    QPointer<LoadingWindow> segment_wait;

    QLineEdit* name_edit = nullptr;
    QLabel* info = nullptr;
    QWidget* panel = nullptr;
    QVBoxLayout* panel_column = nullptr;
    // The list part of the panel on show (none while it shows a node): the
    // column of its groups of rows, the group new rows go in, the rows' names
    // and widgets in order, "No saved networks.", "Refresh this network" and
    // "Clear focus filter" when shown, and the list's title.
    QVBoxLayout* load_rows = nullptr;
    RowGroup* last_group = nullptr;
    std::vector<std::pair<std::string, QWidget*>> load_list;
    QWidget* no_saved = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* focus_button = nullptr;
    QWidget* load_title = nullptr;
    NetworkGraphView* view = nullptr;
    QPushButton* calendar_button = nullptr;
    support::Connection store_subscription;
};

}  // namespace ui
