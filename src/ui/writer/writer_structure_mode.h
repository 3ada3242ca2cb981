#pragma once

#include "core/writer/structure_map.h"
#include "core/writer/writer_records.h"
#include "orvex_engine/data/content_analyzer.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace core::writer {
class LiveWriterSettings;
}

namespace ui {

class StructureOutlinePane;
class WriterEditor;

// Structure mode of the Live Writer: an entry read from a word-processor
// document shows its paragraphs' levels as inline hints and an outline, a
// level can be assigned to the selection, and a span of the text is anchored
// to the paragraphs it touches. The body as opened and the current text are
// related by an OffsetMap (core/writer/structure_map.h), kept while the text
// stays the same. Window thread only.
class WriterStructureMode : public QObject {
  public:
    // `opened_body`: the entry's body as opened, kept by the window and read
    // at each use. `outline_slot`: where the outline goes (the Comments slot).
    WriterStructureMode(WriterEditor& editor, const std::string& opened_body,
                        core::writer::LiveWriterSettings& settings, std::function<QWidget*()> outline_slot,
                        std::function<void(const std::string&)> set_status, QObject* parent);
    ~WriterStructureMode() override;

    // Reads the paragraphs of an entry (none for other entries); the
    // structure setting follows the document, the stored value is not used.
    void read(const std::string& source_content);
    // The `structure_mode` setting, and whether structure mode is on (the
    // setting, and paragraphs to show).
    bool flag() const;
    bool on() const { return flag() && !nodes.empty(); }
    // The paragraphs of a word-processor entry as read, with offsets in the
    // opened body (empty for other entries); levels assigned in the window
    // change this list only.
    const std::vector<orvex::DocStructureNode>& structure() const { return nodes; }

    // The outline and, shortly after, the inline hints of an entry just opened.
    void start();
    // After the entry is read back: its structure's colours and outline shown
    // anew, mapped against the body just read (any map of the earlier body is dropped).
    void show_reread();
    // The inline hints drawn anew over the text as it is now (after the whole
    // text was replaced, as an undo does).
    void show_hints();
    // Assigns a level (0..5, or -1 for body text) to the paragraphs of the
    // selection, or of the cursor's line without one.
    void assign_level(int new_level);
    StructureOutlinePane* outline_pane() const { return _outline_pane; }

    // The structural anchors of a span of Qt positions (none outside structure mode).
    core::writer::StructuralAnchors anchors(int qt_start, int qt_end);
    // The same for a span of code-point offsets of the current text, mapped
    // through `map` (one taken with take_offset_map and kept in step with the
    // edits made since).
    core::writer::StructuralAnchors anchors(const core::writer::OffsetMap& map, long long start,
                                            long long end);
    // The map of the opened body against `current` (the text as it is), handed
    // over for a caller that edits the text to keep in step; none is held
    // until keep_offset_map gives it back with the text it now belongs to.
    core::writer::OffsetMap take_offset_map(const std::string& current);
    void keep_offset_map(core::writer::OffsetMap map, std::string current);

  private:
    // The map of the opened body against the current text (kept while the text is the same).
    const core::writer::OffsetMap& offset_map(const std::string& current);
    void build_outline_pane();
    void focus_node(size_t node);
    void apply_hints();
    void clear_hints();

    WriterEditor& editor;
    std::vector<orvex::DocStructureNode> nodes;
    const std::string& opened_body;
    core::writer::LiveWriterSettings& settings;
    std::function<QWidget*()> outline_slot;
    std::function<void(const std::string&)> set_status;
    StructureOutlinePane* _outline_pane = nullptr;
    std::unique_ptr<core::writer::OffsetMap> _offset_map;
    std::string _offset_map_text;
};

}  // namespace ui
