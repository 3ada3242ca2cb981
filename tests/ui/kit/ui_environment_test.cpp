// The one QApplication of ui_tests, made once for the whole program by a global
// GoogleTest environment (widgets need it; QtTest's own runner is not used).
// It also points the default data folder at a fresh temporary folder before
// anything asks for it, and removes that folder at the end.
#include "ui/ui_test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

fs::path make_root() {
    std::random_device rd;
    fs::path root =
        fs::temp_directory_path() / ("velmora_ui_test_" + std::to_string(rd()) + std::to_string(rd()));
    setenv("VELMORA_DATA_DIR", (root / "default_data").string().c_str(), 1);
    return root;
}
const fs::path TEST_ROOT = make_root();

class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // ctest sets it; a direct run of the binary needs no display either.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The offscreen screen is 800x600 unless told otherwise; the main
        // window fits itself to the screen, so the tests get a common desktop.
        if (std::strcmp(std::getenv("QT_QPA_PLATFORM"), "offscreen") == 0) {
            fs::create_directories(TEST_ROOT);
            const fs::path config = TEST_ROOT / "offscreen_screens.json";
            std::ofstream(config)
                << R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,)"
                   R"( "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
            setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
        }
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app;
        app = nullptr;
        std::error_code ec;
        fs::remove_all(TEST_ROOT, ec);
    }

  private:
    QApplication* app = nullptr;
};
[[maybe_unused]] auto* const QT_ENV = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

namespace ui_test {

const fs::path& test_root() {
    return TEST_ROOT;
}

fs::path fresh_dir(const std::string& name) {
    static int counter = 0;
    fs::path dir = TEST_ROOT / (name + std::to_string(counter++));
    fs::create_directories(dir);
    return dir;
}

}  // namespace ui_test
