// The Live Writer's overwrite of the entry's source file.
#include "ui/writer/writer_write_back.h"

#include "core/app/app_core.h"
#include "core/writer/live_writer.h"
#include "core/writer/write_back.h"
#include "ui/kit/qt_prompter.h"
#include "ui/writer/writer_editor.h"
#include "ui/writer/writer_structure_mode.h"

#include <exception>

namespace ui {

namespace writer = core::writer;

WriterWriteBack::WriterWriteBack(WriterEditor& editor, WriterStructureMode& structure, core::AppCore& core,
                                 const std::string& key, std::string& source_content,
                                 std::string& opened_body, QWidget* owner,
                                 std::function<void(const std::string&)> set_status, QObject* parent)
    : QObject(parent),
      editor(editor),
      structure(structure),
      core(core),
      key(key),
      source_content(source_content),
      opened_body(opened_body),
      owner(owner),
      set_status(std::move(set_status)) {}

WriterWriteBack::~WriterWriteBack() = default;

void WriterWriteBack::overwrite_with_backup() {
    const writer::OverwriteTarget target = writer::overwrite_target(source_content, editor.modified());
    if (target.stop) {
        set_status(*target.stop);
        return;
    }
    // The path may come from a loaded project: the first overwrite names it.
    if (!overwrite_confirmed) {
        auto prompter = prompter_or_boxes(core.prompter(), owner);
        if (!prompter || !prompter->ask_yes_no_default_no(writer::OVERWRITE_QUESTION_TITLE,
                                                          writer::overwrite_question(target.path)))
            return;
        overwrite_confirmed = true;
    }
    const bool structured = structure.on();
    const writer::OverwriteResult result =
        writer::overwrite_with_backup(target, writer::text_to_write(opened_body, editor.text()),
                                      structured ? &structure.structure() : nullptr);
    set_status(result.status);
    if (result.failed) {
        // The status line alone is easily missed: the failure is said over the writer too.
        if (auto prompter = prompter_or_boxes(core.prompter(), owner))
            prompter->show_error(writer::OVERWRITE_FAILED_TITLE, result.status);
        return;
    }
    if (!result.saved) return;
    editor.set_modified(false);

    // The entry read back from the file; when that fails the editor keeps the text it saved.
    try {
        if (!core.execution().refresh(key)) return;
        const std::optional<std::string> content = core.cabinet().get(key);
        if (!content || content->empty()) return;
        source_content = *content;
        opened_body = writer::opening_body(source_content);
        editor.reload(opened_body);
        editor.set_modified(false);
        structure.read(source_content);
        editor.apply_markdown();
        structure.show_reread();
    } catch (const std::exception&) {
        editor.set_loading(false);
    }
}

}  // namespace ui
