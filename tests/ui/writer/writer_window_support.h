#pragma once

// Reaching the Live Writer as the user does, shared by the writer's window tests.

#include "ui/cabinet/file_cabinet_window.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"

#include <QPushButton>
#include <QTest>

#include <string>

namespace ui_test {

// The writer window open for the key, or null.
inline ui::LiveWriterWindow* open_writer_of(const ui::DrevantApp& app, const std::string& key) {
    for (const auto& [k, w] : app._live_writer_windows)
        if (k == key && w) return w.data();
    return nullptr;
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
