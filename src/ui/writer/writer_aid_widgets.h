#pragma once

#include "core/writer/structure_map.h"
#include "ui/kit/orvex_window.h"

#include <QFrame>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

// The outline pane of structure mode: "Document Structure", the legend of the
// six level names, and a scrolling list of the title and headings; a click
// on a line hands its node's place in the list to `focus`.
class StructureOutlinePane : public QFrame {
    Q_OBJECT

  public:
    StructureOutlinePane(QWidget* parent, const std::vector<core::writer::OutlineLine>& lines,
                         std::function<void(size_t node)> focus);
    // The list's lines, in order.
    const std::vector<QLabel*>& line_labels() const { return labels; }

  private:
    std::vector<QLabel*> labels;
};

// The find bar below the status line: "Find:", an entry 200 wide, "Find Next",
// "Find Prev", "Close" and a grey status label. Return in the entry finds the
// next; Ctrl+V in the entry or the bar inserts the clipboard's text once.
class WriterFindBar : public QFrame {
    Q_OBJECT

  public:
    WriterFindBar(QWidget* parent, std::function<void()> next, std::function<void()> prev,
                  std::function<void()> close);
    QLineEdit* entry() const { return search; }
    QLabel* status() const { return status_label; }
    // `_on_find_paste`: the clipboard's text at the entry's cursor.
    void paste();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QLineEdit* search = nullptr;
    QLabel* status_label = nullptr;
};

// "Select network": one button per network label and "Cancel"; a press of a
// label closes the window and hands over its place.
class NetworkPicker : public OrvexWindow {
    Q_OBJECT

  public:
    NetworkPicker(QWidget* parent, const std::vector<std::string>& labels,
                  std::function<void(size_t)> chosen);
    QPushButton* find_button(const QString& label) const;
};

}  // namespace ui
