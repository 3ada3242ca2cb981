#pragma once

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/entities/entity_records.h"
#include "support/json_io.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The entity model and the two model calls of a network build: extraction
// lists the named entities of a text, classification gives each one type of
// the model. Stateless; callers run them on their own worker threads. Every
// failure gives the empty result; the caller hears how the call ended when
// it asks (CallOutcome).
namespace orvex::entities {

// The built-in types: People, Organizations, Places, Objects, Events.
extern const std::vector<std::string> POOPE_TYPES;
extern const char* const EXTRACT_SYSTEM;
extern const char* const POOPE_SYSTEM;

// Request bounds.
inline constexpr size_t EXTRACT_TEXT_LIMIT = 120000;   // characters of text per extraction
inline constexpr size_t CLASSIFY_NAME_LIMIT = 200;     // distinct names per classification
inline constexpr size_t REFERENCE_TEXT_LIMIT = 32000;  // characters of reference text

struct EntityModel {
    std::vector<std::string> types;  // never empty
    std::string classification_system;
    std::string extract_system;

    bool operator==(const EntityModel&) const = default;
};

// How one model call ended, for the caller's count: the model answered
// with a text that could not be read, or the call failed (no answer, or an
// answer without text), with the reason.
struct CallOutcome {
    bool unreadable = false;
    bool failed = false;
    std::string error;  // the failure's reason
};

// POOPE_TYPES with the two built-in prompts.
EntityModel builtin_entity_model();

// The model in effect given the store's `entity_model` value (null or absent:
// none): that record when its `types` is a non-empty list of strings, with a
// missing or empty prompt standing for the built-in one; else the built-in
// model. Never fails.
EntityModel get_entity_model(const support::json& stored_entity_model);

// A reply's text without a code fence around it: trimmed, a leading "```" with
// an optional language word and line feed removed, trimmed, a trailing "```"
// (after an optional line feed) removed, trimmed.
std::string clean_model_reply(std::string_view reply);

// The names a model lists for the text (its first 120,000 characters), in the
// reply's order, duplicates kept; empty on any failure and, without a call,
// for a blank text. *outcome (when given) says whether the call failed or the
// model answered with a text that is no JSON list; reset when it is read.
std::vector<std::string> extract_entities_from_text(std::string_view text, const ModelRouter& router,
                                                    const std::string& model_name,
                                                    const EntityModel& entity_model,
                                                    CallOutcome* outcome = nullptr);

// Each name's type as the model gives it (the first 200 distinct names are
// sent); only values that are exactly one of the model's types are kept.
// `rag_context` is reference text for disambiguation (blank: none). Empty on
// any failure and, without a call, for no names. *outcome (when given) says
// whether the call failed or the model answered with a text that is no JSON
// object of names and types; reset when it is read.
Classification classify_entities(const std::vector<std::string>& entities, const ModelRouter& router,
                                 const std::string& model_name, std::string_view rag_context,
                                 const EntityModel& entity_model, CallOutcome* outcome = nullptr);

}  // namespace orvex::entities
