#pragma once

// Outside text (cabinet keys, titles, file names, cell values, model replies,
// error texts, status lines) never reaches Qt's rich-text engine: a label in
// Qt's automatic text mode treats text that starts with a tag as HTML and
// would load an <img src=...> from the local disk on the window thread at
// every layout.

#include <QString>

#include <string>

class QLabel;

namespace ui {

// Shows the label's text as plain text, now and at every later setText.
QLabel* plain_text(QLabel* label);

// A piece of outside text escaped for a place that shows rich text.
QString escaped(const std::string& text);
QString escaped(const QString& text);

// A tooltip that shows the text as it is (Qt's tooltips guess rich text too).
QString plain_tooltip(const QString& text);

// Every label of the application that is left in the automatic text mode
// becomes plain text when it is first polished (before its first layout);
// labels that want rich text say so with setTextFormat(Qt::RichText).
// Installed once per application; the windows' base classes call it.
void keep_labels_plain();

}  // namespace ui
