#pragma once

// The one application object of a window benchmark, on the offscreen platform.
#include <QApplication>

#include <cstdlib>

namespace bench {

inline QApplication& offscreen_app() {
    static int argc = 1;
    static char name[] = "velmora_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: widgets must not outlive Qt's own statics at exit.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

}  // namespace bench
