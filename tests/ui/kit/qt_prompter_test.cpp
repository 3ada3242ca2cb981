/*
 * Drives ui::QtPrompter the way a person would and checks what comes back. A box or dialog blocks
 * the code that asked, so the tests that answer one start a repeating QTimer first; its timeout
 * runs inside the dialog's own event loop, finds the visible box and presses a button. Questions
 * from another thread go through std::async while the test thread keeps handling events in
 * wait_for, as the box can only appear there. The last test leaves dialogs aside and checks that
 * deliver_guarded turns an exception from an event handler into one log line.
 */
#include "ui/kit/qt_prompter.h"

#include "core/run/run_scheduler.h"
#include "core/writer/live_writer.h"
#include "support/log.h"
#include "ui/kit/execution_warning_dialog.h"
#include "ui/kit/theme.h"
#include "ui/shell/velmora_application.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using ui::QtPrompter;
using ui_test::wait_for;

namespace {

// Finds the first visible message box among the top-level widgets. Null is the normal result on
// timer ticks that come before a box is up, so callers test for it. Hidden boxes are passed over,
// so one that was already answered is not pressed again.
QMessageBox* open_box() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

TEST(QtPrompter, BackgroundQuestionWaitsForTheWindowThread) {
    // Each answer gets a prompter and timer of its own, so nothing carries over from the first
    // round to the second.
    for (bool yes : {true, false}) {
        QtPrompter prompter;
        // The box runs its own loop inside wait_for, so a timer answers it.
        QString title, text;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (auto* box = open_box()) {
                title = box->windowTitle();
                text = box->text();
                // The click ends the box's loop. The title and text are copied before it, while
                // the box is certain to exist.
                box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
            }
        });
        timer.start(10);
        // The async policy is needed: with the default one the call could be deferred to get(),
        // and polling a deferred future never reports it as ready.
        auto answer = std::async(std::launch::async, [&] { return prompter.ask_yes_no("Crash", "Reset?"); });
        // Polls with a zero wait so that this thread stays free to handle events. Blocking in
        // get() here would keep the box from ever being shown.
        ASSERT_TRUE(
            wait_for([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(title, QStringLiteral("Crash"));
        EXPECT_EQ(text, QStringLiteral("Reset?"));
        EXPECT_EQ(answer.get(), yes);
    }
}

TEST(QtPrompter, WindowThreadCallShowsDirectly) {
    QtPrompter prompter;
    // The box runs its own loop on this thread, so a timer answers it; it
    // presses whichever button the box has.
    QString seen;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = open_box();
        if (!box) return;
        // Adds to the string instead of replacing it, so the final comparison proves the order of
        // the boxes and that each was met once: "Careful;" from the warning, then "Yes?;" from the
        // question.
        seen += box->text() + ";";
        // The warning has an OK button and the question a Yes button; button() returns null for
        // one the box lacks, which tells the two apart.
        if (auto* ok = box->button(QMessageBox::Ok))
            ok->click();
        else if (auto* yes = box->button(QMessageBox::Yes))
            yes->click();
    });
    timer.start(10);
    prompter.show_warning("Title", "Careful");  // returns once the box is dismissed
    EXPECT_TRUE(prompter.ask_yes_no("Q", "Yes?"));
    EXPECT_EQ(seen, QStringLiteral("Careful;Yes?;"));
    // Calls made on the window thread must leave no entry behind in the count of waiting callers.
    EXPECT_EQ(prompter.waiting_callers(), 0u);
}

// Messages may carry outside text (release notes); markup in it is shown as it stands.
TEST(QtPrompter, MessagesAreShownAsPlainText) {
    QtPrompter prompter;
    // Starts at a value other than the expected one, so the test also fails if no box was ever
    // seen.
    Qt::TextFormat format = Qt::AutoText;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* box = open_box();
        if (!box) return;
        format = box->textFormat();
        box->button(QMessageBox::Ok)->click();
    });
    timer.start(10);
    prompter.show_info("Notes", "<b>bold</b> <a href='file:///x'>link</a>");
    EXPECT_EQ(format, Qt::PlainText);
}

