// The Live Writer's edit history window and its two exports.
#include "ui/writer/writer_exports.h"

#include "core/settings/config.h"
#include "core/writer/writer_export.h"
#include "core/writer/writer_history.h"
#include "ui/kit/qt_text.h"
#include "ui/writer/writer_diff_window.h"
#include "ui/writer/writer_editor.h"

#include <QFileDialog>
#include <QFileInfo>

#include <filesystem>

namespace ui {

namespace {

std::optional<std::string> choose_export_path(QWidget* parent, const std::string& title,
                                              const std::string& proposed) {
    QString path = QFileDialog::getSaveFileName(parent, qs(title), qs(proposed),
                                                QStringLiteral("JSON files (*.json);;All files (*.*)"));
    if (path.isEmpty()) return std::nullopt;
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".json");
    return path.toStdString();
}

}  // namespace

WriterExports::WriterExports(WriterEditor& editor, const core::writer::WriterRecordBook& records,
                             const std::string& key, const std::string& opened_body, const AskPath& ask_path,
                             WriterPartHooks hooks, QObject* parent)
    : QObject(parent),
      editor(editor),
      records(records),
      key(key),
      opened_body(opened_body),
      ask_path(ask_path),
      hooks(std::move(hooks)) {}

WriterExports::~WriterExports() = default;

WriterDiffWindow* WriterExports::show_edit_history() {
    auto* window = new WriterDiffWindow(hooks.owner, opened_body, editor.text());
    hooks.dialog_opened(window);
    window->_animate_in();
    return window;
}

void WriterExports::export_history() {
    const std::string proposed =
        (std::filesystem::path(config::DATA_DIR()) / core::writer::history_export_name(key)).string();
    const auto path = ask_path ? ask_path("Export history", proposed)
                               : choose_export_path(hooks.owner, "Export history", proposed);
    if (!path) return;
    hooks.set_status(core::writer::write_history_export(*path, key, records.records()));
}

void WriterExports::export_copy() {
    hooks.set_status(core::writer::write_export_copy(config::DATA_DIR(), key, editor.body()));
}

}  // namespace ui
