#pragma once

// The worker window's own pieces, shared by its files and used nowhere else:
// code point positions, the makers of its headings, buttons and choosers, and
// the marks over the prompt. The window is built and saved in
// ui_worker_config.cpp; its source list and the prompt's marks are in
// ui_worker_sources.cpp, Auto-Improve, spell check and the test run in
// ui_worker_test_run.cpp, the fan-out panel in ui_worker_fan_out.cpp.

#include "core/worker/worker_sources.h"
#include "ui/kit/buttons.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTextEdit>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace ui::worker_config {

inline std::string str(const QString& text) {
    return text.toStdString();
}

// Code point positions of the core against the UTF-16 positions of Qt's text:
// the same except past characters outside the Basic Multilingual Plane.
class CodePointIndex {
  public:
    explicit CodePointIndex(const QString& text) {
        size_t cp = 0;
        for (int i = 0; i < text.size(); ++i, ++cp) {
            if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                astral_cp.push_back(cp);
                astral_u16.push_back(i);
                ++i;
            }
        }
    }
    int to_utf16(size_t cp) const {
        const auto before = std::lower_bound(astral_cp.begin(), astral_cp.end(), cp) - astral_cp.begin();
        return static_cast<int>(cp + before);
    }
    size_t to_cp(int u16) const {
        const auto before = std::lower_bound(astral_u16.begin(), astral_u16.end(), u16) - astral_u16.begin();
        return static_cast<size_t>(u16) - before;
    }

  private:
    std::vector<size_t> astral_cp;
    std::vector<int> astral_u16;
};

// A pane's heading: bold Arial in its colour.
LabelLook pane_heading(const QString& colour = QString::fromLatin1(colours::PLAIN_TEXT), int size = 12);
// Fills a chooser with items; a current value that the items lack is still shown.
void fill_choices(QComboBox* combo, const std::vector<std::string>& items, const std::string& current);
// A mark over a stretch of code points; its cursor moves with the text.
QTextEdit::ExtraSelection text_mark(QTextDocument* document, const CodePointIndex& index,
                                    const core::TextRange& range, const QTextCharFormat& format);

}  // namespace ui::worker_config
