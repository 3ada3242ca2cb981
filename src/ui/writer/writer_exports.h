#pragma once

#include "ui/writer/writer_part_hooks.h"

#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace core::writer {
class WriterRecordBook;
}

namespace ui {

class WriterDiffWindow;
class WriterEditor;

// What the Live Writer writes out and shows of its history: "📜 Edit
// history" (the text as opened against the text now), "📤 Export history…"
// (the record lists to a file the user picks) and "💾 Export copy…" (the
// body to a text file the user picks, the data folder proposed);
// core/writer/writer_export.h.
class WriterExports : public QObject {
  public:
    // `opened_body`: the body as opened, kept by the window.
    WriterExports(WriterEditor& editor, const core::writer::WriterRecordBook& records, const std::string& key,
                  const std::string& opened_body, WriterPartHooks hooks, QObject* parent);
    ~WriterExports() override;

    // The save dialog of both exports, (title, proposed path) to the path
    // chosen, none when cancelled; read at each use, empty: the toolkit's dialog.
    using AskPath = std::function<std::optional<std::string>(const std::string&, const std::string&)>;
    AskPath ask_path;

    WriterDiffWindow* show_edit_history();
    void export_history();
    void export_copy();

  private:
    // The save dialog (ask_path) over name in the data folder.
    std::optional<std::string> export_path(const std::string& title, const std::string& name) const;

    WriterEditor& editor;
    const core::writer::WriterRecordBook& records;
    const std::string& key;
    const std::string& opened_body;
    WriterPartHooks hooks;
};

}  // namespace ui
