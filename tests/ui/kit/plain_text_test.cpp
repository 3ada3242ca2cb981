#include "ui/kit/plain_text.h"

#include "ui/kit/orvex_window.h"
#include "ui/ui_test_support.h"

#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

using ui_test::wait_for;

// Labels of a window are plain text from their first layout on, whenever their
// text was set; a label that asks for rich text keeps it.
TEST(PlainText, LabelsInTheAutomaticModeBecomePlainBeforeTheyAreLaidOut) {
    auto* window = new ui::OrvexWindow(nullptr, 300, 200);
    auto* layout = new QVBoxLayout(window);
    auto* before = new QLabel(QString::fromUtf8(ui_test::OUTSIDE_TAG), window);
    auto* rich = new QLabel(QStringLiteral("<b>heading</b>"), window);
    rich->setTextFormat(Qt::RichText);
    layout->addWidget(before);
    layout->addWidget(rich);
    window->show();
    EXPECT_EQ(before->textFormat(), Qt::PlainText);
    EXPECT_EQ(rich->textFormat(), Qt::RichText);

    // A label added to the window once it is shown.
    auto* later = new QLabel(window);
    layout->addWidget(later);
    later->setText(QString::fromUtf8(ui_test::OUTSIDE_TAG));
    EXPECT_TRUE(wait_for([&] { return later->isVisible(); }));
    EXPECT_EQ(later->textFormat(), Qt::PlainText);
    ui_test::expect_outside_text_plain(*window, 2);
    delete window;
}

TEST(PlainText, EscapedAndTooltipFormsShowTheTextAsItIs) {
    EXPECT_EQ(ui::escaped(std::string("<img src=\"a\"> & b")),
              QStringLiteral("&lt;img src=&quot;a&quot;&gt; &amp; b"));
    const QString tip = ui::plain_tooltip(QString::fromUtf8(ui_test::OUTSIDE_TAG));
    EXPECT_TRUE(Qt::mightBeRichText(tip)) << "a tooltip is rich text either way";
    EXPECT_FALSE(tip.contains(QStringLiteral("<img")));
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;img")));
    EXPECT_TRUE(ui::plain_tooltip(QString()).isEmpty());
    QLabel label;
    EXPECT_EQ(ui::plain_text(&label), &label);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

}  // namespace
