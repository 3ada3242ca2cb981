/*
 * Turns one worker prompt into its final text by replacing its placeholder tags in three passes,
 * each working on the text the pass before it returned. The retrieval pass gathers the sources of
 * its tags, asks one joint query and puts the answer at the first tag; the file and node passes
 * then replace each tag where it stands. So a {{NODE:7}} inside an inserted file is still
 * replaced, while a node's output goes in last and no later pass reads it. Node ids are compared
 * and printed as canonical decimal text and become numbers just for lookups. The engine keeps
 * references to the cabinet and the hub, which must outlive it.
 */
#include "orvex_engine/prompts/prompt_template_engine.h"

#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

namespace orvex {

namespace {

// The whole text has to be used up and the value has to fit, so an id beyond the range, such as
// 9223372036854775808, gives none instead of wrapping round to another node's id. A leading '+'
// would fail here; parse_node_id has removed it by then.
std::optional<NodeId> to_number(const std::string& canonical) {
    long long value = 0;
    auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    if (ec != std::errc() || end != canonical.data() + canonical.size()) return std::nullopt;
    return value;
}

}  // namespace

// A delegating constructor can initialise no member itself, so hub is set in the body, after the
// other constructor has run. The lambda and hub both refer to brain without owning it.
PromptTemplateEngine::PromptTemplateEngine(SwarmBrain& brain, NodeResultLookup runtime_results,
                                           ProgressCallback progress_callback,
                                           std::vector<std::string> exclude_files,
                                           std::set<NodeId> optional_inputs,
                                           std::map<std::string, std::string> inject_overrides)
    : PromptTemplateEngine(
          brain.file_cabinet,
          [&brain](const SourceList& sources, const std::string& query, int k,
                   const ProgressCallback& progress) {
              return brain.query_composite_data(sources, query, k, progress);
          },
          std::move(runtime_results), std::move(progress_callback), std::move(exclude_files),
          std::move(optional_inputs), std::move(inject_overrides)) {
    hub = &brain;
}

// hub stays null on this path, so resolve_retrieval collects the texts itself and hands them to
// query_composite_data. The callbacks may be empty: node_result and resolve_retrieval test them
// before the call.
PromptTemplateEngine::PromptTemplateEngine(
    const FileCabinet& file_cabinet, CompositeQuery query_composite_data, NodeResultLookup runtime_results,
    ProgressCallback progress_callback, std::vector<std::string> exclude_files,
    std::set<NodeId> optional_inputs, std::map<std::string, std::string> inject_overrides)
    : file_cabinet(file_cabinet),
      query_composite_data(std::move(query_composite_data)),
      runtime_results(std::move(runtime_results)),
      progress_callback(std::move(progress_callback)),
      exclude_files(std::move(exclude_files)),
      optional_inputs(std::move(optional_inputs)),
      inject_overrides(std::move(inject_overrides)) {}

// The map is searched at each call, so results added after the lookup was made are seen. Nothing
// here guards against a writer on another thread.
NodeResultLookup PromptTemplateEngine::lookup_in(const NodeResults& results) {
    return [&results](NodeId node_id) -> std::optional<std::string> {
        auto it = results.find(node_id);
        if (it == results.end()) return std::nullopt;
        return it->second;
    };
}

// The returned text is copied while the lock is held, so the caller can use it after another
// thread changes the map.
NodeResultLookup PromptTemplateEngine::lookup_in(const NodeResults& results, std::mutex& guard) {
    return [&results, &guard](NodeId node_id) -> std::optional<std::string> {
        std::lock_guard lock(guard);
        auto it = results.find(node_id);
        if (it == results.end()) return std::nullopt;
        return it->second;
    };
}

// Accepts what a whole-number conversion of user text accepts: surrounding
// white space, one sign, ASCII digits with single underscores between them.
std::optional<std::string> PromptTemplateEngine::parse_node_id(const std::string& id_text) {
    std::string text = support::text::strip(id_text);
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::string digits;
    // An underscore is accepted only right after a digit and must be followed by one: "1_000"
    // gives 1000, while "_1", "1__0" and "1_" are refused. Starting at false also refuses a lone
    // sign.
    bool last_was_digit = false;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c >= '0' && c <= '9') {
            digits += c;
            last_was_digit = true;
        } else if (c == '_' && last_was_digit) {
            last_was_digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty() || !last_was_digit) return std::nullopt;
    // Leading zeros go and zero loses its sign, so "007" and "+7" both become "7" and "-0" becomes
    // "0". Equal ids must have equal text, because exclusions are matched as strings. The length
    // is not limited here; to_number refuses what does not fit.
    size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    if (negative && digits != "0") digits.insert(digits.begin(), '-');
    return digits;
}

