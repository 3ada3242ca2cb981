#pragma once

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/table_processor.h"
#include "support/json_io.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr const char* NOT_A_HEADER_LINE = "the model's answer was not a header line";
// The box a tool shows instead of a suggestion it could not use, before the reason.
inline constexpr const char* SUGGESTION_NOT_USED = "The model's suggestion was not used: ";

// The small model requests of the data tools: each operation sends one prompt
// through the router and turns the reply into a plain result. No operation
// throws; each has its own failure value. A reply whose `failed` flag is set
// (a cloud failure, a local server's marker text) counts as a failure.
class DataAnalyst {
  public:
    // No router: the offline router (local models only). No model or an empty
    // one: the first visible model at this moment, or "" when there is none.
    explicit DataAnalyst(std::shared_ptr<const ModelRouter> router = nullptr,
                         std::optional<std::string> model_name = std::nullopt);

    DataAnalyst(const DataAnalyst&) = delete;
    DataAnalyst& operator=(const DataAnalyst&) = delete;

    // The router given at construction; nullptr when none was given.
    const std::shared_ptr<const ModelRouter>& router() const { return router_; }
    // Read and written from several threads: every later call uses the last name set.
    std::string model_name() const;
    void set_model_name(std::string name);

    // A short snake_case name for an entry, or "error_{error}".
    std::string suggest_name(std::string_view entry_text) const;
    // One pipe-separated header line; "Error: Empty" without a call when the
    // entry has no text line; "Error: {error}". With error given, a failure
    // sets *error to why, as does a reply without "|" for an entry whose first
    // line has one (NOT_A_HEADER_LINE), which is then no header line to use.
    std::string suggest_headers(std::string_view entry_text, std::string* error = nullptr) const;
    // A rewritten system instruction, or "Error: {error}".
    std::string improve_prompt(std::string_view current_goal, std::string_view context_metadata) const;
    // {"bins": [reals, infinities allowed], "labels": [...], other reply keys};
    // nullopt on any failure, with why in *error when given. Empty guidance
    // adds nothing to the prompt.
    std::optional<support::json> generate_ordinal_scale(std::string_view column_name,
                                                        const std::map<std::string, double>& stats_dict,
                                                        std::string_view guidance = {},
                                                        std::string* error = nullptr) const;
    // Exactly values_list.size() items (texts, numbers or nulls as the model gave
    // them), padded with "Error" or truncated; the input itself (as JSON texts)
    // on a failure or a reply that is not a list, with why in *error when given
    // (NOT_A_JSON_LIST for a reply that is not a list); empty without a call for no values.
    std::vector<support::json> batch_process_text_values(const std::vector<std::string>& values_list,
                                                         std::string_view guidance,
                                                         std::string* error = nullptr) const;
    // A splitting pattern (PCRE2), or ".*" on any failure.
    std::string suggest_regex(std::string_view sample_text, std::string_view user_intent) const;

    // The prompts, as sent (exposed for the callers' previews and for tests).
    static std::string entry_sample(std::string_view entry_text);
    static std::string improve_prompt_text(std::string_view current_goal, std::string_view context_metadata);
    static std::string ordinal_scale_prompt(std::string_view column_name,
                                            const std::map<std::string, double>& stats_dict,
                                            std::string_view guidance);
    static std::string batch_prompt(const std::vector<std::string>& values_list, std::string_view guidance);
    static std::string regex_prompt(std::string_view sample_text, std::string_view user_intent);

    // Reply parsing, without a model call.
    static std::optional<support::json> parse_ordinal_scale(std::string_view reply,
                                                            std::string* error = nullptr);

  private:
    // The reply's text, or nullopt with the failure's description in *error.
    std::optional<std::string> ask(const std::string& prompt, std::string* error) const;

    const std::shared_ptr<const ModelRouter> router_;
    mutable std::mutex mutex;
    std::string model_name_;
};

// The analyst as the table operations' text mapper; with_model gives an analyst
// on the same router with another model, none without a router of its own.
std::shared_ptr<const TextValueMapper> text_value_mapper(std::shared_ptr<const DataAnalyst> analyst);

}  // namespace orvex
