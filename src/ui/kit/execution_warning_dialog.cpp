/*
 * Builds a question window from the texts of a core::OptOutQuestion and reports the answer through
 * callbacks. The constructor lays out heading, message, opt-out box and button row, then connects
 * the buttons. Confirm and the alternative run their callback first and start closing afterwards,
 * while cancel only closes. The closing() checks keep a click that arrives once closing has begun
 * from running a callback.
 */
#include "ui/kit/execution_warning_dialog.h"

#include "ui/kit/buttons.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace {

// The window's width less the left and right margins set in the constructor: 520 - 20 - 20. A
// change to any of these needs a change here.
constexpr int MESSAGE_WRAP = 480;

// The question's buttons: the dialog look, at least 30 pixels high.
const ButtonLook BUTTON_LOOK{.kind = ButtonLook::Kind::Dialog, .min_height = 30};

}  // namespace

ExecutionWarningDialog::ExecutionWarningDialog(QWidget* parent, std::function<void(bool)> on_confirm,
                                               const core::OptOutQuestion& texts,
                                               std::function<void()> on_alternative)
    : OrvexWindow(parent, EXECUTION_WARNING_WIDTH, EXECUTION_WARNING_HEIGHT,
                  QString::fromStdString(texts.title)),
      on_confirm(std::move(on_confirm)),
      on_alternative(std::move(on_alternative)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(10);

    heading = make_label(this, QString::fromStdString(texts.heading),
                         {.colour = colours::WARNING_HEADING, .bold = true, .point_size = 16});
    column->addWidget(heading);

    message = make_label(this, QString::fromStdString(texts.message),
                         {.colour = colours::MESSAGE_TEXT, .point_size = 11, .plain = true, .wrap = true});
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setMaximumWidth(MESSAGE_WRAP);
    column->addWidget(message);

    // The box is created even when it will be hidden, because the confirm handler reads it; hidden
    // and unticked, it reports false.
    skip_box = new QCheckBox(QString::fromStdString(texts.opt_out_label), this);
    column->addWidget(skip_box);
    // A question without an opt-out label offers no box to tick.
    skip_box->setVisible(!texts.opt_out_label.empty());
    column->addStretch(1);

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    // When confirming discards something, the warning colour moves to the confirm button and
    // cancel turns neutral.
    const char* confirm_colour = texts.confirm_discards ? colours::DANGER_BUTTON : colours::CONFIRM_BUTTON;
    const char* cancel_colour = texts.confirm_discards ? colours::NEUTRAL_BUTTON : colours::CANCEL_BUTTON;
    if (!texts.alternative_label.empty()) {
        // No action is passed to make_button, since the handler also has to check and close this
        // window; it is connected below.
        alternative_button = make_button(this, QString::fromStdString(texts.alternative_label),
                                         QString::fromLatin1(colours::CONFIRM_BUTTON), true, {}, BUTTON_LOOK);
        row->addWidget(alternative_button);
        connect(alternative_button, &QPushButton::clicked, this, [this] {
            if (closing()) return;
            // The this-> is needed: the constructor's parameter has the same name and was moved
            // from in the initialiser list. The callback may be empty, and then the button only
            // closes.
            if (this->on_alternative) this->on_alternative();
            close_animate();
        });
    }
    confirm_button = make_button(this, QString::fromStdString(texts.confirm_label),
                                 QString::fromLatin1(confirm_colour), true, {}, BUTTON_LOOK);
    cancel_button = make_button(this, QString::fromStdString(texts.cancel_label),
                                QString::fromLatin1(cancel_colour), true, {}, BUTTON_LOOK);
    row->addWidget(confirm_button);
    row->addWidget(cancel_button);
    column->addLayout(row);

    connect(confirm_button, &QPushButton::clicked, this, [this] {
        if (closing()) return;
        if (this->on_confirm) this->on_confirm(skip_box->isChecked());
        close_animate();
    });
    // Cancel passes nothing on, so a ticked box has no effect here. Without a callback to protect,
    // it needs no closing() check.
    connect(cancel_button, &QPushButton::clicked, this, [this] { close_animate(); });
}

}  // namespace ui