// A window without the program's prompter asks through boxes of its own, over
// it; the replace question's default button is No, so Enter keeps the file.
TEST(QtPrompter, WindowsOwnBoxesAndTheDefaultAnswer) {
    QWidget asking;
    asking.resize(300, 200);
    asking.show();
    const auto prompter = ui::prompter_or_boxes(nullptr, &asking);
    ASSERT_NE(prompter, nullptr);
    // Pairs the kind of question with the button that must be the default. That button is also the
    // one pressed, so the expected answer follows from it: Yes gives true, No gives false.
    struct Case {
        bool default_no;
        QMessageBox::StandardButton default_button;
    } cases[] = {{false, QMessageBox::Yes}, {true, QMessageBox::No}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.default_no ? "default No" : "default Yes");
        // A QPointer goes null by itself when its widget is destroyed, so the comparison after the
        // box has closed never reads a dangling parent.
        QPointer<QWidget> owner;
        // NoButton matches neither case, so a box that was never reached cannot pass.
        QMessageBox::StandardButton seen = QMessageBox::NoButton;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            auto* box = open_box();
            // A box without a default button is left for a later tick, as there would be nothing
            // to read or press.
            if (!box || !box->defaultButton()) return;
            owner = box->parentWidget();
            seen = box->standardButton(box->defaultButton());
            box->defaultButton()->click();
        });
        timer.start(10);
        const bool yes = c.default_no ? prompter->ask_yes_no_default_no("Save", "Replace it?")
                                      : prompter->ask_yes_no("Save", "Replace it?");
        EXPECT_EQ(seen, c.default_button);
        EXPECT_EQ(yes, c.default_button == QMessageBox::Yes);
        EXPECT_EQ(owner.data(), &asking);
    }
}

// Covers a caller that is blocked on another thread when the prompter shuts down: it must be let
// go with the answer false, and its question must not turn up later.
TEST(QtPrompter, ShutdownReleasesWaitingCallers) {
    QtPrompter prompter;
    auto answer = std::async(std::launch::async, [&] { return prompter.ask_yes_no("Q", "never shown"); });
    // No events are processed meanwhile, so the question cannot be shown yet.
    while (prompter.waiting_callers() == 0) std::this_thread::yield();
    prompter.shutdown();
    // get() blocks this thread with no events handled, so it can return only because shutdown
    // released the caller.
    EXPECT_FALSE(answer.get());
    // Gives a show request that is still in the queue its chance to run before the check that no
    // box came up.
    QCoreApplication::processEvents();
    EXPECT_EQ(open_box(), nullptr) << "an answered question is not shown afterwards";
    // No timer runs here to press a button, so the call has to return by itself without opening a
    // box.
    EXPECT_FALSE(prompter.ask_yes_no("Q", "after shutdown"));
}

// Finds the warning dialog that still awaits an answer. One that is already closing is skipped
// even while visible, so a late timer tick does not press its buttons a second time.
ui::ExecutionWarningDialog* open_warning() {
    for (auto* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<ui::ExecutionWarningDialog*>(w);
        if (dialog && dialog->isVisible() && !dialog->closing()) return dialog;
    }
    return nullptr;
}

