#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <string>

namespace ui_test {

// The temporary root of this test program; the default data folder is
// test_root()/"default_data", so the icon is looked up in test_root().
const std::filesystem::path& test_root();
// A new empty folder under test_root().
std::filesystem::path fresh_dir(const std::string& name);

// Runs the event loop until pred holds; false when it never did (the limit is
// generous and no test depends on timing).
template <class Pred>
bool wait_for(Pred pred) {
    return QTest::qWaitFor(pred, 10000);
}

// Saves a picture of the window, once its painting has settled, as
// screenshots/{name} in the build folder; false when it cannot be written.
inline bool save_screenshot(QWidget& window, const char* name) {
    QDir build(QCoreApplication::applicationDirPath());
    build.cdUp();
    build.mkpath("screenshots");
    QTest::qWait(150);
    return window.grab().toImage().save(build.filePath(QStringLiteral("screenshots/") + QLatin1String(name)));
}

}  // namespace ui_test
