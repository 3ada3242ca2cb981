/*
 * Puts a try/catch around Qt's event delivery, so that a handler's exception ends as one log line
 * and a false result. notify wraps the base-class call in a lambda for deliver_guarded, which
 * builds the message through describe_event_error only after something was caught. Null receivers
 * and events are reported as "none".
 */
#include "ui/shell/velmora_application.h"

#include "support/log.h"

#include <QEvent>
#include <QMetaEnum>
#include <QObject>

#include <exception>

namespace ui {

VelmoraApplication::VelmoraApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VelmoraApplication::notify(QObject* receiver, QEvent* event) {
    return deliver_guarded(receiver, event, [&] { return QApplication::notify(receiver, event); });
}

bool deliver_guarded(QObject* receiver, QEvent* event, const std::function<bool()>& deliver) {
    try {
        return deliver();
    } catch (const std::exception& e) {
        support::log_line(describe_event_error(receiver, event, e.what()));
    } catch (...) {
        support::log_line(describe_event_error(receiver, event, "unknown exception"));
    }
    return false;
}

std::string describe_event_error(QObject* receiver, QEvent* event, const std::string& what) {
    std::string receiver_text = "none";
    if (receiver) {
        receiver_text = receiver->metaObject()->className();
        if (!receiver->objectName().isEmpty())
            receiver_text += " \"" + receiver->objectName().toStdString() + "\"";
    }
    std::string event_text = "none";
    if (event) {
        const int type = static_cast<int>(event->type());
        const char* key = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
        // valueToKey gives null for a type outside the enum, such as a custom event registered as
        // 1005, which is then shown as "1005".
        event_text = key ? key : std::to_string(type);
    }
    return "[UI Error] Unhandled error in event handler: " + what + " (receiver: " + receiver_text +
           ", event: " + event_text + ")";
}

}  // namespace ui
