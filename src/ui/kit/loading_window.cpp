#include "ui/kit/loading_window.h"

#include <QFont>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace ui {

namespace {
constexpr int WIDTH = 300;
constexpr int HEIGHT = 100;
constexpr int BAR_WIDTH = 200;
constexpr int BAR_SPACING = 10;
}  // namespace

LoadingWindow::LoadingWindow(QWidget* parent, const QString& message)
    : OrvexWindow(parent, WIDTH, HEIGHT, QStringLiteral("Please Wait")) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    label = new QLabel(message, this);
    QFont font(QStringLiteral("Arial"), 14);
    font.setStyleHint(QFont::SansSerif);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    bar = new QProgressBar(this);
    bar->setRange(0, 0);  // indeterminate: runs from the start
    bar->setTextVisible(false);
    bar->setFixedWidth(BAR_WIDTH);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label, 1);
    layout->addSpacing(BAR_SPACING);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(BAR_SPACING);
}

}  // namespace ui
