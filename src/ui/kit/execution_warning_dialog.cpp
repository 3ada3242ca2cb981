#include "ui/kit/execution_warning_dialog.h"

#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace {

constexpr int MESSAGE_WRAP = 480;

QPushButton* coloured_button(QWidget* parent, const QString& text, const char* colour) {
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(dialog_button_style(QString::fromLatin1(colour)));
    button->setMinimumHeight(30);
    return button;
}

}  // namespace

ExecutionWarningDialog::ExecutionWarningDialog(QWidget* parent, std::function<void(bool)> on_confirm,
                                               const core::OptOutQuestion& texts)
    : OrvexWindow(parent, EXECUTION_WARNING_WIDTH, EXECUTION_WARNING_HEIGHT,
                  QString::fromStdString(texts.title)),
      on_confirm(std::move(on_confirm)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(10);

    heading = new QLabel(QString::fromStdString(texts.heading), this);
    QFont heading_font = heading->font();
    heading_font.setPointSize(16);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    heading->setStyleSheet(text_colour_style(QString::fromLatin1(colours::WARNING_HEADING)));
    column->addWidget(heading);

    message = new QLabel(QString::fromStdString(texts.message), this);
    QFont message_font = message->font();
    message_font.setPointSize(11);
    message->setFont(message_font);
    message->setStyleSheet(text_colour_style(QString::fromLatin1(colours::MESSAGE_TEXT)));
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setMaximumWidth(MESSAGE_WRAP);
    column->addWidget(message);

    skip_box = new QCheckBox(QString::fromStdString(texts.opt_out_label), this);
    column->addWidget(skip_box);
    // A question without an opt-out label offers no box to tick.
    skip_box->setVisible(!texts.opt_out_label.empty());
    column->addStretch(1);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    confirm_button =
        coloured_button(this, QString::fromStdString(texts.confirm_label), colours::CONFIRM_BUTTON);
    cancel_button = coloured_button(this, QString::fromStdString(texts.cancel_label), colours::CANCEL_BUTTON);
    row->addWidget(confirm_button);
    row->addWidget(cancel_button);
    column->addLayout(row);

    connect(confirm_button, &QPushButton::clicked, this, [this] {
        if (closing()) return;
        if (this->on_confirm) this->on_confirm(skip_box->isChecked());
        close_animate();
    });
    connect(cancel_button, &QPushButton::clicked, this, [this] { close_animate(); });
}

}  // namespace ui
