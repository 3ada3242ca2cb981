/*
 * Turns text into named entities and sorts entity names into types by asking a language model
 * through a router. An EntityModel supplies the allowed types and the two system prompts, either
 * built in or read from stored JSON. Extraction and classification share one path: build a message
 * body, send it through ask, strip code fences, parse the JSON and check its shape. Failures come
 * back as an empty result, and the optional CallOutcome tells a failed call or an unreadable reply
 * from a genuine empty answer.
 */
#include "orvex_engine/entities/entity_model.h"

#include "support/text.h"

#include <exception>
#include <unordered_set>

namespace orvex::entities {

using support::json;
namespace text = support::text;

// classify_entities compares replies with these strings exactly, so their spelling and case must
// stay in step with the type names in POOPE_SYSTEM.
const std::vector<std::string> POOPE_TYPES = {"People", "Organizations", "Places", "Objects", "Events"};

// The demand for a bare JSON array matters: extract_entities_from_text reports any other JSON
// shape as unreadable.
const char* const EXTRACT_SYSTEM =
    "You are an entity extractor. From the given text, list every notable named entity: people, "
    "organizations, places, objects, and events. Output a JSON array of strings, each string is the exact "
    "entity name as it appears or a normalized form. Example: [\"John Smith\", \"Acme Corp\", \"New York "
    "City\", \"Treaty of X\", \"Black Monday\"]. Output only the JSON array, no other text.";

// The reply shape asked for here, names as keys and types as values, is the one classify_entities
// walks.
const char* const POOPE_SYSTEM =
    "You are an entity classifier. Classify each entity into exactly one of: People, Organizations, "
    "Places, Objects, Events.\n"
    "\n"
    "Definitions:\n"
    "- People: Proper names, individuals (with alias).\n"
    "- Organizations: Government, Business, Non-profit, multi-individual entities.\n"
    "- Places: Named place, City, Locality, Administrative level, Town, Address.\n"
    "- Objects: An object of note, unique prototype, information package.\n"
    "- Events: An event of note with broader social/political/economic effects (e.g. Protest, "
    "Assassination, Market Crash, Invention).\n"
    "\n"
    "Respond with a JSON object: {\"entity_name\": \"Type\", ...}. One key per entity, value is exactly one "
    "of: People, Organizations, Places, Objects, Events. No other text.";

EntityModel builtin_entity_model() {
    return EntityModel{POOPE_TYPES, POOPE_SYSTEM, EXTRACT_SYSTEM};
}

// The types decide whether the stored model counts at all: if they are missing, empty or hold one
// non-string, the stored prompts are ignored too. Once the types pass, each prompt falls back on
// its own.
EntityModel get_entity_model(const json& stored) {
    if (!stored.is_object()) return builtin_entity_model();
    auto types = stored.find("types");
    if (types == stored.end() || !types->is_array() || types->empty()) return builtin_entity_model();
    EntityModel model;
    for (const auto& type : *types) {
        if (!type.is_string()) return builtin_entity_model();
        model.types.push_back(type.get<std::string>());
    }
    auto prompt = [&](const char* key, const char* builtin) {
        auto it = stored.find(key);
        if (it == stored.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return std::string(builtin);
        return it->get<std::string>();
    };
    model.classification_system = prompt("classification_system", POOPE_SYSTEM);
    model.extract_system = prompt("extract_system", EXTRACT_SYSTEM);
    return model;
}

// Removes a Markdown code fence around a reply so that the rest can be parsed. The opening and
// closing fences are handled separately, so a reply with only one of them is cleaned as well.
std::string clean_model_reply(std::string_view reply) {
    std::string s = text::strip(reply);
    if (s.rfind("```", 0) == 0) {
        // Skips the language tag after the fence. For a reply starting "```json" and a newline, i
        // goes from 3 to 7, then past the newline to 8, where the content begins.
        size_t i = 3;
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
        if (i < s.size() && s[i] == '\n') ++i;
        s = text::strip(std::string_view(s).substr(i));
    }
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "```") == 0) {
        size_t cut = s.size() - 3;
        if (cut > 0 && s[cut - 1] == '\n') --cut;
        s = text::strip(std::string_view(s).substr(0, cut));
    }
    return s;
}

