/*
 * Shows the default-model boxes and a tree of models, both drawn from one core::ModelListModel,
 * state. A pick or a double-click goes to state first, and only when state accepts it are the
 * boxes filled again from what it now holds. The tree is built once; after that only the mark of
 * the toggled row changes. The text scale affects the look of the tree alone and never reaches
 * state.
 */
#include "ui/preferences/model_list_dialog.h"

#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace {

// Model rows carry their name here; group rows carry none.
constexpr int MODEL_ROLE = Qt::UserRole + 1;
// The slider runs in tenths from 1.0 to 2.0.
constexpr int SCALE_STEPS = 10;

}  // namespace

// The order of the steps matters: boxes and slider get their first values before their signals are
// connected, and set_scale() may run only once the tree exists.
ModelListDialog::ModelListDialog(QWidget* parent, std::function<void()> on_visibility_changed)
    : OrvexWindow(parent, 520, 560, QStringLiteral("Model list \u2014 show/hide and defaults")),
      state(std::move(on_visibility_changed)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QLabel(QStringLiteral("Default models (used as first choice in dropdowns)"), this);
    heading->setFont(heading_font(12));
    layout->addWidget(heading);

    // 110 px, or wider where the font would cut a label.
    const QStringList labels = {QStringLiteral("Default Google:"), QStringLiteral("Default local:"),
                                QStringLiteral("Default Auto-Improve:")};
    const QFontMetrics label_metrics(sans_font(10));
    int label_width = 110;
    for (const QString& label : labels)
        label_width = std::max(label_width, label_metrics.horizontalAdvance(label) + 6);
    // Builds one row and returns its box, so that the three rows line up. label_width is captured
    // by value and must be final before this point.
    auto choice_row = [this, layout, label_width](const QString& label) {
        auto* row = new QHBoxLayout();
        auto* text = new QLabel(label, this);
        text->setFont(sans_font(10));
        text->setFixedWidth(label_width);
        auto* box = new QComboBox(this);
        box->setFixedWidth(220);
        row->addWidget(text);
        row->addWidget(box);
        row->addStretch(1);
        layout->addLayout(row);
        return box;
    };
    google = choice_row(labels[0]);
    local = choice_row(labels[1]);
    auto_improve = choice_row(labels[2]);
    fill_choices();
    // Only a pick by the user counts; filling the boxes saves nothing.
    connect(google, &QComboBox::activated, this, [this] {
        // All three boxes are filled again, not just the picked one, so that they agree with
        // state. When the choice is turned down nothing is redrawn.
        if (state.choose_google(google->currentText().toStdString())) fill_choices();
    });
    connect(local, &QComboBox::activated, this, [this] {
        if (state.choose_local(local->currentText().toStdString())) fill_choices();
    });
    connect(auto_improve, &QComboBox::activated, this, [this] {
        if (state.choose_auto_improve(auto_improve->currentText().toStdString())) fill_choices();
    });

    auto* help = new QLabel(
        QStringLiteral("Toggle which models appear in model dropdowns. Double-click a model to show/hide."),
        this);
    help->setFont(sans_font(12));
    help->setWordWrap(true);
    layout->addWidget(help);
    auto* note = new QLabel(
        QStringLiteral("Visible = shown in dropdowns; hidden = still in list but not in dropdowns."), this);
    note->setFont(sans_font(10));
    note->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* scale_row = new QHBoxLayout();
    scale_row->addWidget(new QLabel(QStringLiteral("Text scale"), this));
    scale = new QSlider(Qt::Horizontal, this);
    scale->setRange(0, SCALE_STEPS);
    // Set before the connection below, since set_scale() works on the tree, which is not yet made.
    // The starting scale is therefore applied by hand further down.
    scale->setValue(
        static_cast<int>((core::MODEL_LIST_START_SCALE - core::MODEL_LIST_MIN_SCALE) * SCALE_STEPS));
    scale_row->addWidget(scale, 1);
    layout->addLayout(scale_row);
    connect(scale, &QSlider::valueChanged, this, [this](int step) {
        // Maps the step onto the scale range; the product is a double before the division, so no
        // tenths are lost. With a range from 1.0 to 2.0, step 5 gives 1.0 + 1.0 * 5 / 10 = 1.5.
        set_scale(core::MODEL_LIST_MIN_SCALE +
                  (core::MODEL_LIST_MAX_SCALE - core::MODEL_LIST_MIN_SCALE) * step / SCALE_STEPS);
    });

    tree = new QTreeWidget(this);
    tree->setColumnCount(2);
    tree->setHeaderLabels({QStringLiteral("Model"), QStringLiteral("Visible")});
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The name column takes all spare width and the mark column stays fixed, so its width changes
    // only through setColumnWidth, here and in set_scale().
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    tree->setColumnWidth(1, 52);
    layout->addWidget(tree, 1);
    fill_tree();
    set_scale(core::MODEL_LIST_START_SCALE);
    connect(tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { toggle_row(item); });

    btn_close = new QPushButton(QStringLiteral("Close"), this);
    layout->addWidget(btn_close, 0, Qt::AlignRight);
    connect(btn_close, &QPushButton::clicked, this, [this] { close_animate(); });
    raise();
}

