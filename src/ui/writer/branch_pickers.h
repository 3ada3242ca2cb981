#pragma once

#include "ui/kit/orvex_window.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QComboBox;
class QPushButton;

namespace ui {

// The pickers of a canvas branch run. Each opens over the window that asked
// and answers once: the choice, or none for "Cancel" and for a closed window.

// One button per choice in a scrolling list, then "Cancel"; answers the index.
class BranchChoicePicker : public OrvexWindow {
    Q_OBJECT

  public:
    BranchChoicePicker(QWidget* parent, int width, int height, const std::string& title,
                       const std::string& prompt, const std::vector<std::string>& labels,
                       std::function<void(std::optional<size_t>)> answer);
    QPushButton* find_button(const QString& label) const;

  protected:
    void on_close_request() override;

  private:
    void finish(std::optional<size_t> choice);
    std::function<void(std::optional<size_t>)> answer;
};

// The node picker (420 x 320), the inject picker (400 x 220) and the output
// picker (480 x 300).
BranchChoicePicker* pick_node_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                     std::function<void(std::optional<size_t>)> answer);
BranchChoicePicker* pick_inject_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                       std::function<void(std::optional<size_t>)> answer);
BranchChoicePicker* pick_output_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                       std::function<void(std::optional<size_t>)> answer);

// "Live Writer — Canvas output type" (360 x 260): the three uses, preset to
// mode, and the model list preset to default_model (added to the list when
// it is not listed; config::default_model of the list when it is empty). "OK" answers (mode, model).
class CanvasModeDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Answer = std::function<void(std::optional<std::pair<std::string, std::string>>)>;
    CanvasModeDialog(QWidget* parent, const std::string& mode, const std::vector<std::string>& models,
                     const std::string& default_model, Answer answer);
    QPushButton* find_button(const QString& label) const;

    QButtonGroup* modes = nullptr;  // button ids index CANVAS_MODES
    QComboBox* model = nullptr;

  protected:
    void on_close_request() override;

  private:
    void finish(bool ok);
    Answer answer;
};

}  // namespace ui
