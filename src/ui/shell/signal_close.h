#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace ui {

// SIGTERM and SIGINT close the window `target` points to (the first-run
// wizard, then the main window) as its close button does, so the main window
// asks its one question and the program ends in order. Without a window, or
// once it has closed, they end the event loop. Until the returned object is
// destroyed; the signals then have their default action again. One at a time;
// window thread.
std::unique_ptr<QObject> close_on_signals(const QPointer<QWidget>& target);

}  // namespace ui
