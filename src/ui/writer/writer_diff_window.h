#pragma once

#include "ui/kit/orvex_window.h"

#include <string_view>

class QPlainTextEdit;

namespace ui {

// "Live Writer — Edit history (diff)": the text as opened against the text now,
// coloured by line; it does not follow later changes.
class WriterDiffWindow : public OrvexWindow {
    Q_OBJECT

  public:
    WriterDiffWindow(QWidget* owner, std::string_view original, std::string_view current_text);

    QPlainTextEdit* text_area() const { return area; }

  private:
    QPlainTextEdit* area = nullptr;
};

}  // namespace ui
