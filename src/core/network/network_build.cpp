/*
 * Turns cabinet entries into an entity graph and brings a built network up to date when its
 * sources change. A build's text comes from joined_source_text or, with a time definition, from
 * segment_sources and segment_for_build; run_build then extracts names from it, classifies them,
 * applies the exclusions and links the rest. run_window_refresh hands the same extract, classify
 * and exclude steps to the engine's incremental update. A calendar mapper is made for known
 * labels, so segments are cut or collected before one is asked for. The code here holds no state
 * of its own between calls; results and info text travel in the returned structs.
 */
#include "core/network/network_build.h"

#include "core/network/custom_calendar.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

namespace core {

namespace entities = orvex::entities;
namespace text = support::text;

std::vector<PickerChoice> spacing_choices(EntityNetworkStore& store) {
    std::optional<CustomCalendar> calendar = store._load_custom_calendar();
    // Code made of whitespace alone counts as no calendar, so the calendar choice stays hidden for
    // it.
    const bool with_calendar = calendar && !text::strip(calendar->generated_code).empty();
    std::vector<PickerChoice> out;
    for (const PickerChoice& choice : SPACINGS)
        if (with_calendar || std::string_view(choice.value) != "calendar") out.push_back(choice);
    return out;
}

int header_level_of(std::string_view label) {
    for (const PickerChoice& choice : HEADER_LEVELS)
        if (label == choice.label || label == choice.value) return std::stoi(choice.value);
    int value = 0;
    const std::string trimmed = text::strip(label);
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The whole trimmed text must be a number that fits an int: " 7 " gives 7, while "2x", an
    // empty label or an overflowing number falls back to 1. The menu's own entries were matched
    // above, so "-1 (all)" has already returned -1.
    if (error != std::errc() || end != trimmed.data() + trimmed.size()) return 1;
    return value;
}

std::vector<std::string> candidate_sources(const orvex::FileCabinet& cabinet) {
    std::vector<std::string> out;
    for (const auto& [key, content] : cabinet.snapshot()) {
        if (content.empty()) continue;
        // The cheap marker search comes first; the analyzer runs just for entries that carry
        // neither marker.
        const bool marked = text::contains(content, "<Body>") || text::contains(content, "<SourceFile");
        if (marked || orvex::ContentAnalyzer::get_meta(content).has_structure) out.push_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string picker_label(std::string_view key) {
    return cut_text(orvex::key_title(std::string(key)), PICKER_LABEL_LIMIT, PICKER_LABEL_LIMIT - 1);
}

std::vector<std::string> in_cabinet_order(const orvex::FileCabinet& cabinet,
                                          const std::vector<std::string>& ticked) {
    const std::unordered_set<std::string> wanted(ticked.begin(), ticked.end());
    std::vector<std::string> out;
    // Walking the cabinet rather than the ticks sets the order, and a ticked key that has left the
    // cabinet drops out. With A, B, C in the cabinet, ticks C, A give A, C.
    for (const std::string& key : cabinet.keys())
        if (wanted.count(key)) out.push_back(key);
    return out;
}

std::string joined_source_text(const orvex::FileCabinet& cabinet, const std::vector<std::string>& keys,
                               const std::vector<std::string>& ignore_headers) {
    const std::set<std::string> ignoring(ignore_headers.begin(), ignore_headers.end());
    std::string out;
    for (const std::string& key : keys) {
        std::optional<std::string> content = cabinet.get(key);
        if (!content) continue;
        std::string body = _body_from_content(*content);
        if (ignoring.count(key)) {
            std::vector<std::string> lines = text::splitlines(body);
            // This test also keeps the erase below within the vector. With 10 header lines, a
            // 12-line text keeps its last 2 lines and a 10-line text becomes empty.
            if (lines.size() <= IGNORED_HEADER_LINES) {
                body.clear();
            } else {
                lines.erase(lines.begin(), lines.begin() + IGNORED_HEADER_LINES);
                body = text::join(lines, "\n");
            }
        }
        // The separator is added even when the body was emptied above, so such an entry still adds
        // two line breaks, and a non-empty result starts with them.
        out += "\n\n";
        out += body;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> segment_sources(const orvex::FileCabinet& cabinet,
                                                                 const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& key : keys) {
        std::optional<std::string> content = cabinet.get(key);
        if (content && !content->empty()) out.emplace_back(key, std::move(*content));
    }
    return out;
}

namespace {

std::vector<std::string> labels_of(const std::vector<entities::TimeSegmentRecord>& segments) {
    std::vector<std::string> out;
    out.reserve(segments.size());
    for (const auto& segment : segments) out.push_back(segment.label);
    return out;
}

}  // namespace

SegmentedBuild segment_for_build(const std::vector<std::pair<std::string, std::string>>& sources,
                                 const BuildSettings& settings) {
    // An unset mode becomes the empty string, the same value the picker's "None" choice carries.
    const std::string mode = settings.time_mode.value_or(std::string());
    const std::string pattern = settings.time_regex.value_or(std::string());
    entities::SegmentedText cut = entities::build_time_segments(sources, mode, settings.time_split_level,
                                                                pattern, settings.spacing_mode);
    SegmentedBuild out;
    if (settings.spacing_mode == "calendar") {
        // The mapper is made from the labels of all segments, which exist only once the text is
        // cut. This step must also stay ahead of the moves below, which empty cut.
        entities::CalendarMapper mapper =
            _get_calendar_mapper(labels_of(cut.segments), &out.calendar_info, &out.calendar_needs_answer);
        // Without a mapper the segments keep the positions the segmenter gave them, and
        // calendar_info and calendar_needs_answer go back to the caller with the result.
        if (mapper) entities::apply_segment_positions(cut.full_text, cut.segments, "calendar", mapper);
    }
    out.full_text = std::move(cut.full_text);
    out.segments = std::move(cut.segments);
    return out;
}

void drop_exclusions(entities::Classification& classification, const std::vector<std::string>& names,
                     const std::vector<std::string>& types) {
    classification.erase_all(names);
    if (types.empty()) return;
    const std::unordered_set<std::string> left_out(types.begin(), types.end());
    // Names are gathered first and erased afterwards, so the classification does not change while
    // the loop is walking it.
    std::vector<std::string> of_type;
    for (const auto& [name, type] : classification)
        if (left_out.count(type)) of_type.push_back(name);
    classification.erase_all(of_type);
}

BuildResult run_build(const BuildJob& job, const orvex::ModelRouter& router,
                      const std::function<void(size_t)>& on_classifying) {
    BuildResult result;
    entities::CallOutcome outcome;
    const std::vector<std::string> names =
        entities::extract_entities_from_text(job.text, router, job.model, job.entity_model, &outcome);
    // Both model calls write to the same outcome, so the extraction must be counted before the
    // classification call reuses it.
    result.issues.count(outcome, true);
    if (on_classifying) on_classifying(names.size());
    result.classification =
        entities::classify_entities(names, router, job.model, job.rag_context, job.entity_model, &outcome);
    result.issues.count(outcome, false);
    // The exclusions work on a copy: the graph is built from what is left, while the result keeps
    // every classified entity.
    entities::Classification kept = result.classification;
    drop_exclusions(kept, job.exclude_entities, job.exclude_types);
    result.graph = entities::build_entity_graph(kept, job.text, job.segments);
    return result;
}

void BuildCallIssues::count(const entities::CallOutcome& outcome, bool extraction) {
    // A call that both failed and was unreadable counts once, as failed. A failed extraction
    // followed by an unreadable classification gives failed 1, 0 and unread 0, 1.
    CallCounts& counts = outcome.failed ? failed : unread;
    if (!outcome.failed && !outcome.unreadable) return;
    ++(extraction ? counts.extraction : counts.classification);
    if (outcome.failed && first_error.empty())
        first_error = outcome.error.empty() ? std::string("unknown error") : outcome.error;
}

namespace {

std::string counted(const CallCounts& counts) {
    return std::to_string(counts.extraction) + " extraction, " + std::to_string(counts.classification) +
           " classification";
}

}  // namespace

std::string build_done_info(size_t nodes, size_t edges, const BuildCallIssues& issues) {
    std::string out = built_info(nodes, edges);
    if (issues.failed.any()) {
        // Line breaks and runs of spaces are folded before the cut, so the length limit applies to
        // the text as shown.
        const std::string error = text::join(text::split_whitespace(issues.first_error), " ");
        out += "  Model calls that failed: " + counted(issues.failed) +
               " (first error: " + cut_text(error, SHOWN_ERROR_LIMIT, SHOWN_ERROR_LIMIT - 1) + ").";
    }
    if (issues.unread.any()) out += "  Model answers that could not be read: " + counted(issues.unread) + ".";
    return out;
}

RefreshResult run_window_refresh(const RefreshJob& job, const orvex::FileCabinet& cabinet,
                                 const orvex::ModelRouter& router) {
    RefreshResult out;
    // The step refers to job and router instead of copying them, so it is good just for the
    // incremental_update call below.
    const entities::ExtractClassifyStep step = [&](const std::string& changed_text) {
        entities::ExtractClassifyResult result;
        result.entities =
            entities::extract_entities_from_text(changed_text, router, job.model, job.entity_model);
        result.classification = entities::classify_entities(result.entities, router, job.model,
                                                            job.rag_context, job.entity_model);
        // Exclusions leave the classification here, but result.entities still lists the names as
        // extracted.
        drop_exclusions(result.classification, job.exclude_entities, job.exclude_types);
        return result;
    };
    entities::CalendarMapper mapper;
    const entities::BuildMetadata& meta = job.record.build_metadata;
    if (meta.spacing_mode == "calendar" && meta.time_mode && !meta.time_mode->empty()) {
        const auto sources = segment_sources(cabinet, meta.source_keys);
        if (!sources.empty()) {
            // This cut serves to get the labels; its positions are not used, so plain "even"
            // spacing is enough.
            const entities::SegmentedText cut =
                entities::build_time_segments(sources, *meta.time_mode, meta.time_split_level,
                                              meta.time_regex.value_or(std::string()), "even");
            mapper =
                _get_calendar_mapper(labels_of(cut.segments), &out.calendar_info, &out.calendar_needs_answer);
        }
    }
    // The mapper is still empty here when spacing is not "calendar", no time mode is set, or none
    // of the sources has content.
    out.record = entities::incremental_update(job.record, cabinet, step, mapper);
    return out;
}

namespace {

bool placed_by_calendar(const entities::TimeSegmentRecord& segment) {
    return segment.position_type == "calendar";
}

}  // namespace

bool awaits_calendar(const BuildSettings& settings,
                     const std::vector<entities::TimeSegmentRecord>& segments) {
    if (settings.spacing_mode != "calendar") return false;
    // A network without segments awaits nothing, since all_of is true for an empty range.
    return !std::all_of(segments.begin(), segments.end(), placed_by_calendar);
}

CalendarPlacement place_awaiting_segments(std::vector<entities::TimeSegmentRecord> segments) {
    CalendarPlacement out;
    std::vector<std::string> labels;
    for (const auto& segment : segments)
        if (!placed_by_calendar(segment)) labels.push_back(segment.label);
    // When every segment is already placed, no mapper is made and the segments go back unchanged
    // with placed at 0.
    if (!labels.empty()) {
        const entities::CalendarMapper mapper = _get_calendar_mapper(labels, &out.calendar_info);
        if (mapper) {
            for (size_t i = 0; i < segments.size(); ++i) {
                if (placed_by_calendar(segments[i])) continue;
                // The segmenter's rule: the calendar's value, else the index.
                std::optional<double> value;
                // A throw for one label costs that label its calendar value and no more; the loop
                // goes on with the rest.
                try {
                    value = mapper(segments[i].label);
                } catch (...) {
                    value.reset();
                }
                // NaN and infinity count as no value. The index runs over all segments, not just
                // the awaiting ones: if the third segment gets no value, its position is 2.
                segments[i].position = value && std::isfinite(*value) ? *value : static_cast<double>(i);
                // The mark is set for the index fallback too, so awaits_calendar does not report
                // the segment again.
                segments[i].position_type = "calendar";
                ++out.placed;
            }
        }
    }
    out.segments = std::move(segments);
    return out;
}

std::string calendar_placed_info(size_t placed) {
    return std::to_string(placed) + " changed segment(s) placed with the custom calendar.";
}

std::string reference_text(const orvex::FileCabinet& cabinet, const std::string& key) {
    if (key.empty()) return {};
    std::optional<std::string> content = cabinet.get(key);
    return content ? _body_from_content(*content) : std::string();
}

}  // namespace core

namespace core {

std::optional<std::string> usable_pattern(std::string_view suggestion, std::string* error) {
    std::string pattern = support::text::strip(suggestion);
    // An empty pattern is a valid answer, distinct from nullopt: "  " returns an empty string,
    // while "(a" does not compile and returns nullopt. *error is written just in the second case.
    if (pattern.empty()) return pattern;
    std::string why;
    if (!support::Regex::compile(pattern, support::Regex::NONE, &why)) {
        if (error) *error = why;
        return std::nullopt;
    }
    return pattern;
}

}  // namespace core
