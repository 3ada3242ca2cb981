#pragma once

#include <QObject>

#include <functional>
#include <string>

class QWidget;

namespace core {
class AppCore;
}

namespace ui {

class WriterEditor;
class WriterStructureMode;

// "⚙️ Overwrite (backup)" of the Live Writer: the document's text as the
// user left it (text_to_write of the editor's text over the body as opened)
// written over the entry's linked source after a backup
// (core/writer/write_back.h), then the entry read back from the file and
// shown anew. The first overwrite in a window asks once, naming the file.
// Window thread only.
class WriterWriteBack : public QObject {
  public:
    // `source_content` and `opened_body`: the entry and its body as opened,
    // kept by the window and replaced here when the entry is read back.
    // `owner`: the window, over which the question is asked.
    WriterWriteBack(WriterEditor& editor, WriterStructureMode& structure, core::AppCore& core,
                    const std::string& key, std::string& source_content, std::string& opened_body,
                    QWidget* owner, std::function<void(const std::string&)> set_status, QObject* parent);
    ~WriterWriteBack() override;

    void overwrite_with_backup();
    // The entry and its body as last read: as opened, or as read back after an overwrite.
    const std::string& source() const { return source_content; }
    const std::string& body() const { return opened_body; }

  private:
    WriterEditor& editor;
    WriterStructureMode& structure;
    core::AppCore& core;
    const std::string& key;
    std::string& source_content;
    std::string& opened_body;
    QWidget* owner;
    std::function<void(const std::string&)> set_status;
    bool overwrite_confirmed = false;  // the question is asked once per window
};

}  // namespace ui