// The plan warning as a person answers it, from the window thread and from a run thread.
TEST(QtPrompter, OptOutQuestionShowsTheWarningDialog) {
    enum class Act { Confirm, ConfirmTicked, CancelTicked, CloseFrame };
    // The expected pair reads confirmed, then opt_out. CancelTicked expects {false, false}: a
    // ticked box counts only together with the confirm button, so cancelling does not silence
    // later warnings.
    struct Case {
        Act act;
        bool background;
        core::OptOutAnswer expected;
    };
    const Case cases[] = {
        {Act::Confirm, false, {true, false}},       {Act::ConfirmTicked, false, {true, true}},
        {Act::CancelTicked, false, {false, false}}, {Act::CloseFrame, false, {false, false}},
        {Act::ConfirmTicked, true, {true, true}},   {Act::CloseFrame, true, {false, false}},
    };
    for (const Case& c : cases) {
        // The tens digit of the trace is the act and the last digit the thread: closing the frame
        // from the background is 3 * 10 + 1 = 31.
        SCOPED_TRACE(static_cast<int>(c.act) * 10 + c.background);
        QtPrompter prompter;
        QTimer timer;
        // Keeps the look of the dialog checked once per case, and shows afterwards that a dialog
        // appeared at all.
        bool checked = false;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ui::ExecutionWarningDialog* dialog = open_warning();
            if (!dialog) return;
            // This has to come before the switch below, which may tick the skip box that is
            // expected to start unticked.
            if (!checked) {
                checked = true;
                EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Execute Plan \u2014 Warning"));
                EXPECT_EQ(dialog->size(), QSize(520, 260));
                EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
                EXPECT_EQ(dialog->windowType(), Qt::Dialog) << "a dialog of the asking window";
                EXPECT_EQ(dialog->heading->text(),
                          QStringLiteral("\u26A0\uFE0F This will execute the current plan."));
                EXPECT_TRUE(dialog->message->text().startsWith(
                    QStringLiteral("Executing the plan may launch many workers in parallel.\n\n")));
                EXPECT_EQ(dialog->skip_box->text(), QStringLiteral("Do not show this warning again"));
                EXPECT_FALSE(dialog->skip_box->isChecked());
                EXPECT_EQ(dialog->confirm_button->text(), QStringLiteral("I understand, execute plan"));
                EXPECT_EQ(dialog->cancel_button->text(), QStringLiteral("Cancel"));
                EXPECT_LT(dialog->confirm_button->x(), dialog->cancel_button->x());
            }
            switch (c.act) {
                case Act::Confirm:
                    dialog->confirm_button->click();
                    break;
                case Act::ConfirmTicked:
                    dialog->skip_box->setChecked(true);
                    dialog->confirm_button->click();
                    break;
                case Act::CancelTicked:
                    dialog->skip_box->setChecked(true);
                    dialog->cancel_button->click();
                    break;
                case Act::CloseFrame:
                    // Closing by the window frame presses neither button and has to count as a
                    // cancel.
                    dialog->close();
                    break;
            }
        });
        timer.start(10);
        core::OptOutAnswer answer;
        if (c.background) {
            auto reply = std::async(std::launch::async, [&] {
                return prompter.ask_with_opt_out(core::execution_warning_question());
            });
            ASSERT_TRUE(wait_for(
                [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            answer = reply.get();
        } else {
            // Blocks in the dialog's loop on this thread; the timer above ends it.
            answer = prompter.ask_with_opt_out(core::execution_warning_question());
        }
        EXPECT_TRUE(checked);
        EXPECT_EQ(answer.confirmed, c.expected.confirmed);
        EXPECT_EQ(answer.opt_out, c.expected.opt_out);
        EXPECT_EQ(prompter.waiting_callers(), 0u);
    }
}

// A question whose confirm throws work away never paints the safe answer in the
// alarm colour: Discard is the danger button, Cancel the neutral one.
TEST(QtPrompter, DiscardQuestionColoursTheRiskyAnswerNotCancel) {
    for (bool discards : {false, true}) {
        SCOPED_TRACE(discards);
        QtPrompter prompter;
        QString confirm_style, cancel_style;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ui::ExecutionWarningDialog* dialog = open_warning();
            if (!dialog) return;
            // The style sheets are copied before the click, since the dialog may be gone once the
            // question has returned.
            confirm_style = dialog->confirm_button->styleSheet();
            cancel_style = dialog->cancel_button->styleSheet();
            dialog->cancel_button->click();
        });
        timer.start(10);
        // The unsaved-work question is compared with one built by hand that sets only its texts,
        // so the second shows the colours used when nothing marks the confirm as risky.
        core::OptOutQuestion question =
            discards ? core::writer::unsaved_question({"notes"}) : core::OptOutQuestion{};
        if (!discards) {
            question.title = "T";
            question.heading = "H";
            question.message = "M";
            question.confirm_label = "Go";
            question.cancel_label = "Cancel";
        }
        EXPECT_FALSE(prompter.ask_with_opt_out(question).confirmed);
        // Looks for the colour anywhere in the style sheet and ignores case, so #AB and #ab count
        // as the same.
        const auto has = [](const QString& style, const char* colour) {
            return style.contains(QString::fromLatin1(colour), Qt::CaseInsensitive);
        };
        if (discards) {
            EXPECT_TRUE(has(confirm_style, ui::colours::DANGER_BUTTON)) << confirm_style.toStdString();
            EXPECT_TRUE(has(cancel_style, ui::colours::NEUTRAL_BUTTON)) << cancel_style.toStdString();
        } else {
            EXPECT_TRUE(has(confirm_style, ui::colours::CONFIRM_BUTTON)) << confirm_style.toStdString();
            EXPECT_TRUE(has(cancel_style, ui::colours::CANCEL_BUTTON)) << cancel_style.toStdString();
        }
    }
}

TEST(EventGuard, ExceptionIsPrintedWithContextAndSwallowed) {
    QObject receiver;
    receiver.setObjectName(QStringLiteral("runButton"));
    QEvent event(QEvent::MouseButtonRelease);
    // The capture has to exist before the first delivery, or the line printed for the exception
    // would be missed.
    support::LogCapture log;

    EXPECT_FALSE(
        ui::deliver_guarded(&receiver, &event, []() -> bool { throw std::runtime_error("bad click"); }));
    // A handler that does not throw passes its own result through and logs nothing, which is why
    // exactly one line is expected below.
    EXPECT_TRUE(ui::deliver_guarded(&receiver, &event, [] { return true; }));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[UI Error] Unhandled error in event handler: bad click (receiver: QObject "
              "\"runButton\", event: MouseButtonRelease)");
}

}  // namespace
