#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace ui {

// The program's texts are UTF-8 throughout; these hand them to Qt.
inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString qs(const char* text) {
    return QString::fromUtf8(text);
}

// A button's or check box's label shows every "&" of text: the toolkit takes a
// lone "&" as the mark of a keyboard shortcut, drops it and underlines the next
// letter. No label of the program has such a shortcut.
inline QString button_label(const QString& text) {
    QString label = text;
    return label.replace(QLatin1Char('&'), QLatin1String("&&"));
}
inline QString button_label(const std::string& text) {
    return button_label(qs(text));
}

// The text a button shows for its label: "&&" as "&", a lone "&" dropped.
inline QString shown_label(const QString& label) {
    QString shown;
    shown.reserve(label.size());
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == QLatin1Char('&') && i + 1 < label.size())
            ++i;
        else if (label[i] == QLatin1Char('&'))
            continue;
        shown += label[i];
    }
    return shown;
}

}  // namespace ui
