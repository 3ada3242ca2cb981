#pragma once

#include "core/network/network_session.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/entity_model.h"
#include "orvex_engine/entities/entity_records.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A network build from cabinet sources and the window's refresh of the
// network on show: the picker's choices, the text and segments of a build,
// and the work of its worker threads. Widget-free; the work functions run on
// any thread and touch only the copies they are given.
namespace core {

// The picker's menus: label and value, in the order offered.
struct PickerChoice {
    const char* label;
    const char* value;
};
inline constexpr PickerChoice TIME_DEFINITIONS[] = {
    {"None", ""}, {"Header order", "header"}, {"Timestamps", "timestamp"}, {"Regex", "regex"}};
inline constexpr PickerChoice HEADER_LEVELS[] = {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"-1 (all)", "-1"}};
inline constexpr PickerChoice SPACINGS[] = {{"Evenly spaced", "even"},
                                            {"Number of words", "words"},
                                            {"Date-time", "datetime"},
                                            {"Custom calendar", "calendar"}};
inline constexpr const char* NO_RAG_SOURCE = "(None)";

// The spacing choices offered: "Custom calendar" only when the store's custom
// calendar has code.
std::vector<PickerChoice> spacing_choices(EntityNetworkStore& store);
// The header level of a menu label; 1 when it cannot be read.
int header_level_of(std::string_view label);

// The cabinet entries a network can be built from, sorted by key: a non-empty
// entry holding "<Body>" or "<SourceFile", or a structured one.
std::vector<std::string> candidate_sources(const orvex::FileCabinet& cabinet);
// A candidate's label in the picker: the part of the key after its last
// " > ", cut to 51 characters and "…" when longer than 52.
std::string picker_label(std::string_view key);

// The picker's answer.
struct BuildRequest {
    std::vector<std::string> file_keys;  // in the cabinet's order
    std::vector<std::string> ignore_headers;
    std::vector<std::string> exclude_types;
    std::string rag_source_key;
    BuildSettings settings;  // file_keys, time definition, level, regex, spacing
};
// The ticked keys in the cabinet's order.
std::vector<std::string> in_cabinet_order(const orvex::FileCabinet& cabinet,
                                          const std::vector<std::string>& ticked);

// The text of a build without a time definition: for each chosen key present
// in the cabinet, in order, two line breaks and its plain text; with "Ignore
// headers" its first 10 lines are dropped (a text of 10 lines or fewer is
// left out whole).
std::string joined_source_text(const orvex::FileCabinet& cabinet, const std::vector<std::string>& keys,
                               const std::vector<std::string>& ignore_headers);
// The (key, content) pairs of the chosen keys present with non-empty content.
std::vector<std::pair<std::string, std::string>> segment_sources(const orvex::FileCabinet& cabinet,
                                                                 const std::vector<std::string>& keys);

// A build's text and segments with a time definition, made off the window
// thread: the segmenter's cut, and with "calendar" spacing the positions of
// the calendar mapper made for all the labels. Only the heading split throws.
struct SegmentedBuild {
    std::string full_text;
    std::vector<orvex::entities::TimeSegmentRecord> segments;
    std::string calendar_info;  // for the info line; empty: nothing to say
    // The calendar did not run: bubblewrap cannot make its sandbox here and
    // the user has not said yes yet (the window asks, then builds again).
    bool calendar_needs_answer = false;
};
SegmentedBuild segment_for_build(const std::vector<std::pair<std::string, std::string>>& sources,
                                 const BuildSettings& settings);

