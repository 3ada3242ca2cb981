// The calendar dialog as the user reaches it: the main window's sidebar opens
// the Entity Network window, whose "Define calendar…" opens the dialog.

#include "ui/network/calendar_dialog.h"

#include "core/network/calendar_code.h"
#include "core/network/entity_network_store.h"
#include "core/network/network_build.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/kit/theme.h"
#include "ui/network/entity_network_window.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using fakes::ScriptedPrompter;
using ui::CalendarDialog;
using ui_test::wait_for;

const char* CODE =
    "SEASONS = {'Orange': 0, 'Violet': 30}\n"
    "def parse_label(label):\n"
    "    name, day = label.split()\n"
    "    return SEASONS[name] + int(day)";

class CalendarDialogFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("calendar_dialog");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        fs::remove(core::ENTITY_NETWORKS_PATH());
        config::MODEL_OPTIONS.set({"gemini-x", "Local: llama3"});
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        services->brain().router.swap(router);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        router->release();
        services->tasks().wait_all();
        // The Entity Network window closes as the user closes it, before the main window goes.
        if (QPointer<ui::EntityNetworkWindow> open = app->entity_network_window) {
            open->close();
            EXPECT_TRUE(wait_for([&] { return open.isNull(); }));
        }
        app.reset();
        services.reset();
        fs::remove(core::ENTITY_NETWORKS_PATH());
        config::reset_for_tests();
    }

    // The Entity Network window, opened from the sidebar.
    ui::EntityNetworkWindow* open_network_window() {
        QPushButton* sidebar = app->find_button(QStringLiteral("Entity Network"));
        EXPECT_NE(sidebar, nullptr);
        if (!sidebar) return nullptr;
        QTest::mouseClick(sidebar, Qt::LeftButton);
        ui::EntityNetworkWindow* window = nullptr;
        EXPECT_TRUE(wait_for([&] {
            for (ui::OrvexWindow* w : ui::OrvexWindow::_active_windows())
                if (auto* found = qobject_cast<ui::EntityNetworkWindow*>(w); found && found->isVisible())
                    window = found;
            return window != nullptr;
        }));
        return window;
    }

    static CalendarDialog* shown_dialog() {
        for (ui::OrvexWindow* w : ui::OrvexWindow::_active_windows())
            if (auto* d = qobject_cast<CalendarDialog*>(w); d && d->isVisible() && !d->closing()) return d;
        return nullptr;
    }

    // Clicks "Define calendar…", which returns once the dialog has closed;
    // meanwhile `drive` works the dialog and must end by closing it. True when
    // the click returned.
    bool define_calendar(ui::EntityNetworkWindow& window, std::function<void(CalendarDialog&)> drive) {
        QPushButton* button = ui::find_button(window, QString::fromUtf8("Define calendar\u2026"));
        EXPECT_NE(button, nullptr);
        if (!button) return false;
        EXPECT_TRUE(button->isEnabled());
        QTimer::singleShot(0, [drive] {
            CalendarDialog* dialog = nullptr;
            EXPECT_TRUE(wait_for([&] { return (dialog = shown_dialog()) != nullptr; }));
            if (dialog) drive(*dialog);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        return true;
    }

    static QPlainTextEdit* description_box(CalendarDialog& d) {
        return d.findChildren<QPlainTextEdit*>().at(0);
    }
    static QPlainTextEdit* code_box(CalendarDialog& d) { return d.findChildren<QPlainTextEdit*>().at(1); }
    static QPushButton* button(CalendarDialog& d, const char* label) {
        return ui::find_button(d, QString::fromUtf8(label));
    }

    fs::path dir;
    ScriptedPrompter prompter;
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>("model");
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(CalendarDialogFixture, GenerateFillsTheCodeAndSaveStoresTheCalendar) {
    ASSERT_TRUE(
        core::entity_network_store()._save_custom_calendar("old description", "OLD = 1", "(x)", true));
    ui::EntityNetworkWindow* window = open_network_window();
    ASSERT_NE(window, nullptr);
    bool drove = false;
    ASSERT_TRUE(define_calendar(*window, [&](CalendarDialog& d) {
        drove = true;
        EXPECT_EQ(d.windowTitle(), "Define custom calendar");
        EXPECT_EQ(d.requested_size(), QSize(620, 560));
        // The stored calendar fills the dialog.
        EXPECT_EQ(description_box(d)->toPlainText(), "old description");
        EXPECT_EQ(code_box(d)->toPlainText(), "OLD = 1");
        EXPECT_EQ(d.findChild<QLineEdit*>()->text(), "(x)");
        EXPECT_TRUE(d.findChild<QCheckBox*>()->isChecked());
        for (const char* label :
             {core::CALENDAR_DESCRIPTION_LABEL, core::CALENDAR_CODE_LABEL, core::CALENDAR_PATTERN_LABEL}) {
            bool found = false;
            for (QLabel* l : d.findChildren<QLabel*>()) found |= l->text() == QString::fromUtf8(label);
            EXPECT_TRUE(found) << label;
        }

        // A blank description asks for one and calls no model.
        description_box(d)->setPlainText("  \n ");
        QTest::mouseClick(button(d, "Generate calendar code"), Qt::LeftButton);
        const auto infos = prompter.calls_of(ScriptedPrompter::Kind::Info);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].title, "Calendar");
        EXPECT_EQ(infos[0].message, "Enter a calendar description first.");
        EXPECT_TRUE(router->generate_calls().empty());

        // Without cloud credentials the model menu starts on the list's local
        // model, as the network window's "Model" does.
        auto* models = d.findChild<QComboBox*>(QStringLiteral("calendar_model"));
        ASSERT_NE(models, nullptr);
        EXPECT_EQ(models->currentText(), "Local: llama3");

        // A fenced reply lands without its fences; the info line tells of the call meanwhile.
        description_box(d)->setPlainText("  Two colour seasons of 30 days.  ");
        router->hold();
        router->push_reply(std::string("```python\n") + CODE + "\n```\n");
        QTest::mouseClick(button(d, "Generate calendar code"), Qt::LeftButton);
        EXPECT_EQ(window->info_line()->text().toStdString(), core::CALENDAR_GENERATING);
        router->wait_for_calls(1);
        router->release();
        EXPECT_TRUE(wait_for([&] { return code_box(d)->toPlainText() == CODE; }));
        EXPECT_EQ(window->info_line()->text(), "");
        const auto calls = router->generate_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].model, "Local: llama3");
        EXPECT_EQ(calls[0].prompt_text(), core::calendar_prompt("Two colour seasons of 30 days."));
        EXPECT_FALSE(calls[0].config);

        // A failed reply shows the error box and leaves the code as it was;
        // the call goes to the model chosen in the menu.
        models->setCurrentIndex(models->findText(QStringLiteral("gemini-x")));
        router->push_failure("quota exceeded");
        QTest::mouseClick(button(d, "Generate calendar code"), Qt::LeftButton);
        EXPECT_TRUE(wait_for([&] { return !prompter.calls_of(ScriptedPrompter::Kind::Error).empty(); }));
        const auto errors = prompter.calls_of(ScriptedPrompter::Kind::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].title, "Calendar");
        EXPECT_EQ(errors[0].message, "quota exceeded");
        EXPECT_EQ(router->generate_calls().back().model, "gemini-x");
        EXPECT_EQ(code_box(d)->toPlainText(), CODE);
        EXPECT_EQ(window->info_line()->text(), "");

        d.findChild<QLineEdit*>()->setText("  \\(([^)]+)\\)  ");
        d.findChild<QCheckBox*>()->setChecked(false);
        QTest::mouseClick(button(d, "Save calendar"), Qt::LeftButton);  // closes the dialog
    }));
    EXPECT_TRUE(drove);
    EXPECT_EQ(window->info_line()->text().toStdString(), core::CALENDAR_SAVED);
    const auto stored = core::entity_network_store()._load_custom_calendar();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->description, "Two colour seasons of 30 days.");
    EXPECT_EQ(stored->generated_code, CODE);
    EXPECT_EQ(stored->label_extract_regex, "\\(([^)]+)\\)");
    EXPECT_FALSE(stored->use_llm_extract);
}

