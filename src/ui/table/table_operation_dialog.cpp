/*
 * Builds a smaller table from an entry's text and hands it to the opener's callback. The operation
 * menu drives the window: each change makes choose_operation throw away the option panel and build
 * the one for the new operation. The button runs _create_subset, which lets run_operation read the
 * widgets of the current panel and call the matching TableProcessor function. The widget pointers
 * and box lists are shared state that is valid for the shown operation only, so panel and menu
 * text must change together.
 */
#include "ui/table/table_operation_dialog.h"

#include "core/base/prompter.h"
#include "core/table/live_table.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/table/live_table_dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ui {

namespace {

// Upper limit on the tick boxes the unique filter builds, one per distinct value.
constexpr size_t MAX_VALUES = 100;
// These four texts are both the menu entries and the keys that choose_operation and run_operation
// compare with, so each has to be the same string in both places.
const QString UNIQUE = QStringLiteral("Unique Filter");
const QString COLUMNS = QStringLiteral("Column Selector");
const QString NUMERICAL = QStringLiteral("Numerical Filter");
const QString SAMPLER = QStringLiteral("Random Sampler");

QComboBox* column_choice(QWidget* parent, const std::vector<std::string>& columns) {
    auto* menu = new QComboBox(parent);
    for (const std::string& name : columns) menu->addItem(qs(name));
    return menu;
}

}  // namespace

// The title reads file_key before it is moved into filename, as the base class is initialised
// first. The column names are read from the content member because text has been moved from by
// then; this needs content to stay declared before columns.
TableOperationDialog::TableOperationDialog(QWidget* parent, std::string file_key, std::string text,
                                           Callback callback, core::Prompter* questions)
    : OrvexWindow(parent, 600, 500, QStringLiteral("Table Ops: ") + qs(file_key)),
      filename(std::move(file_key)),
      content(std::move(text)),
      cabinet_callback(std::move(callback)),
      own_prompter(prompter_for(questions, this)),
      prompter(own_prompter.get()),
      columns(orvex::TableProcessor::get_columns(content)) {
    make_tool_window(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_label(this, QStringLiteral("Select Operation:"), {.bold = true}));
    operation = new QComboBox(this);
    operation->addItems({UNIQUE, COLUMNS, NUMERICAL, SAMPLER});
    layout->addWidget(operation);
    options_holder = new QVBoxLayout();
    layout->addLayout(options_holder, 1);
    // Connected after addItems, so the menu's own first selection does not build a panel; the call
    // below does it once.
    connect(operation, &QComboBox::currentTextChanged, this,
            [this](const QString& name) { choose_operation(name); });
    // The menu already shows its first entry, so this goes straight to building the panel.
    choose_operation(UNIQUE);
}

void TableOperationDialog::choose_operation(const QString& name) {
    // A call from code with another name only moves the menu. Its signal then calls this method
    // again with the menu and the name in agreement, and that second call builds the panel, so it
    // is built once. A name the menu lacks changes nothing.
    if (operation->currentText() != name) {
        operation->setCurrentText(name);  // rebuilds through the menu's signal
        return;
    }
    // The old panel is deleted later, from the event loop, and takes its child widgets with it.
    // Everything that points into it is therefore cleared here, before the new panel fills in its
    // own part.
    if (options) options->deleteLater();
    options = new QWidget(this);
    options_holder->addWidget(options);
    column_menu = operator_menu = nullptr;
    value1 = value2 = amount = nullptr;
    by_count = by_fraction = nullptr;
    value_boxes.clear();
    output_boxes.clear();
    column_boxes.clear();
    value_list = nullptr;

    auto* area = new QVBoxLayout(options);
    area->setContentsMargins(0, 0, 0, 0);
    if (name == UNIQUE) {
        area->addWidget(new QLabel(QStringLiteral("1. Select Category Column:"), options));
        column_menu = column_choice(options, columns);
        area->addWidget(column_menu);
        area->addWidget(new QLabel(QStringLiteral("2. Select Values to Keep:"), options));
        value_list = make_list(options, area, {.height = 150}).column;
        area->addWidget(new QLabel(QStringLiteral("3. Output Columns (Optional):"), options));
        QVBoxLayout* outputs = make_list(options, area, {.height = 80}).column;
        for (const std::string& column : columns) {
            auto* box = new QCheckBox(button_label(column));
            box->setChecked(true);
            outputs->addWidget(box);
            // One box per column in the order of columns; ticked() maps a box back to its name by
            // that position.
            output_boxes.push_back(box);
        }
        connect(column_menu, &QComboBox::currentTextChanged, this, [this] { _fill_values(); });
        _fill_values();
    } else if (name == COLUMNS) {
        QVBoxLayout* list = make_list(options, area).column;
        for (const std::string& column : columns) {
            auto* box = new QCheckBox(button_label(column));
            list->addWidget(box);
            column_boxes.push_back(box);
        }
    } else if (name == NUMERICAL) {
        column_menu = column_choice(options, columns);
        area->addWidget(column_menu);
        operator_menu = new QComboBox(options);
        operator_menu->addItems(
            {QStringLiteral(">"), QStringLiteral("<"), QStringLiteral("="), QStringLiteral("Between")});
        area->addWidget(operator_menu);
        auto* row = new QHBoxLayout();
        value1 = new QLineEdit(options);
        value1->setPlaceholderText(QStringLiteral("Value 1"));
        value2 = new QLineEdit(options);
        value2->setPlaceholderText(QStringLiteral("Value 2"));
        row->addWidget(value1);
        row->addWidget(value2);
        // The sampler is the remaining case. Count is ticked at the start, and run_operation only
        // asks whether Percentage is.
        area->addLayout(row);
    } else {
        auto* row = new QHBoxLayout();
        auto* group = new QButtonGroup(options);
        by_count = new QRadioButton(QStringLiteral("Count"), options);
        by_fraction = new QRadioButton(QStringLiteral("Percentage"), options);
        group->addButton(by_count);
        group->addButton(by_fraction);
        by_count->setChecked(true);
        row->addWidget(by_count);
        row->addWidget(by_fraction);
        row->addStretch(1);
        area->addLayout(row);
        amount = new QLineEdit(options);
        area->addWidget(amount);
    }
    // The column selector's list is left to take the free height; the other panels push their
    // content up instead.
    if (name != COLUMNS) area->addStretch(1);
    auto* create = new QPushButton(QStringLiteral("Create Subset"), options);
    connect(create, &QPushButton::clicked, this, [this] { _create_subset(); });
    area->addWidget(create);
}

