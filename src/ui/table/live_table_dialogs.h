#pragma once

#include "core/base/prompter.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvex {
class DataAnalyst;
}

namespace ui {

// The tool windows' stay-on-top, which the table tool dialogs share.
void make_tool_window(OrvexWindow& window);
// The body of a picker window: the line, a scrolling column of one button per
// key (core::picker_label, the whole key on hover) and "Cancel". A press closes
// the window and then opens the key.
void build_key_picker(OrvexWindow& window, const QString& line, const std::vector<std::string>& keys,
                      std::function<void(const std::string&)> open);

// The Live Table's column tools. Each stays on top, collects the user's choice
// and hands it to the Live Table, which applies it to its working copy; the
// chosen columns always go in table order. Missing choices are refused in a
// warning box and the dialog stays open; a hand-over closes it.

class ConcatColumnsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Apply = std::function<void(const std::vector<std::string>& columns, const std::string& new_name,
                                     const std::string& separator, const std::vector<bool>& name_flags)>;
    ConcatColumnsDialog(QWidget* parent, std::vector<std::string> columns, Apply apply,
                        core::Prompter* prompter);
    void _apply();

    std::vector<QCheckBox*> chosen;      // one per column
    std::vector<QCheckBox*> with_names;  // "Include name in row", one per column
    QLineEdit* separator = nullptr;
    QLineEdit* new_name = nullptr;

  private:
    std::vector<std::string> columns;
    Apply apply;
    std::unique_ptr<core::Prompter> own_prompter;  // the given one, for this window
    core::Prompter* prompter;
};

class SortColumnsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Apply = std::function<void(const std::string& column, bool ascending)>;
    SortColumnsDialog(QWidget* parent, const std::vector<std::string>& columns, Apply apply);
    void _apply();

    QComboBox* column = nullptr;  // editable
    QCheckBox* ascending = nullptr;

  private:
    Apply apply;
};

class DropColumnsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Apply = std::function<void(const std::vector<std::string>& columns)>;
    DropColumnsDialog(QWidget* parent, std::vector<std::string> columns, Apply drop, Apply keep,
                      core::Prompter* prompter);
    void _drop();
    void _keep();

    std::vector<QCheckBox*> chosen;

  private:
    std::vector<std::string> ticked() const;
    // Hands the ticked columns to fn and closes; asks for a column when none is ticked.
    void apply_ticked(const Apply& apply, const char* title, const char* none_ticked);
    std::vector<std::string> columns;
    Apply drop, keep;
    std::unique_ptr<core::Prompter> own_prompter;  // the given one, for this window
    core::Prompter* prompter;
};

// The header line: the first raw line of the working copy, a model suggestion
// for it, and "Apply", which replaces the header of the copy the dialog was
// opened with.
class InferHeadersDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Apply = std::function<void(std::string new_content)>;
    // The suggestion runs on `tasks` (none: on the window thread).
    InferHeadersDialog(QWidget* parent, std::string content, std::string file_key,
                       std::shared_ptr<orvex::DataAnalyst> analyst, support::TaskService* tasks, Apply apply,
                       core::Prompter* prompter);
    // Asks the analyst off the window thread, behind a please-wait window, and
    // puts its one-line answer in the box.
    void _suggest();
    void _apply();
    // The please-wait window of a running suggestion.
    LoadingWindow* waiting_window() const { return waiting.data(); }

    QPlainTextEdit* header_box = nullptr;

  private:
    std::string content;
    std::string key;
    std::shared_ptr<orvex::DataAnalyst> analyst;
    support::TaskService* tasks;
    QPointer<LoadingWindow> waiting;
    Apply apply;
    std::unique_ptr<core::Prompter> own_prompter;  // the given one, for this window
    core::Prompter* prompter;
};

}  // namespace ui
