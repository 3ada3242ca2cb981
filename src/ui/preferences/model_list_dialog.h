#pragma once

#include "core/preferences/model_list.h"
#include "ui/kit/orvex_window.h"

#include <functional>

class QComboBox;
class QPushButton;
class QSlider;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {

// Which models the model drop-downs offer, and the three default models.
// Every change is applied and saved at once; there is no save or cancel.
class ModelListDialog : public OrvexWindow {
    Q_OBJECT

  public:
    ModelListDialog(QWidget* parent, std::function<void()> on_visibility_changed = {});

    const core::ModelListModel& model() const { return state; }
    QComboBox* google_box() const { return google; }
    QComboBox* local_box() const { return local; }
    QComboBox* auto_improve_box() const { return auto_improve; }
    QSlider* scale_slider() const { return scale; }
    QTreeWidget* model_tree() const { return tree; }
    QPushButton* close_button() const { return btn_close; }
    // The tree row of a model, or null.
    QTreeWidgetItem* row_of(const QString& model) const;

    // A double-click on a row (group rows do nothing).
    void toggle_row(QTreeWidgetItem* item);
    void set_scale(double value);

  private:
    void fill_choices();
    void fill_tree();

    core::ModelListModel state;
    QComboBox* google = nullptr;
    QComboBox* local = nullptr;
    QComboBox* auto_improve = nullptr;
    QSlider* scale = nullptr;
    QTreeWidget* tree = nullptr;
    QPushButton* btn_close = nullptr;
};

}  // namespace ui
