/*
 * Builds the row of filter controls above the graph and turns their settings into fields of the
 * view state. A change to a type box, the connection menu or the name entry rereads all three,
 * then redraws and reports the counts; the drill menu sets its own field and only redraws. The
 * type boxes come from the legend's types and are absent until refresh_types() runs.
 */
#include "ui/network/network_filter_bar.h"

#include "core/network/network_view.h"
#include "support/text.h"
#include "ui/kit/qt_text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace ui {

namespace {

constexpr int NAME_FILTER_WIDTH = 120;

}  // namespace

NetworkFilterBar::NetworkFilterBar(core::NetworkViewState& state, NetworkPartHooks hooks, QVBoxLayout* column,
                                   QWidget* parent)
    : QObject(parent), view_state(state), hooks(std::move(hooks)) {
    row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new QLabel("Type:", row));
    type_box_layout = new QHBoxLayout();
    type_box_layout->setSpacing(4);
    line->addLayout(type_box_layout);
    line->addSpacing(12);
    line->addWidget(new QLabel("Min conn:", row));
    min_conn_menu = new QComboBox(row);
    min_conn_menu->addItems({"0", "1", "2", "3", "4", "5+"});
    line->addWidget(min_conn_menu);
    line->addWidget(new QLabel("Name:", row));
    name_filter = new QLineEdit(row);
    name_filter->setFixedWidth(NAME_FILTER_WIDTH);
    line->addWidget(name_filter);
    line->addWidget(new QLabel("Drill:", row));
    drill = new QComboBox(row);
    drill->addItems({"Summary", "Detail"});
    line->addWidget(drill);
    line->addStretch(1);
    column->addWidget(row);

    // Connected after the menus are filled: adding items to an empty combo box selects the first
    // and emits currentTextChanged, which would otherwise call the hooks during construction.
    connect(min_conn_menu, &QComboBox::currentTextChanged, this, [this] { on_filter(); });
    connect(name_filter, &QLineEdit::textChanged, this, [this] { on_filter(); });
    connect(drill, &QComboBox::currentTextChanged, this, [this](const QString& value) { on_drill(value); });
}

// Remakes the boxes with every type checked, so earlier unchecking is lost, while the other
// filters stay as they are. It does not redraw; that is left to the caller. It must not be called
// from a box's own toggled signal, since it deletes the boxes at once.
void NetworkFilterBar::refresh_types() {
    for (QCheckBox* box : type_checks) delete box;
    type_checks.clear();
    type_check_names.clear();
    for (const std::string& type : hooks.legend_types()) {
        auto* box = new QCheckBox(button_label(core::type_box_label(type)), row);
        // Checked before toggled is connected, so filling the row does not run on_filter() once
        // per box.
        box->setChecked(true);
        box->setToolTip(qs(type));
        // The type's name is never squeezed: the name entry gives way instead.
        box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        connect(box, &QCheckBox::toggled, this, [this] { on_filter(); });
        type_box_layout->addWidget(box);
        type_checks.push_back(box);
        type_check_names.push_back(type);
    }
    // Drops names from the former legend. The set stays empty although all boxes are checked,
    // until the next on_filter() fills it.
    view_state._filter_types.clear();
}

void NetworkFilterBar::on_filter() {
    view_state._filter_types.clear();
    for (size_t i = 0; i < type_checks.size(); ++i) {
        // Box and name share an index, so both lists must grow and be cleared together. The name
        // is stored because the box's text is a label made from it.
        if (type_checks[i]->isChecked()) view_state._filter_types.insert(type_check_names[i]);
    }
    view_state._min_connections = core::parse_min_connections((min_conn_menu->currentText()).toStdString());
    view_state._filter_name = support::text::strip((name_filter->text()).toStdString());
    hooks.redraw();
    hooks.say_shown_counts();
}

void NetworkFilterBar::on_drill(const QString& value) {
    view_state._drill_level = core::drill_level_for((value).toStdString());
    hooks.redraw();
}

}  // namespace ui
