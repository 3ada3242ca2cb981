// The Entity Network window's builds and refreshes: the text and segments of
// a build, the extraction worker, the window's refresh of the network on show.
#include "core/app/app_core.h"
#include "core/network/custom_calendar.h"
#include "core/network/entity_network_store.h"
#include "core/network/network_build.h"
#include "core/network/network_save_queue.h"
#include "core/settings/config.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/ui_thread.h"
#include "ui/network/entity_network_window.h"

#include <QPointer>

#include <memory>
#include <utility>

namespace ui {

namespace entities = orvex::entities;

// Takes the request over into the window and gets the text ready: at once when no time mode is
// set, otherwise cut into segments by a task. Both ways meet in prepared(), which asks for the
// model that _do_run() then uses. Called again with the same request once the user has accepted
// the calendar question.
void EntityNetworkWindow::_run_extract_classify(const core::BuildRequest& request) {
    rag_key = request.rag_source_key;
    core::entity_network_store()._save_rag_source_key(rag_key);
    settings.file_keys = request.file_keys;
    settings.time_mode = request.settings.time_mode;
    settings.time_split_level = request.settings.time_split_level;
    settings.time_regex = request.settings.time_regex;
    settings.spacing_mode = request.settings.spacing_mode;
    // Numbers this run, so that results of earlier ones can be told apart and dropped. If this is
    // run 5 and the user starts another, generation becomes 6 and the answer carrying 5 is
    // ignored.
    const unsigned long long build = ++generation;

    if (!settings.time_mode) {
        // Segments of an earlier timed build must not stay beside the new undivided text.
        segments().clear();
        shown.full_text = core::joined_source_text(core.cabinet(), request.file_keys, request.ignore_headers);
        prepared(request.exclude_types);
        return;
    }
    auto sources = core::segment_sources(core.cabinet(), request.file_keys);
    if (sources.empty()) {
        set_info(core::NO_SOURCE_CONTENT_INFO);
        return;
    }
    // The cut (and a custom calendar's mapping) runs off the window thread,
    // behind a please-wait window that goes when the work ends, however it ends.
    if (segment_wait) segment_wait->close_animate();
    QPointer<LoadingWindow> waiting = new LoadingWindow(this, qs(core::SEGMENTING_WAIT));
    segment_wait = waiting;
    QPointer<EntityNetworkWindow> self(this);
    support::TaskHandlers handlers;
    handlers.done = [self, waiting, build](const support::TaskEnd& end) {
        // Closed before the generation test: an outdated run must still take its own waiting
        // window away.
        if (waiting) waiting->close_animate();
        if (!self || self->generation != build || end.outcome != support::TaskOutcome::failed) return;
        self->set_info(core::SEGMENTS_FAILED_INFO + end.error);
    };
    // The task works on its own copies of the sources and settings, so the window may change its
    // settings meanwhile.
    const support::TaskId task = core.tasks().start_for_result<core::SegmentedBuild>(
        "Entity network segments",
        [sources = std::move(sources), cut = settings](support::TaskContext&) {
            return core::segment_for_build(sources, cut);
        },
        [self, build, request](core::SegmentedBuild built) {
            if (!self || self->generation != build) return;
            // On yes the whole run starts anew under a new generation, with the acceptance now
            // recorded; on no the result is used as it came.
            if (built.calendar_needs_answer && self->calendar_without_bubblewrap()) {
                self->_run_extract_classify(request);
                return;
            }
            const std::vector<std::string>& exclude_types = request.exclude_types;
            self->shown.full_text = std::move(built.full_text);
            self->segments() = std::move(built.segments);
            self->prepared(exclude_types);
            // Set last, because prepared() may write its own message to the info line.
            if (!built.calendar_info.empty()) self->set_info(built.calendar_info);
        },
        std::move(handlers));
    // Task id 0 means nothing was started, so the handlers cannot be relied on to close the
    // window.
    if (task == 0 && waiting) waiting->close_animate();
}

// Returns true only after a yes, which is recorded first so that the run repeated by the caller
// finds it. Without a prompter the answer is no.
bool EntityNetworkWindow::calendar_without_bubblewrap() {
    std::unique_ptr<core::Prompter> prompter = asking();
    if (!prompter || !prompter->ask_yes_no(core::CALENDAR_NO_BUBBLEWRAP_TITLE, core::CALENDAR_NO_BUBBLEWRAP))
        return false;
    core::accept_calendar_without_bubblewrap(true);
    return true;
}

void EntityNetworkWindow::prepared(std::vector<std::string> exclude_types) {
    view_redraw_strip();
    // Text of blanks alone stops here, so no model is asked for and no extraction is started.
    if (support::text::strip(shown.full_text).empty()) {
        set_info(core::NO_TEXT_INFO);
        return;
    }
    settings.exclude_types = std::move(exclude_types);
    ask_for_model();
}

// Copies what the build needs into a job, since the worker must not read the window's members
// while the user goes on working. The result goes through _finish_build().
void EntityNetworkWindow::_do_run(const std::string& model_name) {
    set_info(core::EXTRACTING_INFO);
    core::BuildJob job;
    job.text = shown.full_text;
    job.segments = segments();
    job.exclude_entities = exclude;
    job.exclude_types = settings.exclude_types;
    job.rag_context = core::reference_text(core.cabinet(), rag_key);
    job.model = model_name;
    job.entity_model = core::entity_network_store().get_entity_model();
    const unsigned long long build = ++generation;
    QPointer<EntityNetworkWindow> self(this);
    UiHandle handle(this);
    support::TaskHandlers handlers;
    handlers.done = [self, build](const support::TaskEnd& end) {
        if (!self || self->generation != build || end.outcome != support::TaskOutcome::failed) return;
        if (auto prompter = self->asking()) prompter->show_error(core::BUILD_ERROR_TITLE, end.error);
        // The box can run an event loop in which the window is destroyed, hence the second test of
        // self.
        if (self) self->set_info(core::BUILD_FAILED_INFO);
    };
    core.tasks().start_for_result<core::BuildResult>(
        "Entity network build",
        [job = std::move(job), hub = core.hub(), handle, window = this, build](support::TaskContext&) {
            return core::run_build(job, hub->router, [handle, window, build](size_t names) {
                // Runs only while the window lives (the handle drops it otherwise).
                handle.post([window, build, names] {
                    // The count may arrive after a newer run has begun, whose message it must not
                    // overwrite.
                    if (window->generation == build) window->set_info(core::classifying_info(names));
                });
            });
        },
        [self, build](core::BuildResult result) {
            if (!self || self->generation != build) return;
            self->shown.classification = std::move(result.classification);
            self->_finish_build(std::move(result.graph.nodes), std::move(result.graph.edges), result.issues);
        },
        std::move(handlers));
}

void EntityNetworkWindow::_finish_build(std::vector<entities::EntityNodeRecord> built_nodes,
                                        std::vector<entities::EntityEdgeRecord> built_edges,
                                        const core::BuildCallIssues& issues) {
    nodes() = std::move(built_nodes);
    edges() = std::move(built_edges);
    view_clear_selection();
    view_redraw_strip();
    view_relayout();
    _refresh_right_panel();
    set_info(core::build_done_info(nodes().size(), edges().size(), issues));
}

// Works only on a network that has a name and known sources. Unlike a build it asks for no model
// but takes the default one, and it hands the worker the content on show as a record.
void EntityNetworkWindow::_refresh_current_network() {
    if (current_name.empty() || settings.file_keys.empty()) return;
    core::RefreshJob job;
    job.record = core::network_record(current_name, content_now(), settings);
    job.record.full_text = shown.full_text;
    // Exclusions are taken out of the job's copy; the classification on show stays as it is.
    core::drop_exclusions(job.record.classification, exclude, settings.exclude_types);
    job.exclude_entities = exclude;
    job.exclude_types = settings.exclude_types;
    job.rag_context = core::reference_text(core.cabinet(), rag_key);
    job.model = config::default_model();
    job.entity_model = core::entity_network_store().get_entity_model();
    set_info(core::REFRESHING_INFO);
    const unsigned long long refresh = ++generation;
    QPointer<EntityNetworkWindow> self(this);
    support::TaskHandlers handlers;
    handlers.done = [self, refresh](const support::TaskEnd& end) {
        if (!self || self->generation != refresh || end.outcome != support::TaskOutcome::failed) return;
        if (auto prompter = self->asking()) prompter->show_error(core::REFRESH_ERROR_TITLE, end.error);
        // Takes away the refreshing message, which would otherwise stay after the failure.
        if (self) self->set_info("");
    };
    core.tasks().start_for_result<core::RefreshResult>(
        "Entity network refresh",
        [job = std::move(job), hub = core.hub(), &cabinet = core.cabinet()](support::TaskContext&) {
            return core::run_window_refresh(job, cabinet, hub->router);
        },
        [self, refresh](core::RefreshResult result) {
            if (!self || self->generation != refresh) return;
            if (result.calendar_needs_answer && self->calendar_without_bubblewrap()) {
                self->_refresh_current_network();
                return;
            }
            // No record means there is nothing to apply: a calendar message, if there is one, is
            // shown in place of the no-changes text.
            if (!result.record) {
                self->set_info(result.calendar_info.empty() ? core::NO_CHANGES_INFO : result.calendar_info);
                return;
            }
            self->_apply_refreshed_network(std::move(*result.record));
        },
        std::move(handlers));
}

void EntityNetworkWindow::_apply_refreshed_network(entities::EntityNetworkRecord result) {
    nodes() = std::move(result.nodes);
    edges() = std::move(result.edges);
    shown.classification = std::move(result.classification);
    shown.full_text = std::move(result.full_text);
    segments() = std::move(result.segments);
    // settings is replaced as a whole by what the metadata holds, so the excluded types are set
    // aside and put back.
    std::vector<std::string> exclude_types = std::move(settings.exclude_types);
    settings = core::settings_of(result.build_metadata);
    settings.exclude_types = std::move(exclude_types);
    view_clear_selection();
    view_relayout();
    view_redraw_strip();
    // The moves above took the record's contents away, so they are copied back before it is saved.
    result.nodes = nodes();
    result.edges = edges();
    result.classification = shown.classification;
    // Only the saved copy is cut at the limit; the window keeps the whole text.
    result.full_text = support::text::slice(shown.full_text, 0, entities::SAVED_FULL_TEXT_LIMIT);
    result.segments = segments();
    if (result.name.empty()) result.name = current_name;
    QPointer<EntityNetworkWindow> self(this);
    // The first lambda refers to the local record, so it must be called before save() returns; the
    // second may run later and holds a QPointer.
    saves->save([&] { return entities::to_json(result); }, current_name, exclude,
                [self](core::NetworkSaveQueue::Outcome written) {
                    if (!self) return;
                    if (!written.ok) self->set_info(core::store_failed_info(written.error));
                    self->_refresh_right_panel();
                    if (written.ok) self->set_info(core::REFRESHED_INFO);
                });
}

}  // namespace ui
