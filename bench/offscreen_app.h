#pragma once

// The one application object of a window benchmark, on the offscreen platform.
#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The steps of a manual-time benchmark: each timed on its own, the worst one
// and the goal given with the results.
class StepTimes {
  public:
    StepTimes(benchmark::State& state, double goal_ms) : state_(state), goal_ms_(goal_ms) {}

    template <class Step>
    void time(Step&& step) {
        QElapsedTimer timer;
        timer.start();
        step();
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        worst_ms_ = std::max(worst_ms_, ms);
        state_.SetIterationTime(ms / 1000.0);
    }

    void report() {
        state_.counters["worst_ms"] = worst_ms_;
        state_.counters["goal_ms"] = goal_ms_;
    }

  private:
    benchmark::State& state_;
    double goal_ms_;
    double worst_ms_ = 0;
};

}  // namespace bench