// Runs when the unique filter is built and whenever its category column changes. Deleting a box
// also takes it out of the list's layout, and the pairs are cleared right after so that no deleted
// box stays reachable.
void TableOperationDialog::_fill_values() {
    if (!value_list) return;
    for (auto& [value, box] : value_boxes) delete box;
    value_boxes.clear();
    if (!column_menu || column_menu->currentText().isEmpty()) return;
    auto values = orvex::TableProcessor::get_unique_values(content, column_menu->currentText().toStdString());
    // A column with 250 distinct values offers the first 100 that get_unique_values returned.
    if (values.size() > MAX_VALUES) values.resize(MAX_VALUES);
    for (auto& value : values) {
        auto* box = new QCheckBox(button_label(orvex::value_text(value)));
        value_list->addWidget(box);
        // The cell value itself is kept next to its box, so the filter gets the original value and
        // not the label's text. It is moved only after the label has been made from it.
        value_boxes.emplace_back(std::move(value), box);
    }
}

// Needs boxes in the order of columns. With columns a, b, c and the first and third box ticked,
// the result is a, c.
std::vector<std::string> TableOperationDialog::ticked(const std::vector<QCheckBox*>& boxes) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < boxes.size() && i < columns.size(); ++i)
        if (boxes[i]->isChecked()) out.push_back(columns[i]);
    return out;
}

// The label and the operation's result; none when nothing is chosen (nothing happens).
std::optional<std::pair<std::string, std::optional<std::string>>> TableOperationDialog::run_operation() {
    using orvex::TableProcessor;
    const QString name = operation->currentText();
    if (name == UNIQUE) {
        std::vector<orvex::CellValue> keep;
        for (const auto& [value, box] : value_boxes)
            if (box->isChecked()) keep.push_back(value);
        // No ticked value means nothing to do, which is told apart from an operation that failed.
        if (keep.empty()) return std::nullopt;
        const std::string column = column_menu->currentText().toStdString();
        // For the entry "survey" and the column "City" the label is "filter_City" and the subset's
        // name "survey_filter_City".
        const std::string label = "filter_" + column;
        return std::pair{label, TableProcessor::create_subset_filter(content, filename + "_" + label, column,
                                                                     keep, ticked(output_boxes))};
    }
    if (name == COLUMNS) {
        auto picked = ticked(column_boxes);
        if (picked.empty()) return std::nullopt;
        return std::pair{std::string("cols"),
                         TableProcessor::create_subset_columns(content, filename + "_cols", picked)};
    }
    if (name == NUMERICAL) {
        const std::string column = column_menu->currentText().toStdString();
        const std::string label = "num_" + column;
        // Held in a local because the string_view below points into it and must stay valid during
        // the call. An empty second field is passed as no value at all, whatever the operator is.
        const std::string second = value2->text().toStdString();
        return std::pair{label, TableProcessor::create_subset_numerical(
                                    content, filename + "_" + label, column,
                                    operator_menu->currentText().toStdString(), value1->text().toStdString(),
                                    second.empty() ? std::nullopt : std::optional<std::string_view>(second))};
    }
    // An amount that cannot be parsed leaves out empty, so the caller reports a failed operation.
    const auto chosen = core::parse_sample_amount(by_fraction->isChecked(), amount->text().toStdString());
    std::optional<std::string> out;
    if (chosen)
        out = TableProcessor::create_subset_sample(content, filename + "_sample", chosen->count,
                                                   chosen->fraction);
    return std::pair{std::string("sample"), out};
}

// The outer optional is empty when nothing was chosen, and the click then has no effect. An empty
// inner one, or an empty text, is a failure: the message is shown and the window stays open for
// another try. Only a result with text reaches the callback and closes the window.
void TableOperationDialog::_create_subset() {
    auto outcome = run_operation();
    if (!outcome) return;
    auto& [label, text] = *outcome;
    if (!text || text->empty()) {
        if (prompter) prompter->show_error("Error", OPERATION_FAILED_TEXT);
        return;
    }
    if (cabinet_callback) cabinet_callback(filename, {{label, *text}});
    if (set_status) set_status("Subset created.", false);
    close_animate();
}

}  // namespace ui
