/*
 * Builds prompts, sends them to a language model through a router and turns the free-form replies
 * into names, header lines, patterns, scales or value lists. An operation composes its prompt,
 * passes it to ask, and then cleans or parses the text that comes back. ask folds thrown
 * exceptions and reported failures into one error string, and each operation decides what its
 * caller gets instead of a result. The model name is shared state behind a mutex. At the end, an
 * adapter offers the batch operation through the TextValueMapper interface.
 */
#include "orvex_engine/agents/data_analyst.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/engine_settings.h"
#include "support/log.h"
#include "support/python_repr.h"
#include "support/real_text.h"
#include "support/text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvex {

namespace text = support::text;
using support::json;

namespace {

// The prompts written as indented blocks: a leading line break, eight blanks
// before every line and a closing line break with eight blanks.
std::string indented(const std::vector<std::string>& lines) {
    std::string out = "\n";
    // An entry that holds line breaks of its own, such as a text sample, is indented at its first
    // line only.
    for (const auto& line : lines) out += "        " + line + "\n";
    out += "        ";
    return out;
}

// The longer mark must go first: removing the plain fences before it would leave the word json in
// front of the data.
std::string without_fences(std::string_view s) {
    return text::replace_all(text::replace_all(s, "```json", ""), "```", "");
}

std::string without_backquotes(std::string_view s) {
    return text::replace_all(s, "`", "");
}

// The cast is needed because isalnum is undefined for negative values, which the bytes of
// non-ASCII text have where char is signed.
bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Quotes bare infinities outside strings so the reply parses as JSON; "inf"
// inside a label or a longer word is left alone.
std::string quote_bare_infinities(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    bool in_string = false;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (in_string) {
            out += c;
            // An escape is copied as a pair so that an escaped quote does not end the string. A
            // backslash at the very end has no partner and is copied alone.
            if (c == '\\' && i + 1 < s.size()) {
                out += s[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        const bool starts_token = i == 0 || !word_char(s[i - 1]);
        if (starts_token) {
            // A minus belongs to the token and goes inside the quotes: [-inf, 5, Infinity] becomes
            // ["-inf", 5, "Infinity"]. If the minus is the last character, j equals the size,
            // where substr gives an empty view rather than throwing.
            size_t j = i + (c == '-' ? 1 : 0);
            for (std::string_view word : {"Infinity", "inf"}) {
                if (s.substr(j, word.size()) == word &&
                    (j + word.size() == s.size() || !word_char(s[j + word.size()]))) {
                    out += '"';
                    out.append(s.substr(i, j + word.size() - i));
                    out += '"';
                    i = j + word.size();
                    // Leaves the loop over the words and skips the plain copy below, since i
                    // already stands behind the token; a continue here would only try the next
                    // word.
                    goto next;
                }
            }
        }
        out += c;
        ++i;
    next:;
    }
    return out;
}

std::optional<double> read_real(std::string_view s) {
    const std::string t = text::strip(s);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end is compared with the whole
    // text: "3.5" is read, "3.5x" gives none.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

// The map iterates alphabetically, which would put max before min. The known keys come first in
// the fixed order and the others follow in map order: max, min and range are shown as min, max,
// range.
std::string dict_key_order_repr(const std::map<std::string, double>& stats) {
    static const char* const ORDER[] = {"min", "max", "mean", "median", "std", "p25", "p75"};
    std::vector<std::string> keys;
    for (const char* k : ORDER) {
        if (stats.count(k)) keys.push_back(k);
    }
    for (const auto& [k, v] : stats) {
        bool known = false;
        for (const char* o : ORDER) known = known || k == o;
        if (!known) keys.push_back(k);
    }
    std::vector<std::pair<std::string, double>> items;
    for (const auto& k : keys) items.emplace_back(k, stats.at(k));
    return support::python_dict_repr(items);
}

}  // namespace

// A missing or empty name is replaced by the default model of the settings at this moment. The
// choice is stored, so later changes to the settings do not reach an analyst that already exists.
DataAnalyst::DataAnalyst(std::shared_ptr<const ModelRouter> router, std::optional<std::string> model_name)
    : router_(std::move(router)) {
    if (model_name && !model_name->empty()) {
        model_name_ = std::move(*model_name);
    } else {
        const auto settings = engine_settings();
        model_name_ = default_model(settings->model_options(), settings->cloud_credentials());
    }
}

// Returns a copy made under the lock, so the caller never holds a reference to a string that
// set_model_name may be replacing.
std::string DataAnalyst::model_name() const {
    std::lock_guard lock(mutex);
    return model_name_;
}

void DataAnalyst::set_model_name(std::string name) {
    std::lock_guard lock(mutex);
    model_name_ = std::move(name);
}

// Gives the reply's text, or nullopt with the reason in error, which may be null. On success error
// is left as it was, so callers look at the result first.
std::optional<std::string> DataAnalyst::ask(const std::string& prompt, std::string* error) const {
    // Built on the first call and then shared by the analysts that were given no router.
    static const auto offline = std::make_shared<const DefaultModelRouter>();
    const ModelRouter& router = router_ ? *router_ : *offline;
    ModelReply reply;
    try {
        // model_name() takes and releases the lock before generate runs, so a slow request does
        // not block set_model_name; a new name applies from the next request on.
        reply = router.generate(model_name(), prompt, std::nullopt);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
    // A router can also report failure inside the reply without throwing; both ways end in the
    // same error string.
    if (std::optional<std::string> failure = reply_failure(reply)) {
        if (error) *error = std::move(*failure);
        return std::nullopt;
    }
    return reply.text;
}

// ---- prompts ---------------------------------------------------------------------------------------

std::string DataAnalyst::entry_sample(std::string_view entry_text) {
    // Text with a recognised structure is described by title, outline and opening; any other text
    // by lines from its start, middle and end. The two forms differ in their TYPE line.
    const auto structure = ContentAnalyzer::get_structure(entry_text);
    if (!structure.empty()) {
        std::string title = "Unknown";
        std::vector<std::string> outline;
        for (const auto& item : structure) {
            // If several items have level 0, the last one gives the title. Levels 1 and 2 form the
            // outline with two dashes per level, so a level 2 item starts with four; deeper items
            // are left out.
            if (item.level == 0) title = item.text;
            if (item.level == 1 || item.level == 2) {
                std::string dashes;
                for (int i = 0; i < item.level; ++i) dashes += "--";
                outline.push_back(dashes + " " + item.text);
            }
        }
        std::string intro;
        // Without a body element the intro stays empty and the rest of the sample is still given.
        // The slice is taken before line breaks become blanks.
        if (auto body = markup::element_text(entry_text, "<Body>", "</Body>"))
            intro = text::replace_all(text::slice(*body, 0, 3000), "\n", " ");
        return "TYPE: DOCX/Structured\nTITLE: " + title + "\nOUTLINE:\n" + text::join(outline, "\n") +
               "\n\nINTRO (First 500 words):\n" + intro + "...";
    }
    const auto lines = ContentAnalyzer::extract_raw_lines(entry_text);
    // Without any lines the sample is an empty string, with no TYPE line or section marks.
    if (lines.empty()) return {};
    const size_t n = lines.size();
    auto part = [&](size_t from, size_t count) {
        std::vector<std::string> out;
        for (size_t i = from; i < n && i < from + count; ++i) out.push_back(lines[i]);
        return text::join(out, "\n");
    };
    const std::string head = part(0, 10);
    // Beyond 20 lines n / 2 is at least 10, so the middle never repeats the head. With 50 lines
    // the parts are 0 to 9, 25 to 34 and 40 to 49.
    const std::string middle = n > 20 ? part(n / 2, 10) : "";
    // The test also guards the unsigned subtraction, which would wrap around below 10 lines.
    // Between 11 and 19 lines the tail overlaps the head: with 12 it covers 2 to 11.
    const std::string tail = n > 10 ? part(n - 10, 10) : "";
    return "TYPE: RAW\n--- HEAD ---\n" + head + "\n\n--- MIDDLE ---\n" + middle + "\n\n--- TAIL ---\n" + tail;
}

std::string DataAnalyst::improve_prompt_text(std::string_view current_goal,
                                             std::string_view context_metadata) {
    return indented({"ACT AS AN EXPERT PROMPT ENGINEER.",
                     "Rewrite user's intent into professional System Instruction.", "",
                     "AVAILABLE DATA: " + std::string(context_metadata), "",
                     "USER INTENT: " + std::string(current_goal), "", "Output ONLY the System Instruction."});
}

std::string DataAnalyst::ordinal_scale_prompt(std::string_view column_name,
                                              const std::map<std::string, double>& stats_dict,
                                              std::string_view guidance) {
    const std::string col(column_name);
    std::string prompt =
        indented({"You are a Data Scientist. I have a numerical column named '" + col + "'.",
                  "Statistics: " + dict_key_order_repr(stats_dict), "",
                  "I need to convert this numerical data into an ORDINAL descriptive scale (categories).",
                  "Create a scale that makes sense for the likely context of '" + col + "'."});
    // Guidance stands between the question and the answer format, so the format rules remain the
    // last thing in the prompt. Empty guidance adds no heading.
    if (!guidance.empty()) {
        prompt += "\n\nUSER GUIDANCE / CONTEXT: " + std::string(guidance) +
                  "\nUse this to determine the labels and cut-off points.\n";
    }
    // The outer bins are asked for as strings because JSON has no number for infinity;
    // parse_ordinal_scale turns them into real ones. Bins are edges, hence one more than labels:
    // three labels need four edges, such as -inf, 3, 7, inf.
    prompt += indented({
        "Example: If column is 'Beauty_Score' (1-10), scale might be ['Average', 'Beautiful', 'Stunning'].",
        "Example: If column is 'Risk_Factor' (0.0-1.0), scale might be ['Low Risk', 'Moderate', 'High "
        "Risk'].",
        "",
        "Return STRICT JSON format:",
        "{",
        "    \"bins\": [\"-inf\", val1, val2, ..., \"inf\"],",
        "    \"labels\": [\"Label1\", \"Label2\", ...]",
        "}",
        "Ensure 'bins' has len(labels) + 1 elements. Start with \"-inf\", end with \"inf\" to cover all "
        "data.",
        "Return ONLY JSON.",
    });
    return prompt;
}

std::string DataAnalyst::batch_prompt(const std::vector<std::string>& values_list,
                                      std::string_view guidance) {
    const std::string n = std::to_string(values_list.size());
    // Written as a JSON array, values that contain quotes, commas or line breaks keep clear
    // borders, and the input has the same form as the list asked for in return.
    json values = json::array();
    for (const auto& v : values_list) values.push_back(v);
    return indented({"TASK: Standardize or classify the following list of " + n + " text values.", "",
                     "GUIDANCE: " + std::string(guidance), "", "INPUT VALUES:", support::dump_json(values),
                     "", "REQUIREMENTS:", "1. Process every single item.",
                     "2. Return a STRICT JSON LIST of strings.",
                     "3. The list must have exactly " + n + " items, matching the order of input.",
                     "4. If a value cannot be processed, return it as is or as \"Unknown\".", "",
                     "Output ONLY the JSON list."});
}

std::string DataAnalyst::regex_prompt(std::string_view sample_text, std::string_view user_intent) {
    // The sample is limited by the same slice as the intro in entry_sample, while the user's
    // intent goes in at full length.
    return indented(
        {"You are an expert in regular expressions in the PCRE2 dialect (Perl-compatible).", "",
         "SAMPLE TEXT:", text::slice(sample_text, 0, 3000), "",
         "USER INTENT: Identify the headers/separators based on: \"" + std::string(user_intent) + "\"", "",
         "TASK: Write a PCRE2 regular expression that splits the text by the described headers.",
         "Return ONLY the raw regex string (e.g., ^Chapter \\d+). Do not use markdown code blocks or "
         "quotes."});
}

// ---- operations ------------------------------------------------------------------------------------

std::string DataAnalyst::suggest_name(std::string_view entry_text) const {
    std::string error;
    const auto reply = ask("Analyze sample. Suggest short snake_case filename. Return ONLY name.\nData:\n" +
                               entry_sample(entry_text),
                           &error);
    // Failure comes back in the same string as a name would, marked only by the "error_" prefix.
    if (!reply) return "error_" + error;
    // The ends are stripped before blanks become underscores, as they would otherwise turn into
    // underscores too: " sales data " gives "sales_data".
    return without_backquotes(text::replace_all(text::strip(*reply), " ", "_"));
}

// A failure gives a text starting with "Error: " and, if why is given, the bare reason there. why
// is not cleared on success, so the caller should pass an empty string.
std::string DataAnalyst::suggest_headers(std::string_view entry_text, std::string* why) const {
    auto lines = ContentAnalyzer::extract_raw_lines(entry_text);
    if (lines.empty()) {
        if (why) *why = "Empty";
        return "Error: Empty";
    }
    if (lines.size() > 15) lines.resize(15);
    std::string error;
    const auto reply =
        ask("Infer headers (pipe-separated). Return ONLY header line.\nData:\n" + text::join(lines, "\n"),
            &error);
    if (!reply) {
        if (why) *why = error;
        return "Error: " + error;
    }
    std::string answer = without_backquotes(text::strip(*reply));
    // When the sample's first line has pipes and the answer has none, the answer is still returned
    // and why carries the doubt. lines.front() exists here because the empty case returned above.
    if (why && text::contains(lines.front(), "|") && !text::contains(answer, "|")) *why = NOT_A_HEADER_LINE;
    return answer;
}

std::string DataAnalyst::improve_prompt(std::string_view current_goal,
                                        std::string_view context_metadata) const {
    std::string error;
    const auto reply = ask(improve_prompt_text(current_goal, context_metadata), &error);
    if (!reply) return "Error: " + error;
    // The second strip is for what the removed tag leaves behind: a fenced reply of
    // "system_instruction", a line break and "Be brief." ends as just "Be brief."
    return text::strip(text::replace_all(without_backquotes(text::strip(*reply)), "system_instruction", ""));
}

// Turns a reply into an object whose bins are all numbers, or gives nullopt with the reason in
// error. Bins of -inf, 3, "7.5", "inf" become minus infinity, 3.0, 7.5 and plus infinity. The
// other keys, labels among them, pass through as the model gave them.
std::optional<json> DataAnalyst::parse_ordinal_scale(std::string_view reply, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<json> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    std::string t = text::strip(reply);
    const size_t open = t.find('{');
    const size_t close = t.rfind('}');
    // Cutting from the first opening to the last closing brace drops fences and any talk around
    // the object. Without such a pair only the fences are removed, and the parser then supplies
    // the error message.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        t = t.substr(open, close - open + 1);
    } else {
        t = without_fences(t);
    }
    std::string problem;
    // Bare infinities must be quoted before parsing, since the parser would reject the whole reply
    // over one of them; the loop below converts the quoted words.
    auto data = support::parse_json(quote_bare_infinities(t), &problem);
    if (!data) return fail(problem);
    if (!data->is_object() || !data->contains("bins")) return fail("'bins'");
    const json& bins = (*data)["bins"];
    if (!bins.is_array()) return fail("'bins' is not a list");
    // The new list is collected apart and stored after the loop, because bins refers into data and
    // must stay unchanged while it is being walked.
    json out = json::array();
    for (const json& b : bins) {
        if (b.is_string()) {
            const std::string lowered = text::lower(b.get<std::string>());
            // The negative form is tested first because "-inf" also contains "inf". Lowering the
            // text lets "-Infinity" match as well.
            if (text::contains(lowered, "-inf")) {
                out.push_back(-std::numeric_limits<double>::infinity());
            } else if (text::contains(lowered, "inf")) {
                out.push_back(std::numeric_limits<double>::infinity());
            } else if (auto v = read_real(b.get<std::string>())) {
                out.push_back(*v);
            } else {
                return fail("could not convert string to float: '" + b.get<std::string>() + "'");
            }
        } else if (b.is_number()) {
            out.push_back(b.get<double>());
        } else if (b.is_boolean()) {
            // true and false count as 1 and 0, so [false, 5] becomes 0.0 and 5.0.
            out.push_back(b.get<bool>() ? 1.0 : 0.0);
        } else {
            return fail("a bin is not a number: " + support::dump_json(b));
        }
    }
    (*data)["bins"] = std::move(out);
    return data;
}

std::optional<json> DataAnalyst::generate_ordinal_scale(std::string_view column_name,
                                                        const std::map<std::string, double>& stats_dict,
                                                        std::string_view guidance, std::string* why) const {
    std::string error;
    const auto reply = ask(ordinal_scale_prompt(column_name, stats_dict, guidance), &error);
    std::optional<json> scale;
    // The parser writes to the same error string as ask, so the log line below names whichever of
    // the two steps failed.
    if (reply) scale = parse_ordinal_scale(*reply, &error);
    if (!scale) {
        support::log_line("Scale Gen Error: " + error);
        // A reply that arrived but could not be used is told apart from a request that failed,
        // whose own error is passed on as it is.
        if (why) *why = reply ? "the model's answer was not a scale (" + error + ")" : error;
    }
    return scale;
}

// The result has as many entries as values_list on every path, so callers can match them by
// position. A failed request or unusable reply gives the input values back, with the reason in
// why.
std::vector<json> DataAnalyst::batch_process_text_values(const std::vector<std::string>& values_list,
                                                         std::string_view guidance, std::string* why) const {
    const size_t n = values_list.size();
    // An empty list returns at once, without a request to the model.
    if (n == 0) return {};
    const std::vector<json> unchanged(values_list.begin(), values_list.end());
    std::string error;
    const auto reply = ask(batch_prompt(values_list, guidance), &error);
    std::optional<json> parsed;
    if (reply) {
        const std::string t = without_fences(text::strip(*reply));
        // The reply is first parsed whole; only if that fails is the part from the first to the
        // last square bracket tried, which rescues a list with a sentence before it. No error is
        // collected here, as the second attempt supplies its own.
        parsed = support::parse_json(t);
        if (!parsed) {
            const size_t open = t.find('[');
            const size_t close = t.rfind(']');
            // Closing before opening, as in "] [", must be ruled out because the unsigned length
            // below would wrap around.
            if (open == std::string::npos || close == std::string::npos || close < open) {
                error = "Could not parse JSON response";
            } else {
                parsed = support::parse_json(std::string_view(t).substr(open, close - open + 1), &error);
            }
        }
    }
    if (!parsed) {
        support::log_line("Text Batch Error: " + error);
        if (why) *why = reply ? std::string(NOT_A_JSON_LIST) : error;
        return unchanged;
    }
    // Valid JSON of another kind ends here: an object such as {"items": ["a"]} parses whole, so
    // the list inside it is not searched for.
    if (!parsed->is_array()) {
        if (why) *why = NOT_A_JSON_LIST;
        return unchanged;
    }
    std::vector<json> out(parsed->begin(), parsed->end());
    // A wrong count is repaired, not refused: for five inputs, three answers are padded with two
    // "Error" entries and seven are cut to the first five. This is logged, but why stays
    // untouched.
    if (out.size() != n) {
        support::log_line("Batch mismatch: Input " + std::to_string(n) + ", Output " +
                          std::to_string(out.size()) + ". Truncating/Padding.");
        // min lets resize only shrink the list; growing it here would add nulls where the loop
        // below puts "Error".
        out.resize(std::min(out.size(), n));
        while (out.size() < n) out.emplace_back("Error");
    }
    return out;
}

std::string DataAnalyst::suggest_regex(std::string_view sample_text, std::string_view user_intent) const {
    std::string error;
    const auto reply = ask(regex_prompt(sample_text, user_intent), &error);
    // A failed request gives a pattern that matches anything, and the reason in error is not
    // passed on.
    if (!reply) return ".*";
    return without_backquotes(text::strip(*reply));
}

namespace {

// Adapts an analyst to the mapper interface. It shares ownership, so the analyst lives at least as
// long as the mapper.
class AnalystTextMapper : public TextValueMapper {
  public:
    explicit AnalystTextMapper(std::shared_ptr<const DataAnalyst> analyst) : analyst(std::move(analyst)) {}

    std::vector<support::json> batch_process_text_values(const std::vector<std::string>& values_list,
                                                         const std::string& guidance,
                                                         std::string* error) const override {
        return analyst->batch_process_text_values(values_list, guidance, error);
    }
    // Makes a separate analyst on the same router, so the model of the present one does not
    // change. An empty name selects the default model, as in the constructor.
    std::shared_ptr<const TextValueMapper> with_model(const std::string& model_name) const override {
        // Without a router of its own the analyst yields no mapper for another model, so callers
        // must be ready for null.
        if (!analyst->router()) return nullptr;
        return std::make_shared<AnalystTextMapper>(
            std::make_shared<DataAnalyst>(analyst->router(), model_name));
    }

  private:
    std::shared_ptr<const DataAnalyst> analyst;
};

}  // namespace

// The mapper uses the given analyst itself, not a copy: a set_model_name by another owner also
// applies to later batches made through the mapper.
std::shared_ptr<const TextValueMapper> text_value_mapper(std::shared_ptr<const DataAnalyst> analyst) {
    return std::make_shared<AnalystTextMapper>(std::move(analyst));
}

}  // namespace orvex
