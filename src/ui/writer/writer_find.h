#pragma once

#include <QObject>

#include <functional>
#include <string>

class QVBoxLayout;
class QWidget;

namespace ui {

class WriterEditor;
class WriterFindBar;

// The Live Writer's find bar (Ctrl+F): at the end of the window's column, a
// case-folded search of the text forwards and backwards (core/writer/find_text.h)
// with the match tagged. Window thread only.
class WriterFind : public QObject {
  public:
    // `owner`: the window, whose Ctrl+F opens the bar; `column`: where the bar goes.
    WriterFind(WriterEditor& editor, QWidget* owner, QVBoxLayout* column,
               std::function<void(const std::string&)> set_status, QObject* parent);
    ~WriterFind() override;

    void show();
    void next();
    void prev();
    void close();
    // The bar's own status line, or the window's while the bar is closed.
    void set_status(const std::string& message);
    // Null while closed.
    WriterFindBar* bar() const { return _bar; }

  private:
    // Forwards the cursor ends behind the match with the view at its start;
    // backwards it ends at the match's start, so repeated presses walk back.
    void step(bool forward);

    WriterEditor& editor;
    QWidget* owner;
    QVBoxLayout* column;
    std::function<void(const std::string&)> window_status;
    WriterFindBar* _bar = nullptr;
};

}  // namespace ui
