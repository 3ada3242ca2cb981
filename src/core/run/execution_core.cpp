/*
 * Gives runs their model calls, source refreshes, guarded writes and blocking review waits, using
 * a hook where one is set and a built-in path otherwise. A review wait lists a slot, hands the
 * request to the handler and sleeps until a reply, a stop, a release or the shutdown wakes it.
 * wait_mutex guards the slot list, the closing flag and the id counter, while each slot's own
 * mutex guards its outcome. The two are never held together here, so keep it that way to rule out
 * a lock-order deadlock.
 */
#include "core/run/execution_core.h"

#include "core/base/safety_settings.h"
#include "core/cabinet/source_refresh.h"
#include "core/run/run_context.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/http.h"

#include <algorithm>
#include <string_view>

namespace core {

ExecutionCore::ExecutionCore(Workspace& workspace, HubHolder& hubs, HistoryManager& history,
                             Prompter* prompter)
    : workspace(workspace),
      graph(workspace.graph()),
      history(history),
      prompter(prompter),
      runtime_results(workspace.runtime_results()),
      generation(workspace.generation()),
      hubs(hubs) {}

std::shared_ptr<orvex::SwarmBrain> ExecutionCore::hub_of(const RunContext& run) const {
    return run.hub ? run.hub : hubs.get();
}

orvex::WorkResult ExecutionCore::call_model(const ModelRequest& request) const {
    // Opened before the hook is tried, so a scripted model_call runs under the abort flag too.
    support::http::AbortScope abortable(abort_transfers);
    if (model_call) return model_call(request);
    // The agent gets only a raw pointer, so this local shared_ptr keeps the hub alive for the
    // whole call even if the holder switches to another one meanwhile.
    const std::shared_ptr<orvex::SwarmBrain> hub = request.hub ? request.hub : hubs.get();
    orvex::WorkerAgent agent(hub.get(), request.node_title, request.model, request.system_instruction,
                             request.use_search, request.safety_settings, request.use_global_style);
    return agent.do_work(request.prompt, request.cache_name);
}

bool ExecutionCore::refresh(const std::string& key) const {
    if (refresh_source) return refresh_source(key);
    RefreshHooks hooks;
    hooks.is_connected = is_connected;
    hooks.drive_download = drive_download;
    hooks.on_refreshed = on_refreshed;
    return refresh_specific_file(workspace, key, hooks);
}

support::json ExecutionCore::safety_defaults() const {
    if (global_safety_settings) return global_safety_settings();
    return default_safety_settings();
}

RunContextPtr ExecutionCore::new_run_context(std::string run_id) const {
    auto run = std::make_shared<RunContext>(std::move(run_id), generation);
    // Pins the hub at the start, so hub_of keeps returning the same one after the holder changes.
    run->hub = hubs.get();
    return run;
}

bool ExecutionCore::set_status(RunContext& run, NodeId node_id, const std::string& status,
                               const std::optional<std::string>& progress) {
    return run.write_if_current([&] { graph.set_status(node_id, status, progress); });
}

bool ExecutionCore::set_result(RunContext& run, NodeId node_id, std::string text) {
    return run.write_if_current([&] { runtime_results.set(node_id, std::move(text)); });
}

bool ExecutionCore::update_node(RunContext& run, NodeId node_id, const std::function<void(NodeRecord&)>& fn) {
    bool found = false;
    // found stays false when the write is dropped, so a false return does not tell a replaced
    // workspace from an update the graph turned down.
    run.write_if_current([&] { found = graph.update_node(node_id, fn); });
    return found;
}

// The canvas and history share these four values, so one text serves both.
static_assert(std::string_view(NODE_STATUS_WAITING) == NODE_WAITING);
static_assert(std::string_view(NODE_STATUS_DONE) == NODE_DONE);
static_assert(std::string_view(NODE_STATUS_ERROR) == NODE_ERROR);
static_assert(std::string_view(NODE_STATUS_CANCELLED) == NODE_CANCELLED);

void ExecutionCore::record_node_status(const std::string& run_id, NodeId node_id, const std::string& status,
                                       const std::string& output, const support::json& sub_agents,
                                       const std::optional<orvex::UsageRecord>& usage) {
    // Unlike set_status, this makes no staleness check of its own. The caller must have made it
    // inside the record section it still holds.
    graph.set_status(node_id, status);
    history.update_node_output(node_id, output, status, sub_agents, usage, run_id);
}

// One blocked wait. The waiting thread owns the slot, while the list and the reply hold weak
// pointers, so an abandoned reply cannot keep it alive. The ids are fixed by the time wait_mutex
// is released after listing; decision and released change only under the slot's mutex.
struct ExecutionCore::ReviewSlot {
    std::string run_id;
    NodeId node_id = 0;
    uint64_t wait_id = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ReviewDecision> decision;
    bool released = false;
};

std::optional<ReviewDecision> ExecutionCore::wait_for_review(const ReviewRequest& given,
                                                             const RunContext* run) {
    ReviewRequest request = given;
    auto slot = std::make_shared<ReviewSlot>();
    slot->run_id = request.run_id;
    slot->node_id = request.node_id;
    {
        std::lock_guard lock(wait_mutex);
        // Checked under the same lock that lists the slot, so a wait either sees closing or is
        // found by begin_shutdown, and none can slip between the two.
        if (closing) return std::nullopt;
        std::erase_if(review_slots, [](const std::weak_ptr<ReviewSlot>& s) { return s.expired(); });
        review_slots.push_back(slot);
        // The id goes into the request copy before the handler sees it, so the handler can pass it
        // to review_pending and match it against review_ended.
        slot->wait_id = request.wait_id = ++last_wait_id;
    }
    // A cancel that came before the slot was listed could not reach it.
    if (run && run->cancelled()) {
        std::lock_guard lock(wait_mutex);
        std::erase_if(review_slots, [&](const std::weak_ptr<ReviewSlot>& s) { return s.lock() == slot; });
        if (run->stale()) return std::nullopt;
        return ReviewDecision::stop();
    }
    // The reply holds the slot only, so a window answering after the run (or
    // this core) has gone touches nothing else.
    std::weak_ptr<ReviewSlot> weak = slot;
    ReviewReply reply = [weak](ReviewDecision decision) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        // Only the first decision is kept, so a window's late approval cannot undo a stop.
        if (!s->decision) s->decision = std::move(decision);
        s->cv.notify_all();
    };
    if (review_handler) {
        // Called with no lock held, so a handler that replies at once does not deadlock.
        review_handler(request, reply);
    } else {
        reply(ReviewDecision::stop());
    }
    std::optional<ReviewDecision> outcome;
    {
        std::unique_lock lock(slot->mutex);
        // The condition is tested before sleeping, so a reply made inside the handler is not
        // missed, and spurious wake-ups go back to sleep.
        slot->cv.wait(lock, [&] { return slot->decision.has_value() || slot->released; });
        // Closing wins over a decision that arrived at the same moment.
        if (!slot->released) outcome = slot->decision;
    }
    {
        std::lock_guard lock(wait_mutex);
        std::erase_if(review_slots, [&](const std::weak_ptr<ReviewSlot>& s) {
            auto held = s.lock();
            return !held || held == slot;
        });
    }
    // Sent after the slot has left the list, so a listener asking review_pending for this id gets
    // false.
    review_ended.emit(slot->wait_id);
    return outcome;
}