void ModelListDialog::fill_choices() {
    auto fill = [](QComboBox* box, const core::ModelChoice& choice) {
        // Clearing and refilling changes the current entry several times; the blocker keeps the
        // box from announcing those steps as changes.
        const QSignalBlocker quiet(box);
        box->clear();
        for (const auto& value : choice.values) box->addItem(qs(value));
        // The box is not editable, so shown takes effect only if it is among values; otherwise the
        // first entry stays selected.
        box->setCurrentText(qs(choice.shown));
    };
    fill(google, state.google_choice());
    fill(local, state.local_choice());
    fill(auto_improve, state.auto_improve_choice());
}

// Adds rows without clearing the tree, so it must run only once; a second call would list every
// model twice.
void ModelListDialog::fill_tree() {
    for (const core::ModelTreeTop& top : state.tree()) {
        auto* top_item = new QTreeWidgetItem(tree, {qs(top.label)});
        for (const core::ModelTreeGroup& group : top.groups) {
            auto* group_item = new QTreeWidgetItem(top_item, {qs(group.label)});
            for (const std::string& name : group.models) {
                auto* row = new QTreeWidgetItem(group_item, {qs(name), QString()});
                // The name is stored apart from the visible text. This is what marks a row as a
                // model for row_of() and toggle_row().
                row->setData(0, MODEL_ROLE, qs(name));
                row->setText(
                    1, QString::fromUtf8(state.is_visible(name) ? core::VISIBLE_MARK : core::HIDDEN_MARK));
                row->setTextAlignment(1, Qt::AlignCenter);
            }
            group_item->setExpanded(true);
        }
        top_item->setExpanded(true);
    }
}

// Walks the whole tree and returns the first match. Group rows have no stored name and read as an
// empty string, so the model asked for must not be empty.
QTreeWidgetItem* ModelListDialog::row_of(const QString& model) const {
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->data(0, MODEL_ROLE).toString() == model) return *it;
    }
    return nullptr;
}

void ModelListDialog::toggle_row(QTreeWidgetItem* item) {
    if (!item) return;
    const std::string name = item->data(0, MODEL_ROLE).toString().toStdString();
    // The empty name of a group row stops here, before state is asked. If state refuses the
    // toggle, the row and the boxes stay as they are.
    if (name.empty() || !state.toggle(name)) return;
    // The mark is read back from state and not flipped, so the row cannot drift from what the
    // model holds.
    item->setText(1, QString::fromUtf8(state.is_visible(name) ? core::VISIBLE_MARK : core::HIDDEN_MARK));
    fill_choices();
}

void ModelListDialog::set_scale(double value) {
    const auto scaled = core::model_tree_scale(value);
    // When core gives no result for this value, the tree keeps its present look.
    if (!scaled) return;
    tree->setStyleSheet(model_tree_style(scaled->font_points, scaled->row_height));
    // 52 px, or what the bold heading needs at this scale.
    const QFont heading = heading_font(scaled->font_points);
    // A heading 60 px wide gives a column of 72; one of 35 px would need 47, so the column stays
    // at 52.
    tree->setColumnWidth(
        1, std::max(52, QFontMetrics(heading).horizontalAdvance(QStringLiteral("Visible")) + 12));
}

}  // namespace ui