// None covers several cases alike: no lookup was given, the id is out of range, the node has no
// result, or the lookup threw.
std::optional<std::string> PromptTemplateEngine::node_result(const std::string& canonical_id) const {
    if (!runtime_results) return std::nullopt;
    auto number = to_number(canonical_id);
    if (!number) return std::nullopt;
    try {
        return runtime_results(*number);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string PromptTemplateEngine::resolve(const std::string& template_text) const {
    if (template_text.empty()) return {};
    std::string text = resolve_retrieval(template_text);
    text = resolve_files(text);
    return resolve_nodes(text);
}

std::string PromptTemplateEngine::resolve_retrieval(const std::string& text) const {
    auto tags = prompt_tags::rag_source().find_all(text);
    if (tags.empty()) return text;

    // Cabinet entries go to the hub by key, so that a query over sources it
    // has indexed already neither copies nor hashes their text.
    SourceRefs sources;
    // A source that is absent or empty, or whose node id is invalid, is left out without a
    // message; its tag still disappears from the text below.
    for (const auto& tag : tags) {
        const std::string kind = tag.group(1);
        const std::string name = tag.group(2);
        if (kind == "FILE") {
            auto size = file_cabinet.content_size(name);
            if (size && *size > 0) sources.push_back({name, std::nullopt});
        } else {
            auto id = parse_node_id(name);
            if (!id) continue;
            auto result = node_result(*id);
            if (result && !result->empty()) sources.push_back({"Node_" + *id, std::move(*result)});
        }
    }

    std::string block;
    if (sources.empty()) {
        // This marker goes in bare, while passages and the error texts below are wrapped in the
        // context markers.
        block = RAG_NO_SOURCES;
    } else {
        std::string passages;
        try {
            if (hub) {
                // The query is the whole prompt as it stands, tags included.
                passages = hub->query_sources(sources, text, PROMPT_RETRIEVAL_K, progress_callback);
            } else if (query_composite_data) {
                SourceList texts;
                for (SourceRef& source : sources) {
                    if (source.text) {
                        texts.emplace_back(std::move(source.key), std::move(*source.text));
                    } else if (auto content = file_cabinet.get(source.key); content && !content->empty()) {
                        texts.emplace_back(std::move(source.key),
                                           ContentAnalyzer::without_link_lines(*content));
                    }
                }
                passages = texts.empty()
                               ? std::string(RAG_NO_SOURCES)
                               : query_composite_data(texts, text, PROMPT_RETRIEVAL_K, progress_callback);
            } else {
                passages = "[RAG Error: retrieval is not available]";
            }
        } catch (const std::exception& e) {
            // A failed query must not lose the rest of the prompt, so its message takes the place
            // of the passages.
            passages = std::string("[RAG Error: ") + e.what() + "]";
        }
        block = "\n" + std::string(RAG_CONTEXT_OPEN) + "\n" + passages + "\n" + RAG_CONTEXT_CLOSE + "\n";
    }

    // Rebuilt from the spans already found, so the replacement sees exactly
    // the tags that gave the sources.
    std::string out;
    out.reserve(text.size() + block.size());
    size_t copied = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        out.append(text, copied, tags[i].start() - copied);
        // The first tag gives way to the block and the others to nothing: "A {{RAG:FILE:x}} B
        // {{RAG:NODE:3}} C" keeps "A ", " B " and " C", with the block after "A ".
        if (i == 0) out += block;
        copied = tags[i].end();
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string PromptTemplateEngine::resolve_files(const std::string& text) const {
    return prompt_tags::file().sub_fn(text, [this](const support::Regex::Match& match) -> std::string {
        const std::string name = match.group(1);
        // The order decides: an override wins even over a name listed as cached, and its text goes
        // in as given, without the link-line filter that cabinet text passes through.
        if (auto it = inject_overrides.find(name); it != inject_overrides.end()) return it->second;
        if (std::find(exclude_files.begin(), exclude_files.end(), name) != exclude_files.end()) {
            return "[REFERENCE: File '" + name + "' is provided via Context Cache]";
        }
        if (auto content = file_cabinet.get(name)) return ContentAnalyzer::without_link_lines(*content);
        return "[ERROR: File '" + name + "' not found]";
    });
}

std::string PromptTemplateEngine::resolve_nodes(const std::string& text) const {
    return prompt_tags::node().sub_fn(text, [this](const support::Regex::Match& match) -> std::string {
        auto id = parse_node_id(match.group(1));
        if (!id) return INVALID_NODE_ID;
        // exclude_files holds nodes too, as "Node:" and the canonical id, so {{NODE: +7 }} matches
        // the entry "Node:7".
        if (std::find(exclude_files.begin(), exclude_files.end(), "Node:" + *id) != exclude_files.end()) {
            return "[REFERENCE: Node " + *id + " is provided via Context Cache]";
        }
        auto result = node_result(*id);
        // An empty result counts as a result and is inserted as it is. Only a missing one gets the
        // waiting text, or nothing when the node is optional.
        if (!result) {
            auto number = to_number(*id);
            if (number && optional_inputs.count(*number)) return {};
            return "[WAITING: Node " + *id + " result]";
        }
        return std::move(*result);
    });
}

}  // namespace orvex