std::vector<std::shared_ptr<ExecutionCore::ReviewSlot>> ExecutionCore::live_slots(
    const std::string* run_id, std::optional<NodeId> node_id) const {
    // Strong pointers are returned so that callers can lock each slot after wait_mutex has been
    // dropped, even if its wait ends meanwhile.
    std::vector<std::shared_ptr<ReviewSlot>> live;
    std::lock_guard lock(wait_mutex);
    for (const auto& weak : review_slots) {
        auto s = weak.lock();
        if (!s || (run_id && s->run_id != *run_id) || (node_id && s->node_id != *node_id)) continue;
        live.push_back(std::move(s));
    }
    return live;
}

void ExecutionCore::release_reviews(const std::string& run_id) {
    for (auto& s : live_slots(&run_id, std::nullopt)) {
        std::lock_guard lock(s->mutex);
        // Sets no decision: the waiter tests released first and returns none, even where a
        // decision was already stored.
        s->released = true;
        s->cv.notify_all();
    }
}

void ExecutionCore::stop_reviews(const std::string& run_id, std::optional<NodeId> node_id) {
    for (auto& s : live_slots(&run_id, node_id)) {
        std::lock_guard lock(s->mutex);
        if (!s->decision) s->decision = ReviewDecision::stop();
        s->cv.notify_all();
    }
}

bool ExecutionCore::review_pending(uint64_t wait_id) const {
    std::lock_guard lock(wait_mutex);
    for (const auto& weak : review_slots) {
        auto s = weak.lock();
        if (s && s->wait_id == wait_id) return true;
    }
    return false;
}

void ExecutionCore::begin_shutdown() {
    std::vector<std::shared_ptr<ReviewSlot>> live;
    {
        std::lock_guard lock(wait_mutex);
        closing = true;
        for (auto& weak : review_slots) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        // With the list emptied, review_pending is false for these waits before their threads have
        // even woken.
        review_slots.clear();
    }
    // Set before the waits are woken, so a run that resumes from its review already sees
    // transfers_aborted() as true.
    abort_transfers.store(true, std::memory_order_release);
    for (auto& s : live) {
        std::lock_guard lock(s->mutex);
        s->released = true;
        s->cv.notify_all();
    }
}

}  // namespace core
