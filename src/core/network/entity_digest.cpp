/*
 * Writes the entity graph as plain text for a language model, and wraps that text as a File
 * Cabinet entry that can be recognised later. _build_llm_digest_text makes the text, digest_entry
 * wraps it, and is_digest_entry tests for the same shape before a save replaces an entry. The last
 * two depend on the shared head and tail constants and on DIGEST_HEADING opening the digest, so a
 * change to the format affects both sides.
 */
#include "core/network/entity_digest.h"

#include "core/network/network_session.h"
#include "support/text.h"

namespace core {

namespace entities = orvex::entities;

namespace {

// Returns a reference into the node, which must outlive its use.
const std::string& name_of(const entities::EntityNodeRecord& node) {
    return node.id.empty() ? node.label : node.id;
}

constexpr std::string_view ENTRY_HEAD = "<SourceDoc name='";
constexpr std::string_view ENTRY_TAIL = "\n</SourceDoc>";

}  // namespace

std::string _build_llm_digest_text(const std::vector<entities::EntityNodeRecord>& nodes,
                                   const std::vector<entities::EntityEdgeRecord>& edges) {
    if (nodes.empty()) return {};
    std::vector<std::string> lines{DIGEST_HEADING, "", "## Entities"};
    for (const auto& node : nodes) lines.push_back("- " + name_of(node) + " (" + node.type + ")");
    lines.push_back("");
    lines.push_back("## Relationships (co-occurrence)");
    // Edges print their stored endpoints as they are, without name_of, and a missing weight is
    // written as 0.
    for (const auto& edge : edges)
        lines.push_back("- " + edge.source + " -- " + edge.target +
                        " (weight: " + std::to_string(edge.weight.value_or(0)) + ")");
    lines.push_back("");
    lines.push_back("## Sample mentions");
    for (const auto& node : nodes) {
        // A node with five mentions gives DIGEST_MENTIONS lines, the first two; a node with none
        // gives no line.
        for (size_t i = 0; i < node.mentions.size() && i < DIGEST_MENTIONS; ++i)
            lines.push_back("- " + name_of(node) + ": \"" + shown_mention(node.mentions[i]) + "\"");
    }
    return support::text::join(lines, "\n");
}

std::string digest_entry(std::string_view name, std::string_view digest) {
    std::string out(ENTRY_HEAD);
    // Without this, an apostrophe in the name would end the quoted attribute early, and
    // is_digest_entry would reject the entry because it allows no apostrophe there.
    out += support::text::replace_all(name, "'", "&#39;");
    out += "'>\n";
    out += digest;
    out += ENTRY_TAIL;
    return out;
}

bool is_digest_entry(std::string_view content) {
    if (!content.starts_with(ENTRY_HEAD) || !content.ends_with(ENTRY_TAIL)) return false;
    // The first "'>\n" is taken as the end of the head, so the same characters inside the digest
    // do no harm.
    const size_t head_end = content.find("'>\n");
    if (head_end == std::string_view::npos) return false;
    const std::string_view name = content.substr(ENTRY_HEAD.size(), head_end - ENTRY_HEAD.size());
    if (name.find('\'') != std::string_view::npos || name.find('\n') != std::string_view::npos) return false;
    // The 3 skips "'>\n". The heading must fill the first line after it, so a SourceDoc with other
    // content is not taken for a digest.
    return content.substr(head_end + 3).starts_with(std::string(DIGEST_HEADING) + "\n");
}

std::string replace_entry_question(std::string_view name) {
    return "The File Cabinet already holds an entry named \"" + std::string(name) +
           "\" that is not an entity digest. Replace it?";
}

std::string digest_saved_info(std::string_view name) {
    return "Saved as \"" + std::string(name) + "\" in File Cabinet.";
}

std::string clipboard_failed_info(std::string_view error) {
    return "Could not access clipboard (" + std::string(error) +
           "). Try again or copy from the digest window.";
}

}  // namespace core
