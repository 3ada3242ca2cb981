#include "ui/kit/form_column.h"
#include "ui/kit/buttons.h"
#include "ui/kit/theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A column described in short calls is the column a constructor builds by
// hand: its pieces in order, each field at its width, stretches where asked.
TEST(FormColumn, BuildsTheColumnInOrderWithWidthsAndStretches) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    ui::FormColumn col(&window, layout);
    QLabel* heading = col.label(QStringLiteral("Settings"), {.bold = true, .point_size = 16});
    col.space(8);
    auto* name = new QLineEdit(&window);
    QHBoxLayout* field_row = col.field(QStringLiteral("Name:"), name, 220);
    auto* left = new QPushButton(QStringLiteral("Left"), &window);
    auto* right = new QPushButton(QStringLiteral("Right"), &window);
    QHBoxLayout* buttons = col.row({left, ui::RowPart::gap(), {right, 2}});
    QLabel* note =
        col.note(QStringLiteral("A note long enough to need several lines at this narrow width."), 100);
    QPushButton* last = col.add(new QPushButton(QStringLiteral("Last"), &window), 0, Qt::AlignLeft);

    ASSERT_EQ(layout->count(), 6);
    EXPECT_EQ(layout->itemAt(0)->widget(), heading);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 16);
    ASSERT_NE(layout->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(layout->itemAt(1)->spacerItem()->sizeHint().height(), 8);
    EXPECT_EQ(layout->itemAt(2)->layout(), field_row);
    EXPECT_EQ(layout->itemAt(3)->layout(), buttons);
    EXPECT_EQ(layout->itemAt(4)->widget(), note);
    EXPECT_EQ(layout->itemAt(5)->widget(), last);
    EXPECT_EQ(layout->itemAt(5)->alignment(), Qt::AlignLeft);

    // The caption, the field at its fixed width, then the rest of the row left empty.
    ASSERT_EQ(field_row->count(), 3);
    auto* caption = qobject_cast<QLabel*>(field_row->itemAt(0)->widget());
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QStringLiteral("Name:"));
    EXPECT_EQ(caption->parentWidget(), &window);
    EXPECT_EQ(field_row->itemAt(1)->widget(), name);
    EXPECT_EQ(name->minimumWidth(), 220);
    EXPECT_EQ(name->maximumWidth(), 220);
    EXPECT_NE(field_row->itemAt(2)->spacerItem(), nullptr);
    EXPECT_EQ(field_row->stretch(2), 1);

    ASSERT_EQ(buttons->count(), 3);
    EXPECT_EQ(buttons->itemAt(0)->widget(), left);
    EXPECT_EQ(buttons->stretch(0), 0);
    EXPECT_NE(buttons->itemAt(1)->spacerItem(), nullptr);
    EXPECT_EQ(buttons->stretch(1), 1);
    EXPECT_EQ(buttons->itemAt(2)->widget(), right);
    EXPECT_EQ(buttons->stretch(2), 2);

    // A wrapped note keeps the height of all its lines at its own width.
    EXPECT_TRUE(note->wordWrap());
    EXPECT_EQ(note->maximumWidth(), 100);
    EXPECT_EQ(note->minimumHeight(), note->heightForWidth(100));
    EXPECT_GT(note->minimumHeight(), 2 * QFontMetrics(note->font()).height());
    EXPECT_EQ(note->font().pointSize(), 10);
}

// A panel's column lies on the panel without margins; a heading is bold at
// its size; captions of one width line up their fields; a row gathered first
// keeps its parts in order; the closing stretch takes the rest of the height.
TEST(FormColumn, PanelColumnsAlignedCaptionsAndGatheredRows) {
    QWidget panel;
    ui::FormColumn col = ui::FormColumn::inside(&panel);
    ASSERT_NE(col.layout(), nullptr);
    EXPECT_EQ(panel.layout(), col.layout());
    EXPECT_EQ(col.parent(), &panel);
    EXPECT_EQ(col.layout()->contentsMargins(), QMargins(0, 0, 0, 0));

    QLabel* heading = col.heading(QStringLiteral("Run"));
    auto* short_box = new QLineEdit(&panel);
    auto* long_box = new QLineEdit(&panel);
    QHBoxLayout* first = col.field(QStringLiteral("Model"), short_box, 220, 140);
    QHBoxLayout* second = col.field(QStringLiteral("Apply method"), long_box, 220, 140);
    std::vector<ui::RowPart> parts = {new QPushButton(QStringLiteral("Open"), &panel)};
    parts.emplace_back(new QPushButton(QStringLiteral("More"), &panel));
    parts.push_back(ui::RowPart::gap());
    QHBoxLayout* gathered = col.row(parts);
    col.stretch();

    ASSERT_EQ(col.layout()->count(), 5);
    EXPECT_EQ(col.layout()->itemAt(0)->widget(), heading);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 14);
    for (QHBoxLayout* row : {first, second}) {
        auto* caption = qobject_cast<QLabel*>(row->itemAt(0)->widget());
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->minimumWidth(), 140);
        EXPECT_EQ(caption->maximumWidth(), 140);
        EXPECT_EQ(row->itemAt(1)->widget()->maximumWidth(), 220);
    }
    ASSERT_EQ(gathered->count(), 3);
    EXPECT_EQ(gathered->itemAt(0)->widget(), parts[0].widget);
    EXPECT_EQ(gathered->itemAt(1)->widget(), parts[1].widget);
    EXPECT_NE(gathered->itemAt(2)->spacerItem(), nullptr);
    ASSERT_NE(col.layout()->itemAt(4)->spacerItem(), nullptr);
    EXPECT_EQ(col.layout()->stretch(4), 1);
}

// Each look gives the style sheet of its kind and the sizes asked for; an
// unavailable button is disabled and never runs its action.
TEST(MakeButton, LooksSizesAndAvailability) {
    const QString colour = QStringLiteral("#554400");
    const QString hover = QString::fromLatin1(ui::colours::NEUTRAL_BUTTON_HOVER);
    struct Case {
        const char* what;
        ui::ButtonLook look;
        bool available;
        QString style;
        int width;
        int min_height;
    } cases[] = {
        {"main window", {}, true, ui::main_window_button_style(colour), 0, 0},
        {"accent", ui::accent_look(hover, 90), true, ui::accent_button_style(colour, hover), 90, 0},
        {"accent, green hover",
         {.kind = ui::ButtonLook::Kind::Accent},
         true,
         ui::accent_button_style(colour),
         0,
         0},
        {"dialog",
         {.kind = ui::ButtonLook::Kind::Dialog, .min_height = 30},
         true,
         ui::dialog_button_style(colour),
         0,
         30},
        {"unavailable", {}, false, ui::main_window_button_style(colour), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        int clicks = 0;
        QPushButton* button = ui::make_button(
            &window, QStringLiteral("Go"), colour, c.available, [&clicks] { ++clicks; }, c.look);
        EXPECT_EQ(button->parentWidget(), &window);
        EXPECT_EQ(button->styleSheet(), c.style);
        EXPECT_EQ(button->property(ui::BUTTON_COLOUR_PROPERTY).toString(), colour);
        if (c.width > 0) {
            EXPECT_EQ(button->minimumWidth(), c.width);
            EXPECT_EQ(button->maximumWidth(), c.width);
        }
        EXPECT_EQ(button->minimumHeight(), c.min_height);
        EXPECT_EQ(button->isEnabled(), c.available);
        button->click();
        EXPECT_EQ(clicks, c.available ? 1 : 0);
    }
}

}  // namespace