// The picker offers "Custom calendar" while the stored code is not blank;
// closing the dialog without saving changes nothing.
TEST_F(CalendarDialogFixture, SavingEmptyCodeTakesTheCalendarOutOfThePicker) {
    auto offered = [] {
        for (const auto& choice : core::spacing_choices(core::entity_network_store()))
            if (std::string_view(choice.label) == "Custom calendar") return true;
        return false;
    };
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar("colours", CODE, "", false));
    EXPECT_TRUE(offered());
    ui::EntityNetworkWindow* window = open_network_window();
    ASSERT_NE(window, nullptr);
    const QString info = window->info_line()->text();
    ASSERT_TRUE(define_calendar(*window, [&](CalendarDialog& d) {
        code_box(d)->setPlainText("something else");
        d.close();  // the window manager's close button
    }));
    EXPECT_EQ(core::entity_network_store()._load_custom_calendar()->generated_code, CODE);
    EXPECT_EQ(window->info_line()->text(), info);

    ASSERT_TRUE(define_calendar(*window, [&](CalendarDialog& d) {
        code_box(d)->setPlainText("  \n");
        QTest::mouseClick(button(d, "Save calendar"), Qt::LeftButton);
    }));
    EXPECT_EQ(core::entity_network_store()._load_custom_calendar()->generated_code, "");
    EXPECT_FALSE(offered());
}

// The dialog belongs to the network window that opened it: a dialog of that
// window (kept above it by the window system; on X11 only a dialog names its
// owner), modal over it and above the other windows, so that a click on the
// main window cannot bury it.
TEST_F(CalendarDialogFixture, TheDialogBelongsToTheNetworkWindow) {
    ui::EntityNetworkWindow* window = open_network_window();
    ASSERT_NE(window, nullptr);
    bool drove = false;
    ASSERT_TRUE(define_calendar(*window, [&](CalendarDialog& d) {
        drove = true;
        EXPECT_EQ(d.parentWidget(), window);
        EXPECT_EQ(d.windowType(), Qt::Dialog);
        ASSERT_NE(d.windowHandle(), nullptr);
        EXPECT_EQ(d.windowHandle()->transientParent(), window->windowHandle());
        EXPECT_EQ(d.windowModality(), Qt::WindowModal);
        EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(QApplication::activeModalWidget(), &d);
        d.close();
    }));
    EXPECT_TRUE(drove);
}

TEST_F(CalendarDialogFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar(
        "Seven colour months of 48 days: Orange, Violet, Indigo, Teal, Amber, Rose, Jade.", CODE,
        "\\(([^)]+)\\)", false));
    ui::EntityNetworkWindow* window = open_network_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(define_calendar(*window, [&](CalendarDialog& d) {
        EXPECT_TRUE(wait_for([&] { return d.fade_opacity() >= 1.0; }));
        ui_test::expect_buttons_reachable(d);
        const QRect screen = d.screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(d.frameGeometry())) << "the dialog is not whole on the screen";
        ui_test::save_screenshot(d, "calendar_dialog.png");
        d.close();
    }));
}

}  // namespace
