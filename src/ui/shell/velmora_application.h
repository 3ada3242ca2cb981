#pragma once

#include <QApplication>

#include <functional>
#include <string>

class QEvent;
class QObject;

namespace ui {

// The program's QApplication: an exception that escapes an event handler (button,
// menu command, timer, deferred call) is printed with the receiver and the event
// and the event loop goes on; it never unwinds through Qt.
class VelmoraApplication : public QApplication {
  public:
    VelmoraApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// The guard of notify: runs deliver and returns its result; on an exception
// prints describe_event_error and returns false (the event counts as unhandled).
bool deliver_guarded(QObject* receiver, QEvent* event, const std::function<bool()>& deliver);

// "[UI Error] Unhandled error in event handler: {what} (receiver: {class}
// "{objectName}", event: {type})".
std::string describe_event_error(QObject* receiver, QEvent* event, const std::string& what);

}  // namespace ui
