/*
 * Words the question asked before unsaved text is thrown away, and decides which cabinet entries
 * may be opened for editing. The wording is layered: unsaved_question wraps unsaved_message, which
 * extends unsaved_documents. The entry tests work on facts read from the content alone and keep no
 * state.
 */
#include "core/writer/live_writer.h"

#include "core/cabinet/cabinet_model.h"
#include "core/writer/writer_export.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/text.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace core::writer {

std::string unsaved_documents(const std::vector<std::string>& keys) {
    if (keys.size() == 1) return "'" + keys.front() + "' has unsaved changes.";
    // Each key brings its own leading line break, so the last line needs no trimming.
    std::string list;
    for (const std::string& key : keys) list += "\n\u2022 " + key;
    return "These documents have unsaved changes:" + list;
}

std::string unsaved_message(const std::vector<std::string>& keys) {
    // Must branch on the same count as unsaved_documents: a single sentence continues after a
    // space, a list needs a blank line.
    return unsaved_documents(keys) + (keys.size() == 1 ? " " : "\n\n") + "Discard them?";
}

OptOutQuestion unsaved_question(const std::vector<std::string>& keys) {
    return unsaved_changes_question(LIVE_WRITER_TITLE, unsaved_message(keys));
}

bool refused_as_pdf(const std::string& content) {
    if (content.empty()) return false;
    const EntryFacts facts = entry_facts(content);
    // Narrower than picker_eligible, which drops a PDF source of whatever type.
    return facts.meta.type == "Structured Doc" && facts.source_is_pdf;
}

bool picker_eligible(const std::string& content) {
    const EntryFacts facts = entry_facts(content);
    if (facts.empty || facts.folder || facts.source_is_pdf) return false;
    return facts.live_writer || facts.meta.has_structure;
}

std::vector<std::string> picker_keys(const orvex::FileCabinet& cabinet) {
    std::vector<std::string> keys;
    for (const auto& [key, content] : cabinet.snapshot())
        if (picker_eligible(content)) keys.push_back(key);
    // Sorted by bytes, so "Zeta" comes before "alpha".
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string opening_body(const std::string& content) {
    return writer_body_from_content(content);
}

}  // namespace core::writer
