/*
 * Keeps text from being read as markup, through an application-wide event filter for labels and
 * helpers that escape or wrap single strings.
 */
#include "ui/kit/plain_text.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>

namespace ui {
namespace {

class PlainLabels final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish)
            if (auto* label = qobject_cast<QLabel*>(watched); label && label->textFormat() == Qt::AutoText)
                label->setTextFormat(Qt::PlainText);
        // Never consumes the event, so the label still gets its own polish.
        return false;
    }
};

}  // namespace

QLabel* plain_text(QLabel* label) {
    if (label) label->setTextFormat(Qt::PlainText);
    return label;
}

QString escaped(const QString& text) {
    return text.toHtmlEscaped();
}

QString escaped(const std::string& text) {
    return escaped(QString::fromStdString(text));
}

QString plain_tooltip(const QString& text) {
    // Wrapped empty text would no longer be empty and would bring up a blank tooltip.
    if (text.isEmpty()) return text;
    return QStringLiteral("<p style=\"white-space:pre\">") + escaped(text) + QStringLiteral("</p>");
}

void keep_labels_plain() {
    static QPointer<QObject> filter;
    // The application owns the filter; the pointer turns null with it, so a later application gets
    // a new one.
    if (filter || !qApp) return;
    filter = new PlainLabels(qApp);
    qApp->installEventFilter(filter);
}

}  // namespace ui
