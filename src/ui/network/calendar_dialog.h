#pragma once

#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace core {
class AppCore;
class EntityNetworkStore;
class Prompter;
}  // namespace core
namespace orvex {
class SwarmBrain;
}
namespace support {
class TaskService;
}

namespace ui {

class EntityNetworkWindow;

// What the calendar dialog works with: the store its calendar is kept in, the
// engine hub whose router writes the code, the task service the model call
// runs on, the program's prompter (null: boxes of the dialog's own) and the
// asking window's info line.
struct CalendarDialogContext {
    core::EntityNetworkStore* store = nullptr;
    std::shared_ptr<orvex::SwarmBrain> hub;
    support::TaskService* tasks = nullptr;
    core::Prompter* prompter = nullptr;
    std::function<void(const std::string&)> set_info;
};

// "Define custom calendar": the description, the code a model writes from it
// (which the user reads and may edit), the label pattern and the stored flag,
// filled from the stored calendar. Saving stores them and closes the dialog;
// closing it otherwise changes nothing.
class CalendarDialog : public OrvexWindow {
    Q_OBJECT

  public:
    CalendarDialog(QWidget* parent, CalendarDialogContext context);
    ~CalendarDialog() override;

    // "Generate calendar code": the call to the model chosen beside the
    // button (the network window's choice: the model list, starting on the
    // program's default model) on the task service; its code
    // replaces the code box's text, its failure shows the "Calendar" error
    // box and leaves the box as it was.
    void _generate();
    // "Save calendar".
    void _save();

  private:
    void set_info(const std::string& text);
    core::Prompter& boxes();

    CalendarDialogContext context;
    std::unique_ptr<core::Prompter> own_boxes;
    QPlainTextEdit* description = nullptr;
    QPlainTextEdit* code = nullptr;
    QLineEdit* pattern = nullptr;
    QCheckBox* llm_extract = nullptr;
    QPushButton* btn_generate = nullptr;
    QComboBox* model = nullptr;
    QPushButton* btn_save = nullptr;
    uint64_t task = 0;
};

// Opens the dialog over parent and returns once it has closed.
void _define_custom_calendar(QWidget* parent, CalendarDialogContext context);
// The same over an Entity Network window, with the program's store, hub, task
// service and prompter, and the window's info line.
void _define_custom_calendar(EntityNetworkWindow& window, core::AppCore& core);

}  // namespace ui
