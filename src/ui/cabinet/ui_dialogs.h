#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_form.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

// Read-only windows over one cabinet entry: its analysis report, its text,
// its table page by page and its heading tree (with the explode into sections).
namespace ui {

class ReportViewerDialog : public OrvexWindow {
    Q_OBJECT

  public:
    ReportViewerDialog(QWidget* parent, const std::string& filename, const std::string& report_content);
    QPlainTextEdit* text_area() const { return text; }

  private:
    QPlainTextEdit* text = nullptr;
};

class TextViewerDialog : public OrvexWindow {
    Q_OBJECT

  public:
    TextViewerDialog(QWidget* parent, const std::string& filename, const std::string& content);
    QPlainTextEdit* text_area() const { return text; }
    QLabel* size_label() const { return size; }
    // False while the rest of a large entry is still being appended.
    bool fully_shown() const;

  private:
    void append_piece(bool first);

    QPlainTextEdit* text = nullptr;
    QLabel* size = nullptr;
    std::shared_ptr<const std::string> remaining;  // the content while pieces are left to show
    size_t shown_bytes = 0;
};

class TableViewerDialog : public OrvexWindow {
    Q_OBJECT

  public:
    // The table is read from the content once, here.
    TableViewerDialog(QWidget* parent, const std::string& filename, const std::string& content);

    void prev_page();
    void next_page();
    void render_page();

    size_t current_page() const { return page; }
    size_t page_count() const { return pages; }
    QTableWidget* table_widget() const { return grid; }
    QLabel* page_label() const { return page_text; }
    QLabel* shape_label() const { return shape_text; }
    QPushButton* prev_button() const { return btn_prev; }
    QPushButton* next_button() const { return btn_next; }

  private:
    orvex::Table table;
    size_t page = 0;
    size_t pages = 1;
    QTableWidget* grid = nullptr;
    QLabel* page_text = nullptr;
    QLabel* shape_text = nullptr;
    QPushButton* btn_prev = nullptr;
    QPushButton* btn_next = nullptr;
};

class StructureViewerDialog : public OrvexWindow {
    Q_OBJECT

  public:
    // cabinet_callback stores the sections as child entries of the key.
    using CabinetCallback =
        std::function<void(const std::string& key, const core::CabinetToolResult& sections)>;
    // prompter asks the questions (null: message boxes).
    StructureViewerDialog(QWidget* parent, const std::string& filename,
                          std::vector<orvex::StructureEntry> structure, const std::string& content,
                          CabinetCallback cabinet_callback, core::Prompter* prompter = nullptr);
    ~StructureViewerDialog() override;

    void explode_doc();
    void toggle_collapse(size_t index, int level);
    void render_tree();

    QComboBox* level_choice() const { return level; }
    QCheckBox* recursive_box() const { return recursive; }
    QPushButton* explode_button() const { return btn_explode; }
    // The toggle buttons of the rows drawn now, by heading index.
    const std::vector<std::pair<size_t, QPushButton*>>& toggles() const { return toggle_buttons; }
    // The heading texts drawn now, in order.
    std::vector<std::string> drawn_headings() const;

  private:
    core::Prompter& ask();

    std::string key;
    std::string content;
    std::vector<orvex::StructureEntry> structure;
    std::set<size_t> collapsed;
    CabinetCallback callback;
    core::Prompter* prompter;
    std::unique_ptr<core::Prompter> own_prompter;
    QComboBox* level = nullptr;
    QCheckBox* recursive = nullptr;
    QPushButton* btn_explode = nullptr;
    QWidget* tree = nullptr;
    QVBoxLayout* tree_rows = nullptr;
    std::vector<std::pair<size_t, QPushButton*>> toggle_buttons;
    std::vector<QLabel*> heading_labels;
};

}  // namespace ui
