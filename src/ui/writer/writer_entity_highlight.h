#pragma once

#include "support/json_io.h"

#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace ui {

class WriterEditor;

// "🔍 Highlight entities…" of the Live Writer: the entities of a saved entity
// network tagged in the text by their type (core/writer/entity_highlight.h),
// the network picked first when there are several. Window thread only.
class WriterEntityHighlight : public QObject {
  public:
    // `owner`: the window; the picker opens over its owner (the main window)
    // and is handed to `picker_opened`.
    WriterEntityHighlight(WriterEditor& editor, QWidget* owner,
                          std::function<void(const std::string&)> set_status,
                          std::function<void(QWidget*)> picker_opened, QObject* parent);
    ~WriterEntityHighlight() override;

    void highlight_entities();

  private:
    void pick_network(const std::vector<support::json>& networks);
    void highlight_network(const support::json& network);

    WriterEditor& editor;
    QWidget* owner;
    std::function<void(const std::string&)> set_status;
    std::function<void(QWidget*)> picker_opened;
};

}  // namespace ui
