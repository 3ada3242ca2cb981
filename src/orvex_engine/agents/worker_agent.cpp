/*
 * Runs one step of work against a language model. do_work() joins the global style with the
 * agent's own instruction, builds the prompt, swaps named media elements for their bytes, and
 * sends the result through a router with up to three attempts. It returns the text with a usage
 * estimate, or an error text marked as failed. Waiting and timing go through a StepClock, whose
 * real form ends a wait early on a cancel. Usage records convert to and from JSON under the same
 * keys.
 */
#include "orvex_engine/agents/worker_agent.h"

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/cabinet/media_elements.h"
#include "orvex_engine/engine_settings.h"
#include "support/fs.h"
#include "support/http.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

namespace orvex {

namespace {

// Together with the thresholds below, this is the full set of values passed on;
// _map_safety_settings() drops anything else.
constexpr std::array<const char*, 4> HARM_CATEGORIES = {
    "HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
    "HARM_CATEGORY_DANGEROUS_CONTENT"};
constexpr std::array<const char*, 4> BLOCK_THRESHOLDS = {"BLOCK_NONE", "BLOCK_LOW_AND_ABOVE",
                                                         "BLOCK_MEDIUM_AND_ABOVE", "BLOCK_ONLY_HIGH"};
// Matched as substrings of the lowercased error text, so new markers must be lowercase. They stand
// for failures that may pass by themselves.
constexpr std::array<const char*, 5> RETRY_MARKERS = {"disconnected", "timeout", "503", "500", "connection"};
// Counts the first try as well. The retry log line spells out the 3, so the two must change
// together.
constexpr int MAX_ATTEMPTS = 3;

template <size_t N>
bool one_of(const std::string& value, const std::array<const char*, N>& options) {
    for (const char* option : options) {
        if (value == option) return true;
    }
    return false;
}

// Accepts both kinds of slash, so "C:\media/a.png" gives "a.png". The notes in the prompt use this
// short form, while the log holds the full path.
std::string file_name_of(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loads the media the prompt names and removes their elements. Only files that
// the cabinet holds as media entries are read: a media element that reached the
// prompt from a mail, a reply or a search result is plain text.
void attach_media(const WorkerHost* brain, std::string& prompt, std::vector<genai::Part>& media_parts) {
    if (!brain) return;
    std::vector<MediaElement> elements;
    for (auto& element : find_media_elements(prompt)) {
        // Elements that fail this test stay in the prompt untouched, as text.
        if (brain->is_cabinet_media(element.path)) elements.push_back(std::move(element));
    }
    if (elements.empty()) return;
    support::log_line("[WorkerAgent] Found " + std::to_string(elements.size()) + " media assets. Loading...");

    std::string notes;
    for (const auto& element : elements) {
        std::error_code ec;
        // The error_code overload reports trouble as false instead of throwing, so a path that
        // cannot be examined counts as missing.
        if (!std::filesystem::exists(element.path, ec)) {
            support::log_line("[WorkerAgent] Media file not found: " + element.path);
            notes += "\n[ERROR: Media file missing " + file_name_of(element.path) + "]";
            continue;
        }
        std::string error;
        std::optional<std::string> bytes;
        // A directory exists too, but has no bytes to load, so it gets the note for an unreadable
        // file.
        if (!std::filesystem::is_regular_file(element.path, ec)) {
            error = "not a regular file";
        } else {
            bytes = support::read_file(element.path, &error);
        }
        if (!bytes) {
            support::log_line("[WorkerAgent] Failed to load media " + element.path + ": " + error);
            // The note tells the model that an input is absent. The element itself is still erased
            // below, as all collected elements are, whether loaded or not.
            notes += "\n[ERROR: Could not load media " + file_name_of(element.path) + "]";
            continue;
        }
        media_parts.push_back(genai::Part::from_bytes(std::move(*bytes), element.mime_type));
    }
    // Remove from the back so earlier offsets stay valid.
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        // With elements at 5 to 10 and 20 to 30, erasing the later one first leaves 5 and 10
        // correct. This relies on the elements being in order and not overlapping.
        prompt.erase(it->start, it->end - it->start);
    }
    prompt += notes;
}

}  // namespace

support::json UsageRecord::to_json() const {
    support::json j = support::json::object();
    j["model"] = model;
    j["elapsed_seconds"] = elapsed_seconds;
    j["estimated_input_tokens"] = estimated_input_tokens;
    j["estimated_output_tokens"] = estimated_output_tokens;
    j["is_local"] = is_local;
    return j;
}

// Absent keys take defaults, so a partial record is still readable. A key holding an unsuitable
// type, such as text for a count, makes value() throw, and the whole record is then refused.
std::optional<UsageRecord> UsageRecord::from_json(const support::json& value) {
    if (!value.is_object()) return std::nullopt;
    UsageRecord record;
    try {
        record.model = value.value("model", "");
        record.elapsed_seconds = value.value("elapsed_seconds", 0.0);
        // A count the record does not hold adds nothing to a sum.
        record.estimated_input_tokens = value.value("estimated_input_tokens", 0LL);
        record.estimated_output_tokens = value.value("estimated_output_tokens", 0LL);
        record.is_local = value.value("is_local", false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return record;
}

// Estimates one token per four units of length, rounded down but at least 1: length 10 gives 2,
// and an empty text gives 1.
long long estimate_tokens(const std::string& text) {
    long long count = static_cast<long long>(support::text::length(text)) / 4;
    return count < 1 ? 1 : count;
}

StepClock StepClock::real() {
    return StepClock{
        [] {
            using namespace std::chrono;
            // Steady time has an arbitrary origin, so only differences between two readings mean
            // anything; changes to the system clock don't affect them.
            return duration<double>(steady_clock::now().time_since_epoch()).count();
        },
        [](double seconds) {
            // A cancel ends the wait, and the retry with it.
            using namespace std::chrono;
            const auto until =
                steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
            while (!support::http::abort_requested()) {
                const auto left = until - steady_clock::now();
                if (left <= steady_clock::duration::zero()) return;
                // Sleeping in slices of at most 50 ms lets the loop notice a cancel soon, even in
                // a wait of several seconds.
                std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(50)));
            }
        }};
}

WorkerAgent::WorkerAgent(const WorkerHost* brain, std::string name, std::string model_name,
                         std::string prompt, bool use_search, std::optional<support::json> safety_settings,
                         bool use_global_style)
    : brain(brain),
      name(std::move(name)),
      model_name(std::move(model_name)),
      system_instruction(std::move(prompt)),
      use_search(use_search),
      safety_settings(std::move(safety_settings)),
      use_global_style(use_global_style),
      clock(StepClock::real()) {
    // The tool list is fixed here, and do_work() passes it on only when no cache is used.
    if (use_search) tools.push_back(genai::Tool{true});
}

// Filters entry by entry: an unknown category or threshold loses that entry and keeps the rest. If
// none is left the result is unset, not an empty list, so the request carries no safety settings.
std::optional<std::vector<genai::SafetySetting>> WorkerAgent::_map_safety_settings(
    const std::optional<support::json>& settings_dict) {
    if (!settings_dict || !settings_dict->is_object() || settings_dict->empty()) return std::nullopt;
    std::vector<genai::SafetySetting> out;
    for (const auto& [category, threshold] : settings_dict->items()) {
        if (!threshold.is_string()) continue;
        const std::string value = threshold.get<std::string>();
        if (one_of(category, HARM_CATEGORIES) && one_of(value, BLOCK_THRESHOLDS)) {
            out.push_back({category, value});
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

WorkResult WorkerAgent::do_work(const std::string& task_input,
                                const std::optional<std::string>& cached_content_name) const {
    std::string instruction = system_instruction;
    if (use_global_style) {
        const std::string persona = engine_settings()->global_style_instruction();
        // The shared style goes before the agent's own instruction, with a blank line between
        // them.
        if (!persona.empty()) {
            support::log_line("[WorkerAgent] Applying Global Persona to " + name);
            instruction = persona + "\n\n" + instruction;
        }
    }

    std::string prompt =
        "Input Task: " + task_input + "\n\nObjective: Use the provided data to finish the task.";
    std::vector<genai::Part> media_parts;
    attach_media(brain, prompt, media_parts);

    genai::GenerateContentConfig config;
    config.safety_settings = _map_safety_settings(safety_settings);
    std::string first_text = prompt;
    // A request with a cache cannot carry a system instruction or tools, so the instruction moves
    // into the user text and the tools are left out. An empty name takes this branch as well.
    if (cached_content_name) {
        first_text = "SYSTEM INSTRUCTION: " + instruction + "\n\n" + prompt;
        config.cached_content = *cached_content_name;
    } else {
        // An empty instruction is left out: the service refuses empty text parts.
        if (!instruction.empty()) config.system_instruction = instruction;
        if (!tools.empty()) config.tools = tools;
    }

    genai::Content content;
    content.role = "user";
    // The text comes first, followed by the media in the order in which their elements stood in
    // the prompt.
    content.parts.push_back(genai::Part::from_text(first_text));
    for (auto& part : media_parts) content.parts.push_back(std::move(part));
    const genai::Contents contents = std::vector<genai::Content>{std::move(content)};

    // One router for every attempt: a router swapped meanwhile takes the next step.
    const std::shared_ptr<const ModelRouter> router =
        brain ? brain->step_router() : std::make_shared<DefaultModelRouter>();
    // Taken before the first attempt, so the elapsed time also covers failed attempts and the
    // waits between them.
    const double start = clock.now();
    std::string last_error;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        ModelReply reply = router->generate(model_name, contents, config);
        // Any text ends the loop, even if the router marks the reply as failed; that mark is
        // handed on with the text.
        if (reply.text) {
            UsageRecord usage;
            usage.model = model_name;
            usage.elapsed_seconds = clock.now() - start;
            // Counts the prompt after the media elements were removed; the instruction and the
            // media bytes are not part of the estimate.
            usage.estimated_input_tokens = estimate_tokens(prompt);
            usage.estimated_output_tokens = estimate_tokens(*reply.text);
            usage.is_local = is_local_model(model_name);
            return WorkResult{std::move(*reply.text), usage, reply.failed};
        }
        last_error = reply.error.empty() ? "The model returned no text" : reply.error;
        const std::string lowered = support::text::lower(last_error);
        // An oversized input would fail again, so it is not retried. This must come before the
        // marker search: "token count (1500000) exceeds" contains "500" and would otherwise look
        // like a passing error.
        if (lowered.find("token count") != std::string::npos &&
            lowered.find("exceeds") != std::string::npos) {
            return WorkResult{
                "[Context Limit Error] The selected model '" + model_name +
                    "' cannot handle this amount of data.\n\n-> FIX: Please switch this node to "
                    "'gemini-1.5-pro-002' (2 Million Tokens) in the settings.",
                std::nullopt, true};
        }
        bool passing = false;
        for (const char* marker : RETRY_MARKERS) {
            if (lowered.find(marker) != std::string::npos) passing = true;
        }
        // A call cut off by a cancel (the close, a task's, STOP RUN) is never
        // retried, nor is one whose cancel came during the wait.
        if (!passing || attempt == MAX_ATTEMPTS || support::http::abort_requested()) break;
        // Waits 2 s after the first attempt and 4 s after the second; the third leaves the loop
        // above, so waits add up to 6 s at most.
        const int wait = 2 * attempt;
        support::log_line("[WorkerAgent] Connection issue (" + last_error + "). Retrying in " +
                          std::to_string(wait) + "s... (Attempt " + std::to_string(attempt) + "/3)");
        clock.sleep(wait);
        if (support::http::abort_requested()) break;
    }
    // Every way out of the loop without a return ends here with the error of the latest attempt.
    // No usage is attached to a failure.
    return WorkResult{"[Execution Error]: " + last_error, std::nullopt, true};
}

}  // namespace orvex
