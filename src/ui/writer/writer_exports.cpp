// The Live Writer's edit history window and its two exports.
#include "ui/writer/writer_exports.h"

#include "core/settings/config.h"
#include "core/writer/write_back.h"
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

constexpr const char* EXPORT_HISTORY_TITLE = "Export history";
constexpr const char* EXPORT_COPY_TITLE = "Export copy";

// The save dialog of both exports; a name without an extension gets the
// export's own one.
std::optional<std::string> choose_export_path(QWidget* parent, const std::string& title,
                                              const std::string& proposed) {
    const bool copy = title == EXPORT_COPY_TITLE;
    QString path =
        QFileDialog::getSaveFileName(parent, qs(title), qs(proposed),
                                     copy ? QStringLiteral("Text files (*.txt);;All files (*.*)")
                                          : QStringLiteral("JSON files (*.json);;All files (*.*)"));
    if (path.isEmpty()) return std::nullopt;
    if (QFileInfo(path).suffix().isEmpty()) path += copy ? QStringLiteral(".txt") : QStringLiteral(".json");
    return path.toStdString();
}

}  // namespace

WriterExports::WriterExports(WriterEditor& editor, const core::writer::WriterRecordBook& records,
                             const std::string& key, const std::string& opened_body, WriterPartHooks hooks,
                             QObject* parent)
    : QObject(parent),
      editor(editor),
      records(records),
      key(key),
      opened_body(opened_body),
      hooks(std::move(hooks)) {}

WriterExports::~WriterExports() = default;

WriterDiffWindow* WriterExports::show_edit_history() {
    auto* window = new WriterDiffWindow(hooks.owner, opened_body, editor.text());
    hooks.dialog_opened(window);
    window->_animate_in();
    return window;
}

std::optional<std::string> WriterExports::export_path(const std::string& title,
                                                      const std::string& name) const {
    const std::string proposed = (std::filesystem::path(config::DATA_DIR()) / name).string();
    return ask_path ? ask_path(title, proposed) : choose_export_path(hooks.owner, title, proposed);
}

void WriterExports::export_history() {
    const auto path = export_path(EXPORT_HISTORY_TITLE, core::writer::history_export_name(key));
    if (!path) return;
    hooks.set_status(core::writer::write_history_export(*path, key, records.records()));
}

void WriterExports::export_copy() {
    // The body as it is when the user clicked, whatever is typed while the dialog
    // is open, with every character the user left as the document holds it.
    const std::string body = core::writer::text_to_write(opened_body, editor.text());
    const auto path = export_path(EXPORT_COPY_TITLE, core::writer::export_copy_name(key));
    if (!path) return;
    hooks.set_status(core::writer::write_export_copy(*path, body));
}

}  // namespace ui