// What a build's worker gets: copies taken when it starts.
struct BuildJob {
    std::string text;
    std::vector<orvex::entities::TimeSegmentRecord> segments;
    std::vector<std::string> exclude_entities;
    std::vector<std::string> exclude_types;
    std::string rag_context;
    std::string model;
    orvex::entities::EntityModel entity_model;
};
// Model calls of a build, counted by kind.
struct CallCounts {
    size_t extraction = 0;
    size_t classification = 0;
    bool any() const { return extraction > 0 || classification > 0; }
};
// The model calls of a build that gave nothing to use: answers that came back
// but could not be read, and calls that failed, with the first failure's reason.
struct BuildCallIssues {
    CallCounts unread;
    CallCounts failed;
    std::string first_error;
    // Counts one call's outcome as extraction or classification.
    void count(const orvex::entities::CallOutcome& outcome, bool extraction);
};
struct BuildResult {
    orvex::entities::Classification classification;  // all of it, before the exclusions
    orvex::entities::EntityGraph graph;
    BuildCallIssues issues;
};
// The first error as the info line shows it: on one line, at most 200 characters.
inline constexpr size_t SHOWN_ERROR_LIMIT = 200;
// The info line after a build: built_info, followed, when calls failed, by
// how many of each and the first error: "…  Model calls that failed: 1
// extraction, 0 classification (first error: …)." and, when answers could not
// be read, by how many of each call: "…  Model answers that could not be
// read: 1 extraction, 0 classification."
std::string build_done_info(size_t nodes, size_t edges, const BuildCallIssues& issues);
// Extraction, classification (on_classifying hears the number of names
// first), the exclusions, the graph. A failing model call gives an empty graph.
BuildResult run_build(const BuildJob& job, const orvex::ModelRouter& router,
                      const std::function<void(size_t names)>& on_classifying = {});

// The classification less the excluded entities and the entities of excluded types.
void drop_exclusions(orvex::entities::Classification& classification,
                     const std::vector<std::string>& entities, const std::vector<std::string>& types);

// What the window's refresh worker gets.
struct RefreshJob {
    orvex::entities::EntityNetworkRecord record;  // classification already cleared
    std::vector<std::string> exclude_entities;
    std::vector<std::string> exclude_types;
    std::string rag_context;
    std::string model;
    orvex::entities::EntityModel entity_model;
};
struct RefreshResult {
    std::optional<orvex::entities::EntityNetworkRecord> record;  // none: nothing to do
    std::string calendar_info;
    bool calendar_needs_answer = false;  // as in SegmentedBuild
};
// The incremental update of the network on show, its extraction step dropping
// the exclusions; with "calendar" spacing the mapper is made for the labels
// of the sources as they are now.
RefreshResult run_window_refresh(const RefreshJob& job, const orvex::FileCabinet& cabinet,
                                 const orvex::ModelRouter& router);

// Whether a network of these settings shows segments its calendar has not
// placed: with "calendar" spacing, a segment whose position_type is another
// (a background refresh, which runs no calendar code, leaves its changed
// segments so).
bool awaits_calendar(const BuildSettings& settings,
                     const std::vector<orvex::entities::TimeSegmentRecord>& segments);
// The segments with those awaiting the calendar placed by the store's custom
// calendar, made for their labels; the others as they were. Off the window
// thread. Without a usable calendar nothing is placed and calendar_info says why.
struct CalendarPlacement {
    std::vector<orvex::entities::TimeSegmentRecord> segments;
    size_t placed = 0;
    std::string calendar_info;
};
CalendarPlacement place_awaiting_segments(std::vector<orvex::entities::TimeSegmentRecord> segments);
// "{n} changed segment(s) placed with the custom calendar."
std::string calendar_placed_info(size_t placed);

// The text of the reference entry, empty when it is not in the cabinet.
std::string reference_text(const orvex::FileCabinet& cabinet, const std::string& key);

}  // namespace core

namespace core {

// A model's suggested pattern as the Regex entry takes it: trimmed, and only
// when it compiles under the regex wrapper (which runs it under its match and
// depth limits); none with the reason in *error otherwise. An empty
// suggestion empties the entry.
std::optional<std::string> usable_pattern(std::string_view suggestion, std::string* error = nullptr);

}  // namespace core
