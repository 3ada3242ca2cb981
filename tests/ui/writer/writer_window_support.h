#pragma once

// Reaching the Live Writer as the user does, shared by the writer's window tests.

#include "ui/cabinet/file_cabinet_window.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/writer_branch_runs.h"
#include "ui/writer/writer_write_back.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

namespace ui_test {

// The writer window open for the key, or null.
inline ui::LiveWriterWindow* open_writer_of(const ui::DrevantApp& app, const std::string& key) {
    return app._live_writer_windows.find(key);
}

// Opens the key's writer as the main window does (kept open: the one open
// already) and waits until it shows.
inline ui::LiveWriterWindow& open_writer(ui::DrevantApp& app, const std::string& key) {
    app.open_live_writer(key);
    ui::LiveWriterWindow* window = open_writer_of(app, key);
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(wait_for([&] { return window->isVisible(); }));
    return *window;
}

// One of the writer's parts (each a child of the window). By its C++ type:
// most parts declare no meta-object of their own for findChild to tell apart.
template <class Part>
Part& writer_part(const ui::LiveWriterWindow& w) {
    Part* found = nullptr;
    for (QObject* child : w.children())
        if (auto* part = dynamic_cast<Part*>(child)) found = part;
    EXPECT_NE(found, nullptr);
    return *found;
}

// The writer's own button with this label (none of its dialogs'), or null.
inline QPushButton* writer_button(const ui::LiveWriterWindow& w, const QString& label) {
    return ui::find_button(w, label, true);
}
// The toolbar's wrap button, whatever it says now.
inline QPushButton* wrap_button(const ui::LiveWriterWindow& w) {
    return w.findChild<QPushButton*>(QStringLiteral("wrap_button"));
}
// One of the writer's pane slots: "left_slot", "right_slot" or "bottom_slot".
inline QWidget* writer_slot(const ui::LiveWriterWindow& w, const char* name) {
    return w.findChild<QWidget*>(QString::fromLatin1(name));
}
// Picks the entry of the writer's context menu that says `text`; false when
// there is none or it is disabled.
inline bool pick_menu_entry(ui::LiveWriterWindow& w, const QString& text) {
    std::unique_ptr<QMenu> menu(w.build_context_menu());
    for (QAction* action : menu->actions())
        if (action->text() == text && action->isEnabled()) {
            action->trigger();
            return true;
        }
    return false;
}

// Clicks "✏️ Live" on the entry's card in the File Cabinet window; the writer
// it opened, or null.
inline ui::LiveWriterWindow* open_writer_from_card(ui::DrevantApp& app, const std::string& key) {
    ui::FileCabinetWindow& cabinet_window = *app.cabinet_window;
    QWidget* card = nullptr;
    EXPECT_TRUE(wait_for([&] { return (card = cabinet_window.card_list()->show_card(key)) != nullptr; }));
    if (!card) return nullptr;
    QPushButton* button = nullptr;
    for (auto* b : card->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("\u270F\uFE0F Live")) button = b;
    EXPECT_TRUE(button && button->isEnabled());
    if (!button || !button->isEnabled()) return nullptr;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return open_writer_of(app, key) != nullptr; }));
    return open_writer_of(app, key);
}

}  // namespace ui_test
