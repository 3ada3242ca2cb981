#include "core/writer/live_writer.h"

#include "core/cabinet/cabinet_model.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/text.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace core::writer {

namespace {

// The inner text of the first element of this name: from the end of its
// opening tag to the last closing tag of that name. None when absent.
std::optional<std::string> inner_text(std::string_view content, std::string_view name) {
    const std::string open = "<" + std::string(name);
    size_t start = content.find(open);
    while (start != std::string_view::npos) {
        const char after = start + open.size() < content.size() ? content[start + open.size()] : '\0';
        if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/')
            break;
        start = content.find(open, start + 1);
    }
    if (start == std::string_view::npos) return std::nullopt;
    const size_t body = content.find('>', start);
    if (body == std::string_view::npos) return std::nullopt;
    const std::string close = "</" + std::string(name) + ">";
    const size_t end = content.rfind(close);
    if (end == std::string_view::npos || end < body + 1) return std::nullopt;
    return std::string(content.substr(body + 1, end - body - 1));
}

}  // namespace

std::string unsaved_message(const std::vector<std::string>& keys) {
    if (keys.size() == 1) return "'" + keys.front() + "' has unsaved changes. Discard them?";
    std::string list;
    for (const std::string& key : keys) list += "\n\u2022 " + key;
    return "These documents have unsaved changes:" + list + "\n\nDiscard them?";
}

OptOutQuestion unsaved_question(const std::vector<std::string>& keys) {
    OptOutQuestion question;
    question.title = LIVE_WRITER_TITLE;
    question.heading = UNSAVED_HEADING;
    question.message = unsaved_message(keys);
    question.confirm_label = DISCARD_LABEL;
    question.cancel_label = CANCEL_LABEL;
    return question;
}

bool refused_as_pdf(const std::string& content) {
    if (content.empty()) return false;
    const EntryFacts facts = entry_facts(content);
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
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string opening_body(const std::string& content) {
    if (content.empty()) return {};
    if (auto body = inner_text(content, "Body")) return support::text::strip(*body);
    const std::string unlinked = orvex::ContentAnalyzer::without_link_lines(content);
    if (auto file = inner_text(unlinked, "SourceFile")) return support::text::strip(*file);
    std::string untagged;
    untagged.reserve(unlinked.size());
    for (size_t at = 0; at < unlinked.size();) {
        const size_t close = unlinked[at] == '<' ? unlinked.find('>', at) : std::string::npos;
        if (close == std::string::npos) {
            untagged.push_back(unlinked[at++]);
            continue;
        }
        untagged.push_back(' ');
        at = close + 1;
    }
    return support::text::strip(untagged);
}

}  // namespace core::writer
