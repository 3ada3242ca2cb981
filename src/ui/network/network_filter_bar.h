#pragma once

#include "ui/network/network_part_hooks.h"

#include <QObject>

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QString;
class QVBoxLayout;
class QWidget;

namespace core {
struct NetworkViewState;
}

namespace ui {

// The graph view's filter bar: "Type:" with a check box per type of the legend,
// "Min conn:", "Name:" and "Drill:". A change of any control reads them all
// into the state's filters and redraws (the items are kept). Window thread only.
class NetworkFilterBar : public QObject {
  public:
    // Puts the bar at the end of `column`; `parent`: the graph view, the
    // parent of the bar's widgets.
    NetworkFilterBar(core::NetworkViewState& state, NetworkPartHooks hooks, QVBoxLayout* column,
                     QWidget* parent);

    // Rebuilds the type check boxes from the legend types, all ticked; clears the type filter.
    void refresh_types();

    const std::vector<QCheckBox*>& type_boxes() const { return type_checks; }
    QComboBox* min_connections_menu() const { return min_conn_menu; }
    QLineEdit* name_entry() const { return name_filter; }
    QComboBox* drill_menu() const { return drill; }

  private:
    void on_filter();
    void on_drill(const QString& value);

    core::NetworkViewState& view_state;
    NetworkPartHooks hooks;
    QWidget* row = nullptr;
    QHBoxLayout* type_box_layout = nullptr;
    std::vector<QCheckBox*> type_checks;
    std::vector<std::string> type_check_names;
    QComboBox* min_conn_menu = nullptr;
    QLineEdit* name_filter = nullptr;
    QComboBox* drill = nullptr;
};

}  // namespace ui