namespace {

genai::Contents user_message(std::string body) {
    genai::Content content;
    content.role = "user";
    content.parts.push_back(genai::Part::from_text(std::move(body)));
    return std::vector<genai::Content>{std::move(content)};
}

// The reply parsed as JSON after cleaning; none for any failure. *outcome
// says how the call ended: failed (with the reason), or answered with a text
// that does not parse as JSON.
std::optional<json> ask(const ModelRouter& router, const std::string& model_name, std::string body,
                        const std::string& system, CallOutcome& outcome) {
    // Clears what an earlier call may have left, since the lines below set failed and error only
    // on failure.
    outcome = CallOutcome();
    genai::GenerateContentConfig config;
    config.system_instruction = system;
    ModelReply reply;
    try {
        reply = router.generate(model_name, user_message(std::move(body)), config);
    } catch (const std::exception& e) {
        // An exception is turned into a failed reply, so thrown and returned failures both go
        // through reply_failure below.
        reply.failed = true;
        reply.error = e.what();
    } catch (...) {
        reply.failed = true;
    }
    if (std::optional<std::string> failure = reply_failure(reply)) {
        outcome.failed = true;
        outcome.error = std::move(*failure);
        return std::nullopt;
    }
    // Reading reply.text without a check relies on reply_failure having given a reason for every
    // reply that has no text.
    std::optional<json> parsed = support::parse_json(clean_model_reply(*reply.text));
    outcome.unreadable = !parsed;
    return parsed;
}

// Callers may pass no outcome, so a null pointer is accepted and ignored.
void tell(CallOutcome* to, const CallOutcome& outcome) {
    if (to) *to = outcome;
}

// Python's truth test for a JSON value.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

}  // namespace

std::vector<std::string> extract_entities_from_text(std::string_view input, const ModelRouter& router,
                                                    const std::string& model_name,
                                                    const EntityModel& entity_model, CallOutcome* outcome) {
    // Resets the caller's outcome first, so the early return for blank text, which makes no call,
    // reports neither failure nor an unreadable reply.
    tell(outcome, {});
    if (text::strip(input).empty()) return {};
    // The conditional yields a temporary string, which the const reference keeps alive until the
    // function ends.
    const std::string& system =
        entity_model.extract_system.empty() ? std::string(EXTRACT_SYSTEM) : entity_model.extract_system;
    CallOutcome ended;
    auto reply =
        ask(router, model_name, "Text:\n" + text::slice(input, 0, EXTRACT_TEXT_LIMIT), system, ended);
    // ask only knows whether the text parsed; valid JSON of the wrong shape, such as an object, is
    // marked unreadable here, before the outcome is handed over.
    if (reply && !reply->is_array()) ended.unreadable = true;
    tell(outcome, ended);
    if (!reply || !reply->is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : *reply) {
        // Drops null, false, 0, empty strings and empty containers. Duplicates stay in the list;
        // classify_entities filters them when it builds its message.
        if (!truthy(item)) continue;
        // Other values as Python's str() gives them would read oddly as names;
        // a JSON text of them is what the model wrote.
        names.push_back(text::strip(item.is_string() ? item.get<std::string>() : support::dump_json(item)));
    }
    return names;
}

Classification classify_entities(const std::vector<std::string>& entities, const ModelRouter& router,
                                 const std::string& model_name, std::string_view rag_context,
                                 const EntityModel& entity_model, CallOutcome* outcome) {
    tell(outcome, {});
    if (entities.empty()) return {};
    const std::vector<std::string>& types = entity_model.types.empty() ? POOPE_TYPES : entity_model.types;
    const std::string system = entity_model.classification_system.empty()
                                   ? std::string(POOPE_SYSTEM)
                                   : entity_model.classification_system;

    std::string body = "Entities to classify:";
    std::unordered_set<std::string> seen;
    size_t sent = 0;
    for (const auto& name : entities) {
        // Only distinct names count towards the limit, as sent grows after the duplicate check: A,
        // A, B gives two lines and sent = 2. Names past the limit are not sent.
        if (sent == CLASSIFY_NAME_LIMIT) break;
        if (!seen.insert(name).second) continue;
        body += "\n- " + name;
        ++sent;
    }
    const std::string reference = text::strip(rag_context);
    if (!reference.empty()) {
        body += "\n\nReference context (use to disambiguate and improve classification):\n";
        body += text::slice(reference, 0, REFERENCE_TEXT_LIMIT);
    }

    CallOutcome ended;
    auto reply = ask(router, model_name, std::move(body), system, ended);
    if (reply && !reply->is_object()) ended.unreadable = true;
    // Reported before the entries are examined; the loop below must report again if it finds a bad
    // value.
    tell(outcome, ended);
    if (!reply || !reply->is_object()) return {};
    Classification result;
    for (auto it = reply->begin(); it != reply->end(); ++it) {
        const json& v = it.value();
        std::string type;
        if (v.is_string()) {
            type = text::strip(v.get<std::string>());
        } else if (!truthy(v) && (v.is_null() || v.is_boolean() || v.is_number())) {
            type.clear();  // null, false and 0 count as empty text
        } else {
            // One value of the wrong kind, such as a nonzero number, true, an array or an object,
            // discards the whole result, including entries already accepted.
            ended.unreadable = true;
            tell(outcome, ended);
            return {};  // any other value makes the reply unreadable
        }
        // The match is exact after trimming: " People " is accepted, "people" is not. An entry
        // with an unlisted type is left out without making the reply unreadable, and names are not
        // checked against those sent.
        bool valid = false;
        for (const auto& t : types) valid = valid || t == type;
        if (valid) result.set(text::strip(it.key()), type);
    }
    return result;
}

}  // namespace orvex::entities
