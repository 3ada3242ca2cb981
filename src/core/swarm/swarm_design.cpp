/*
 * Turns a use case and the cabinet's root entries into request texts, sends a conversation to a
 * model, and places the JSON it answers with on a graph as nodes and connections. A session grows
 * its talk through get_recommendation, or begin_refine and then finish_refine, and hands back a
 * DesignCall that call_design_model runs from its own copy. The cleaned reply comes back as text
 * for the box and joins the talk only when begin_refine is given that box's text. Applying starts
 * from the box text too, so what stands there counts, not the last reply.
 */
#include "core/swarm/swarm_design.h"

#include "core/settings/config.h"
#include "core/workspace/node_data.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/fs.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

namespace core {

namespace {

namespace text = support::text;
using support::json;

constexpr const char* FENCE = "```";
// These two cuts serve the labels of design_file_labels; the model is told the full key and info,
// since it has to repeat names exactly.
constexpr size_t FILE_LABEL_NAME_CHARS = 36;
constexpr size_t FILE_LABEL_INFO_CHARS = 50;

struct RootEntry {
    std::string key;
    std::string type;
    std::string info;
};

// Root entries in key order, with their type and info ("?" and "—" for an empty entry).
std::vector<RootEntry> root_entries(const orvex::FileCabinet& cabinet) {
    std::vector<RootEntry> out;
    for (auto& [key, content] : cabinet.snapshot()) {
        // Nested entries are skipped before their content is looked at, so they cost no analysis.
        if (orvex::key_has_levels(key)) continue;
        RootEntry entry{key, "?", "\u2014"};
        if (!content.empty()) {
            const orvex::ContentMeta meta = orvex::ContentAnalyzer::get_meta(content);
            entry.type = meta.type;
            entry.info = meta.info;
        }
        out.push_back(std::move(entry));
    }
    // Both readers of this list promise key order, so it must not depend on the order in which the
    // snapshot gives its entries.
    std::sort(out.begin(), out.end(), [](const RootEntry& a, const RootEntry& b) { return a.key < b.key; });
    return out;
}

// A value the design gives where a text belongs, placed as its text.
std::string as_text(const json& value) {
    // A string is taken without its JSON quotes, which a dump would add; other values become their
    // JSON text, so the number 3 reads as 3.
    if (value.is_string()) return value.get<std::string>();
    return support::dump_json(value);
}

bool in_list(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A model the catalogue does not know (a name the model made up) is not
// stored on a node: the worker takes the default model instead.
std::string worker_model(const json& worker) {
    // A missing, non-string, empty or unknown preference ends at the default model; none of them
    // stops the apply.
    auto it = worker.find("model_preference");
    if (it != worker.end() && it->is_string()) {
        const std::string name = it->get<std::string>();
        // The full list is asked as well as the visible one, so a model the user has hidden is
        // still accepted when the design names it.
        if (!name.empty() &&
            (in_list(config::ALL_MODEL_OPTIONS.get(), name) || in_list(config::MODEL_OPTIONS.get(), name)))
            return name;
    }
    return config::default_model();
}

// A connection end: a text names a data source of the design, a number a
// worker (1-based, a real cut to its whole part). None: it names nothing.
struct EndLookup {
    // Both members refer to the caller's containers, so a lookup must not outlive the apply_design
    // call that made it.
    const std::map<std::string, NodeId>& sources;
    const std::vector<NodeId>& workers;

    // There are three outcomes: an id; nothing with *error untouched, which makes the caller skip
    // the pair; nothing with *error set, which makes it stop. The error pointer is written
    // unchecked, so it must not be null.
    std::optional<NodeId> operator()(const json& end, std::string* error) const {
        // Text is looked up among the data sources alone: the string "2" means a source named 2,
        // while the number 2 means the second worker.
        if (end.is_string()) {
            auto it = sources.find(end.get<std::string>());
            if (it == sources.end()) return std::nullopt;
            return it->second;
        }
        if (end.is_number()) {
            double number = end.get<double>();
            if (!std::isfinite(number)) return std::nullopt;
            number = std::trunc(number);
            // The range is tested while the value is still a double, because converting one that
            // does not fit size_t is undefined. With three workers, 2.9 is cut to 2 and gives
            // workers[1]; 0.5 is cut to 0 and 4 is too large, so both name nothing.
            if (number < 1 || number > static_cast<double>(workers.size())) return std::nullopt;
            return workers[static_cast<size_t>(number) - 1];
        }
        *error =
            "A connection end must be a data source name or a worker number, not " + support::dump_json(end);
        return std::nullopt;
    }
};

}  // namespace

std::string design_doc_path() {
    // Built from the program's own folder, so the working directory it was started from makes no
    // difference.
    return support::executable_dir() + "/" + DESIGN_DOC_FOLDER + "/" + DESIGN_DOC_FILE;
}

std::string load_design_doc(const std::string& path) {
    if (auto content = support::read_file(path)) return std::move(*content);
    return BUILTIN_DESIGN_REFERENCE;
}

std::string build_datasource_context(const orvex::FileCabinet* cabinet) {
    // A null cabinet counts as an empty one. The word "empty" matters: recommendation_request
    // tells the model to suggest a placeholder filename in that case.
    if (!cabinet || cabinet->size() == 0) return "File Cabinet is empty. The user has no data sources yet.";
    std::vector<std::string> lines;
    // An entry "notes" without content becomes the line - "notes" (?): — after its indent.
    for (const RootEntry& entry : root_entries(*cabinet))
        lines.push_back("  - \"" + entry.key + "\" (" + entry.type + "): " + entry.info);
    // Reached when the cabinet has entries but each key has levels, so that the model gets a line
    // instead of a bare heading.
    if (lines.empty()) lines.push_back("  (No root-level files; user may have only sub-files.)");
    return "Available data sources (use these exact names in data_sources and {{FILE:name}}):\n" +
           text::join(lines, "\n");
}

std::vector<std::string> design_file_labels(const orvex::FileCabinet* cabinet) {
    if (!cabinet || cabinet->size() == 0) return {DESIGN_EMPTY_FILE_LIST};
    std::vector<std::string> labels;
    for (const RootEntry& entry : root_entries(*cabinet)) {
        // A key of exactly 36 is shown whole; one of 37 shows its first 36 and an ellipsis. The
        // info below is cut at 50 without a mark.
        std::string name = text::slice(entry.key, 0, FILE_LABEL_NAME_CHARS);
        if (text::length(entry.key) > FILE_LABEL_NAME_CHARS) name += "\u2026";
        labels.push_back("\U0001F4C4 " + name + "\n   " + entry.type + " \u00B7 " +
                         text::slice(entry.info, 0, FILE_LABEL_INFO_CHARS));
    }
    return labels;
}

std::string recommendation_request(const std::string& design_doc, const std::string& context,
                                   const std::string& use_case, bool local_model) {
    std::string reference = design_doc;
    if (local_model) {
        // Added to the local copy of the reference, so the note lands before the END REFERENCE
        // marker and the session's own text stays as it was. The note is a request to the model;
        // apply_design drops cached files for a local model whatever the reply says.
        reference +=
            "\n\nIMPORTANT for this user: They have selected a Local (Ollama) model. Do NOT recommend Deep "
            "Cache (it is disabled for local). Keep the workflow and prompts simpler; smaller local models "
            "may "
            "not follow very detailed instructions.";
    }
    return "You are helping design a Velmora workflow (learn-by-doing). Use the design reference below. "
           "Reply "
           "with ONLY a valid JSON object (no markdown fence).\n\n--- DESIGN REFERENCE ---\n" +
           reference + "\n--- END REFERENCE ---\n\n--- USER'S AVAILABLE DATA SOURCES ---\n" + context +
           "\n--- END DATA SOURCES ---\n\nOnly recommend data_sources that appear in the list above (exact "
           "names). If the cabinet is empty, suggest a workflow that uses a placeholder filename the user "
           "can "
           "add later.\n\nUSE CASE:\n" +
           use_case;
}

std::string refinement_request(const std::string& follow_up, const std::string& context, bool local_model) {
    // The design reference is not repeated, because the whole conversation is sent with each call
    // and a talk opened by get_recommendation carries it in its first turn. The data sources are
    // given again, as the caller sees them now.
    std::string turn = "Refinement: " + follow_up + "\n\nAvailable data sources (use exact names):\n" +
                       context + "\n\nReply with ONLY the updated JSON object.";
    if (local_model) turn += " Remember: no Deep Cache for local models; keep it simple.";
    return turn;
}

std::vector<orvex::genai::Content> design_contents(const DesignConversation& conversation) {
    std::vector<orvex::genai::Content> contents;
    for (const DesignTurn& turn : conversation) {
        orvex::genai::Content content;
        // The role is compared by its text, and whatever is not "user" goes out as "model".
        content.role = turn.role == DESIGN_ROLE_USER ? "user" : "model";
        content.parts.push_back(orvex::genai::Part::from_text(turn.content));
        contents.push_back(std::move(content));
    }
    return contents;
}

std::optional<std::string> clean_design_reply(const std::string& reply, std::string* error) {
    // Prose before a fence on the first line, and a closing fence on the last
    // line with whatever follows it there.
    static const support::Regex opening(R"(^[^\n]*?```(?:json)?\s*)");
    // Both patterns are built once, on the first call, and kept for later ones.
    static const support::Regex closing(R"(\s*```[^\n]*$)");
    std::string out = text::strip(reply);
    // The two substitutions handle a tagged fence whose prose stands on the same line: "Here:
    // ```json", a line with {"a":1} and a closing fence leave just {"a":1}.
    if (text::contains(out, "```json")) {
        out = opening.sub(out, "", 1);
        out = closing.sub(out, "", 1);
    }
    // A fence is still here when it had no json tag or when prose filled earlier lines, since the
    // opening pattern cannot cross a line break. The cut from the first "{" to the last "}" then
    // drops both. Without a "{" the text goes through as it is, and parse_design refuses it later.
    if (text::contains(out, FENCE)) {
        const size_t open = out.find('{');
        if (open != std::string::npos) {
            const size_t close = out.rfind('}');
            // The second test catches a "}" that stands only before the first "{"; without it the
            // length below would wrap round to a huge number.
            if (close == std::string::npos || close < open) {
                if (error) *error = "The reply has a \"{\" without a closing \"}\".";
                return std::nullopt;
            }
            out = out.substr(open, close - open + 1);
        }
    }
    // A reply without fences keeps the prose around its JSON; parse_design makes its own cut at
    // the outer braces.
    return out;
}

std::string design_model(const std::string& choice) {
    return choice.empty() ? config::default_model() : choice;
}

// Failures come back as a status text with ok false, standard exceptions included, so the caller
// needs no try block for them. ok is set only after the reply has been cleaned.
DesignReply call_design_model(const orvex::SwarmBrain& hub, const DesignCall& call) {
    DesignReply result;
    try {
        // A local model needs no cloud client, so being offline ends the call only for the others,
        // and before the router is asked.
        if (!hub.cloud_client() && !orvex::is_local_model(call.model)) {
            result.status = DESIGN_STATUS_OFFLINE;
            return result;
        }
        const orvex::ModelReply reply =
            hub.router.generate(call.model, design_contents(call.conversation), std::nullopt);
        // A local server's marker text comes as the reply and fills the box.
        if (!reply.text) {
            result.status = "LLM error: " +
                            (reply.error.empty() ? std::string("The model returned no text.") : reply.error);
            return result;
        }
        std::string error;
        auto cleaned = clean_design_reply(*reply.text, &error);
        if (!cleaned) {
            result.status = "LLM error: " + error;
            return result;
        }
        result.ok = true;
        result.text = std::move(*cleaned);
        result.status = DESIGN_STATUS_READY;
    } catch (const std::exception& e) {
        // The whole result is replaced, so nothing that was filled in before the exception remains
        // beside the error.
        result = {false, {}, std::string("LLM error: ") + e.what()};
    }
    return result;
}

// Returns either a design or a reason, never both. The cut at the outer braces lets a pasted text
// keep its fence or prose: Sure: {"workers":[]} ok is parsed as {"workers":[]}. Two objects in one
// text become a single span and fail as invalid JSON.
ParsedDesign parse_design(const std::string& box_text) {
    ParsedDesign parsed;
    const std::string trimmed = text::strip(box_text);
    if (trimmed.empty()) {
        parsed.reason = "No design in the box.";
        return parsed;
    }
    const size_t open = trimmed.find('{');
    const size_t close = trimmed.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        parsed.reason = "No JSON object found in the response.";
        return parsed;
    }
    std::string error;
    auto value = support::parse_json(std::string_view(trimmed).substr(open, close - open + 1), &error);
    if (!value || !value->is_object()) {
        // The parser's message is preferred; the fixed words stand in when it left none.
        parsed.reason = "Invalid JSON: " + (error.empty() ? std::string("not an object") : error);
        return parsed;
    }
    parsed.design = std::move(*value);
    return parsed;
}

// Nodes must come before connections, because connection ends are resolved through the ids
// gathered on the way. A section that is absent or not an array is skipped, so the design {}
// succeeds and places nothing.
AppliedDesign apply_design(GraphModel& graph, const json& design, bool local_model) {
    AppliedDesign applied;
    std::map<std::string, NodeId> sources;
    if (auto it = design.find("data_sources"); it != design.end() && it->is_array()) {
        for (const json& name : *it) {
            const NodeId id = graph
                                  .add_worker(as_text(name), DATA_SOURCE_ICON, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, NODE_TYPE_DATA_SOURCE)
                                  .id();
            applied.data_source_ids.push_back(id);
            // Only a string name can be used as a connection end; another value still gets its
            // node. When a name occurs twice both nodes are placed and the map keeps the later id,
            // so connections by that name lead to the second node.
            if (name.is_string()) sources[name.get<std::string>()] = id;
        }
    }

    if (auto it = design.find("workers"); it != design.end() && it->is_array()) {
        size_t number = 0;
        for (const json& worker : *it) {
            ++number;
            // Stopping here instead of skipping keeps worker_ids without gaps, so that worker
            // number n of the design is always at index n - 1, as EndLookup expects.
            if (!worker.is_object()) {
                applied.error = "Worker " + std::to_string(number) + " is not an object.";
                return applied;
            }
            // Absent and empty differ: the second worker without a title becomes "Step 2", while
            // an empty title stays empty.
            const std::string title =
                worker.contains("title") ? as_text(worker.at("title")) : "Step " + std::to_string(number);
            const std::string prompt =
                worker.contains("prompt") ? as_text(worker.at("prompt")) : std::string();
            const std::vector<std::string> cached =
                local_model ? std::vector<std::string>{} : NodeData(worker).cached_files();
            // The node's data is built afresh from four fields, so other keys the model wrote into
            // the worker do not reach the node.
            json data = json::object();
            data["model"] = worker_model(worker);
            data["prompt"] = prompt;
            data["cached_files"] = cached;
            // Derived from the list itself, so Deep Cache mode is never set on a worker without
            // cached files, which covers each worker of a local model.
            data["context_mode"] = cached.empty() ? CONTEXT_MODE_STANDARD : CONTEXT_MODE_DEEP_CACHE;
            applied.worker_ids.push_back(graph
                                             .add_worker(title, DEFAULT_WORKER_ICON, std::nullopt,
                                                         std::nullopt, NodeData(std::move(data)))
                                             .id());
        }
    }

    if (auto it = design.find("connections"); it != design.end() && it->is_array()) {
        const EndLookup lookup{sources, applied.worker_ids};
        for (const json& pair : *it) {
            // Malformed pairs are passed over without a message, and elements after the second are
            // ignored.
            if (!pair.is_array() || pair.size() < 2) continue;
            std::string error;
            const auto from = lookup(pair[0], &error);
            // The second end is looked up only when the first gave no error, so the message speaks
            // of the first bad end.
            const auto to = error.empty() ? lookup(pair[1], &error) : std::nullopt;
            if (!error.empty()) {
                applied.error = error;
                return applied;
            }
            // An end that names nothing costs just this connection: ["nofile", 1] is skipped,
            // whereas [null, 1] has an end of the wrong kind and stopped the apply above.
            if (!from || !to) continue;
            graph.add_connection(*from, *to, PORT_RIGHT, false);
            applied.connections.push_back(ConnectionRecord{*from, *to, PORT_RIGHT, false});
        }
    }
    graph.request_redraw();
    applied.ok = true;
    return applied;
}

SwarmDesignSession::Step SwarmDesignSession::get_recommendation(const std::string& use_case,
                                                                const std::string& model_choice,
                                                                const std::string& context) {
    const std::string wish = text::strip(use_case);
    if (wish.empty()) return {DESIGN_STATUS_NO_USE_CASE, std::nullopt};
    // Assigning the list drops the turns of an earlier talk. A blank use case has returned before
    // this, so it leaves the old talk standing.
    talk = {DesignTurn{DESIGN_ROLE_USER, recommendation_request(design_doc, context, wish,
                                                                orvex::is_local_model(model_choice))}};
    // The call takes a copy of the talk, so later turns added here do not change a request already
    // under way.
    return {DESIGN_STATUS_ASKING, DesignCall{design_model(model_choice), talk}};
}

bool SwarmDesignSession::begin_refine(const std::string& box_text, std::string* status) {
    const std::string design = text::strip(box_text);
    if (design.empty()) {
        if (status) *status = DESIGN_STATUS_NO_DESIGN_TO_REFINE;
        return false;
    }
    // The box's text is recorded as the assistant's answer, including changes made there by hand.
    // It has to join before finish_refine adds the user's turn, so that the model reads the design
    // before the wish to change it.
    talk.push_back(DesignTurn{DESIGN_ROLE_ASSISTANT, design});
    return true;
}

SwarmDesignSession::Step SwarmDesignSession::finish_refine(const std::string& follow_up,
                                                           const std::string& model_choice,
                                                           const std::string& context) {
    // An empty Step has no status and no call, and the talk gains no user turn.
    if (follow_up.empty()) return {};
    talk.push_back(DesignTurn{DESIGN_ROLE_USER,
                              refinement_request(follow_up, context, orvex::is_local_model(model_choice))});
    return {DESIGN_STATUS_REFINING, DesignCall{design_model(model_choice), talk}};
}

bool SwarmDesignSession::apply(GraphModel& graph, const std::string& box_text, bool local_model,
                               const std::function<void(const std::string&)>& on_status) {
    // The flag is a plain bool: it turns away a nested call, such as one made from inside
    // on_status, and does not order two threads.
    if (_building) return false;
    const ParsedDesign parsed = parse_design(box_text);
    if (!parsed.design) {
        on_status("Cannot apply design: " + parsed.reason);
        return false;
    }
    _building = true;
    // The destructor clears the flag on each way out, also when on_status throws; otherwise later
    // presses would be refused for good. building() therefore still answers true during the final
    // status callback.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{_building};
    on_status(DESIGN_STATUS_APPLYING);
    AppliedDesign applied;
    try {
        applied = apply_design(graph, *parsed.design, local_model);
    } catch (const std::exception& e) {
        // The assignment did not happen when apply_design threw, so ok is still false and the
        // failure branch below is taken.
        applied.error = e.what();
    }
    if (!applied.ok) {
        on_status("Apply failed: " + applied.error);
        return false;
    }
    on_status(DESIGN_STATUS_APPLIED);
    return true;
}

}  // namespace core
