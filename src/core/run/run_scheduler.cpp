/*
 * Starts runs of the graph, decides when each of their nodes may execute, and cancels them. Plans,
 * branches and Live Writer runs go through execute_graph_flow, which passes over the nodes until
 * none is left or none is ready; a single-node run calls the executor directly. In a flow, workers
 * with a local model become jobs for one background thread, and other nodes execute on the flow's
 * own thread. queue_mutex guards jobs, runs, flows, active and each run's processed set. worker_cv
 * wakes the background thread, and flow_cv wakes flows that wait for a job, so a change they wait
 * for must be followed by a notify.
 */
#include "core/run/run_scheduler.h"

#include "orvex_engine/agents/model_router.h"
#include "support/http.h"
#include "support/log.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace core {
namespace {

// Keeps a node without a title key apart from one that has a title, which title() alone would not
// show since it returns a string either way.
std::optional<std::string> stored_title(const NodeRecord& node) {
    if (!node.to_json().contains("title")) return std::nullopt;
    return node.title();
}

// What one pass of a flow knows of the canvas: the nodes on it and the
// incoming edges of each, in connection order. Built once per pass.
struct PassIndex {
    struct Info {
        bool data_source = false;
        // A node with this set starts in a flow without waiting for its inputs.
        bool flexible = false;
    };
    std::unordered_map<NodeId, Info> on_canvas;
    // Can name sources that are not on the canvas, so readers look each id up in on_canvas first.
    std::unordered_map<NodeId, std::vector<NodeId>> incoming;

    // One graph read supplies nodes and edges, so they match each other. Building again for each
    // pass lets canvas edits made during a run take effect in the next pass.
    void build(const GraphModel& graph) {
        on_canvas.clear();
        // Empties the lists but keeps the map entries, so their storage is reused; a target that
        // lost its edges just has an empty list.
        for (auto& [target, sources] : incoming) sources.clear();
        graph.read([&](const std::vector<NodeRecord>& nodes, const std::vector<ConnectionRecord>& edges) {
            on_canvas.reserve(nodes.size());
            for (const auto& node : nodes) {
                Info info;
                info.data_source = node.type() == NODE_TYPE_DATA_SOURCE;
                const auto& map = node.to_json();
                // A missing or non-object data value leaves flexible false.
                if (auto d = map.find("data"); d != map.end() && d->is_object()) {
                    if (auto f = d->find("flexible_inputs"); f != d->end()) info.flexible = is_truthy(*f);
                }
                on_canvas.emplace(node.id(), info);
            }
            for (const auto& edge : edges) incoming[edge.target].push_back(edge.source);
        });
    }
};

}  // namespace

// Marks a run as under way for as long as the scope lives, which is what cancel_all_runs and
// runs_under_way go by. Scopes of one run may nest; the entry goes when the last of them ends.
class RunScheduler::ActiveScope {
  public:
    ActiveScope(RunScheduler& scheduler, const RunContextPtr& run) : scheduler(scheduler), run(run.get()) {
        std::lock_guard lock(scheduler.queue_mutex);
        ActiveRun& entry = scheduler.active[this->run];
        // The entry shares ownership of the run, so the raw pointer used as its key stays valid
        // while the entry exists.
        entry.run = run;
        ++entry.depth;
    }
    ~ActiveScope() {
        std::lock_guard lock(scheduler.queue_mutex);
        auto it = scheduler.active.find(run);
        if (it != scheduler.active.end() && --it->second.depth == 0) scheduler.active.erase(it);
    }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;

  private:
    RunScheduler& scheduler;
    const RunContext* run;
};

OptOutQuestion execution_warning_question() {
    OptOutQuestion q;
    q.title = "Execute Plan \u2014 Warning";
    q.heading = "\u26A0\uFE0F This will execute the current plan.";
    q.message =
        "Executing the plan may launch many workers in parallel.\n\n"
        "This can consume significant local resources and/or incur API costs\n"
        "with your configured GenAI / Vertex models.";
    q.opt_out_label = "Do not show this warning again";
    q.confirm_label = "I understand, execute plan";
    q.cancel_label = "Cancel";
    return q;
}

RunScheduler::RunScheduler(ExecutionCore& core) : core(core), executor(core) {
    // Started in the constructor body, when all members are initialised, because the thread uses
    // them at once. The abort scope lets the program's close end a transfer this thread is waiting
    // on.
    worker = std::thread([this] {
        support::http::AbortScope abortable(this->core.abort_flag());
        ollama_worker();
    });
}

RunScheduler::~RunScheduler() {
    shutdown();
}

// A missing is_connected callback counts as offline and a missing prompter as a refusal, so with
// neither set the answer is false.
bool RunScheduler::offline_question() {
    const bool connected = core.is_connected && core.is_connected();
    if (connected) return true;
    return core.prompter && core.prompter->ask_yes_no("Offline", "Continue anyway?");
}

std::string RunScheduler::current_run_id() const {
    // Held until the id has been copied, since the pointer refers to a record the history may
    // replace.
    auto lock = core.history.lock();
    const RunRecord* current = core.history.current_run();
    return current ? current->run_id : std::string();
}

RunContextPtr RunScheduler::start_run(const std::string& run_type) {
    RunContextPtr run = core.new_run_context(core.history.start_new_run(run_type));
    std::lock_guard lock(queue_mutex);
    // From here on cancel_run and cancel_waiting_node can find the run by its id.
    runs[run->run_id] = run;
    return run;
}

RunContextPtr RunScheduler::run_context(const std::string& run_id) const {
    std::lock_guard lock(queue_mutex);
    auto it = runs.find(run_id);
    return it == runs.end() ? nullptr : it->second;
}

size_t RunScheduler::queued_jobs() const {
    std::lock_guard lock(queue_mutex);
    return jobs.size();
}

void RunScheduler::notify_history_changed() {
    if (on_history_changed) on_history_changed();
}

// Returns as soon as the flow has been handed to run_tasks; an empty result means that no run was
// started.
std::optional<std::string> RunScheduler::run_plan() {
    if (closing) return std::nullopt;
    if (!offline_question()) return std::nullopt;
    if (!skip_warning) {
        // Has three states: empty is a refusal, false confirms this time only, and true confirms
        // and silences the warning from now on.
        std::optional<bool> confirmed;
        if (core.execution_warning) {
            confirmed = core.execution_warning();
        } else if (!core.prompter) {
            // Not a refusal: with nobody to ask, the plan goes ahead and the warning stays
            // enabled.
            confirmed = false;
        } else if (const OptOutAnswer answer = core.prompter->ask_with_opt_out(execution_warning_question());
                   answer.confirmed) {
            confirmed = answer.opt_out;
        }
        if (!confirmed) return std::nullopt;
        // Lasts until the program ends; it is never saved.
        if (*confirmed) skip_warning = true;
    }
    RunContextPtr run = start_run(RUN_TYPE_FULL_PLAN);
    // The run is captured by value so that its context outlives this call. The node list is read
    // when the task starts, not when the plan was requested.
    run_tasks.start(RUN_TYPE_FULL_PLAN, [this, run](support::TaskContext&) {
        support::http::AbortScope abortable(core.abort_flag());
        execute_graph_flow(run, core.graph.nodes(), false);
    });
    return run->run_id;
}

// Executes on the caller's thread. The run id comes back even if the node is missing, is a data
// source or is not ready; only an empty result means that no run was started.
std::optional<std::string> RunScheduler::run_specific_node(NodeId nid,
                                                           const std::optional<std::string>& run_type) {
    if (closing) return std::nullopt;
    if (!offline_question()) return std::nullopt;
    RunContextPtr run = start_run(run_type.value_or("Single Node: " + std::to_string(nid)));
    ActiveScope under_way(*this, run);
    const auto node = core.graph.node(nid);
    if (!node) return run->run_id;
    run->write_if_current([&] {
        core.history.register_nodes({NodeRef{nid, stored_title(*node)}}, run->run_id);
    });
    if (node->type() == NODE_TYPE_DATA_SOURCE) return run->run_id;
    // A Test Run fans out to at most the node's "Test Agents Max" sub-agents.
    if (run_type == TEST_RUN_LABEL)
        run->sub_agent_limit = static_cast<size_t>(node->data().max_agents_for_test());

    PassIndex index;
    index.build(core.graph);
    bool ready = true;
    // No other node executes in this run, so an upstream worker or review must already have a
    // stored result. Data sources do not block, because the executor copies their text in itself.
    for (NodeId source : index.incoming[nid]) {
        auto it = index.on_canvas.find(source);
        if (it == index.on_canvas.end() || it->second.data_source) continue;
        if (!core.runtime_results.contains(source)) {
            ready = false;
            break;
        }
    }
    // A local model is called right here, outside the queue.
    if (ready && !run->cancelled()) executor.run_node_logic(*node, *run);
    core.history.save_history();
    return run->run_id;
}

// Walks breadth-first along outgoing edges; the seen set ends the walk on cycles. With workers 1
// to 4 and edges 1->2, 2->3 and 4->3, a call for 1 gives 1, 2 and 3, with 3 as the leaf.
std::vector<NodeRecord> RunScheduler::branch_of(NodeId nid, std::vector<NodeId>* leaf_ids) const {
    const GraphSnapshot graph = core.graph.snapshot();
    std::unordered_map<NodeId, std::vector<NodeId>> outgoing;
    for (const auto& edge : graph.connections) outgoing[edge.source].push_back(edge.target);
    std::unordered_set<NodeId> seen{nid};
    std::deque<NodeId> queue{nid};
    while (!queue.empty()) {
        const NodeId id = queue.front();
        queue.pop_front();
        for (NodeId next : outgoing[id]) {
            if (seen.insert(next).second) queue.push_back(next);
        }
    }
    // The branch is in the snapshot's node order, not in walk order, and ids that only edges
    // mention drop out here.
    std::vector<NodeRecord> branch;
    for (const auto& node : graph.nodes) {
        if (seen.count(node.id())) branch.push_back(node);
    }
    if (leaf_ids) {
        // Built from the branch and not from seen, so an edge to a node that is gone does not keep
        // its source from being a leaf.
        std::unordered_set<NodeId> members;
        for (const auto& node : branch) members.insert(node.id());
        for (const auto& node : branch) {
            if (node.type() == NODE_TYPE_DATA_SOURCE) continue;
            const auto& targets = outgoing[node.id()];
            // In a branch that is one closed loop each node feeds another, so no leaf is reported.
            const bool feeds_branch =
                std::any_of(targets.begin(), targets.end(), [&](NodeId t) { return members.count(t) != 0; });
            if (!feeds_branch) leaf_ids->push_back(node.id());
        }
    }
    return branch;
}

std::optional<std::string> RunScheduler::run_branch(NodeId nid) {
    if (closing) return std::nullopt;
    if (!offline_question()) return std::nullopt;
    RunContextPtr run = start_run("Branch: " + std::to_string(nid));
    // Passing true keeps the stored results, which lets sources outside the branch satisfy its
    // nodes.
    execute_graph_flow(run, branch_of(nid), true);
    return run->run_id;
}

// Executes the branch on the caller's thread and hands back what its leaves produced. An exception
// becomes outcome.error with nothing else set; a branch with nothing to run, a closing program or
// a reload gives an empty outcome without an error.
RunScheduler::LiveWriterOutcome RunScheduler::run_live_writer_branch(
    NodeId node_id, const std::string& selection_text, const std::string& inject_file_key,
    const std::optional<std::string>& model_override) {
    LiveWriterOutcome outcome;
    try {
        std::vector<NodeId> leaves;
        const std::vector<NodeRecord> branch = branch_of(node_id, &leaves);
        const bool runnable = std::any_of(branch.begin(), branch.end(), [](const NodeRecord& n) {
            return n.type() == NODE_TYPE_WORKER || n.type() == NODE_TYPE_REVIEW;
        });
        if (!runnable || closing) return outcome;
        RunContextPtr run = core.new_run_context(
            core.history.start_new_run("Live Writer branch: " + std::to_string(node_id)));
        // The overrides belong to this run alone.
        run->inject_overrides[inject_file_key] = selection_text;
        if (model_override) run->model_overrides[node_id] = *model_override;
        {
            // Entered in the map only after the overrides are set, because other threads may reach
            // the run through it; start_run would have exposed it earlier.
            std::lock_guard lock(queue_mutex);
            runs[run->run_id] = run;
        }
        execute_graph_flow(run, branch, false);
        // The results now belong to another workspace.
        if (run->stale()) return outcome;
        outcome.leaf_ids = leaves;
        // A leaf without a result is still listed, with an empty string.
        for (NodeId leaf : leaves) outcome.results[leaf] = core.runtime_results.get(leaf).value_or("");
    } catch (const std::exception& e) {
        outcome = LiveWriterOutcome{};
        outcome.error = e.what();
    }
    return outcome;
}

// Makes passes in list order and executes each node whose inputs are satisfied. With edges 1->2
// and 2->3 and the list 3, 2, 1 it takes three passes, one node each; with the list 1, 2, 3 a
// single pass does, since processed is consulted anew for each node.
void RunScheduler::execute_graph_flow(const RunContextPtr& run, const std::vector<NodeRecord>& nodes_to_run,
                                      bool preserve_context) {
    ActiveScope under_way(*this, run);
    if (!preserve_context) run->write_if_current([&] { core.runtime_results.clear(); });
    // Points into nodes_to_run, which the caller has to keep alive and unchanged during the call.
    std::vector<const NodeRecord*> run_nodes;
    std::vector<NodeRef> refs;
    std::unordered_set<NodeId> run_ids;
    for (const auto& node : nodes_to_run) {
        if (node.type() == NODE_TYPE_DATA_SOURCE) continue;
        run_nodes.push_back(&node);
        refs.push_back(NodeRef{node.id(), stored_title(node)});
        run_ids.insert(node.id());
    }
    run->write_if_current([&] { core.history.register_nodes(refs, run->run_id); });
    for (const NodeRecord* node : run_nodes) core.set_status(*run, node->id(), NODE_STATUS_IDLE);
    {
        std::lock_guard lock(queue_mutex);
        // Lets cancel_waiting_node mark a node as processed while this flow is still going.
        flows[run->run_id] = run;
    }

    auto is_processed = [&](NodeId id) {
        std::lock_guard lock(queue_mutex);
        return run->processed.count(id) != 0;
    };
    auto processed_count = [&] {
        std::lock_guard lock(queue_mutex);
        return run->processed.size();
    };
    auto mark_processed = [&](NodeId id) {
        std::lock_guard lock(queue_mutex);
        run->processed.insert(id);
    };

    PassIndex index;
    while (processed_count() < run_nodes.size()) {
        if (run->cancelled() || closing) break;
        index.build(core.graph);
        bool progressed = false;
        for (const NodeRecord* node : run_nodes) {
            if (closing || run->cancelled()) break;
            const NodeId id = node->id();
            if (is_processed(id)) continue;

            auto self = index.on_canvas.find(id);
            // The setting on the canvas wins; a node removed since the run began uses the copy the
            // run was given.
            const bool flexible =
                self != index.on_canvas.end() ? self->second.flexible : node->data().flexible_inputs();
            bool ready = true;
            if (!flexible) {
                for (NodeId source : index.incoming[id]) {
                    auto it = index.on_canvas.find(source);
                    if (it == index.on_canvas.end() || it->second.data_source) continue;
                    // A source that belongs to this run must have finished in it, so an older
                    // stored result is not enough. How it finished does not matter: a failed
                    // source does not hold up its successors.
                    const bool blocks = run_ids.count(source) ? !is_processed(source)
                                                              : !core.runtime_results.contains(source);
                    if (blocks) {
                        ready = false;
                        break;
                    }
                }
            }
            if (!ready) continue;
            progressed = true;

            // Read anew because type and model decide the route below, and either may have been
            // edited since the pass began.
            const auto current = core.graph.node(id);
            const NodeRecord& record = current ? *current : *node;
            if (record.type() == NODE_TYPE_WORKER && orvex::is_local_model(effective_model(record, *run))) {
                {
                    // Done before the job is queued; the other way round the worker thread could
                    // start the node first, and "waiting" would overwrite its newer status.
                    std::lock_guard record_lock(run->record_mutex);
                    if (run->cancelled()) break;
                    core.history.update_node_start(id, stored_title(record).value_or("Unknown"),
                                                   QUEUED_FOR_OLLAMA, run->run_id);
                    core.record_node_status(run->run_id, id, NODE_STATUS_WAITING, "");
                }
                std::unique_lock lock(queue_mutex);
                jobs.push_back(Job{run->run_id, id, run});
                worker_cv.notify_one();
                // Wakes when the node is reported or cancelled, when the run is cancelled, or at
                // shutdown. The state is tested under the lock, so a report that comes early is
                // not missed.
                flow_cv.wait(lock, [&] { return run->processed.count(id) || run->cancelled() || stopping; });
                // Needed for the cancel and shutdown cases; after a normal report it changes
                // nothing.
                run->processed.insert(id);
            } else {
                // Returns when the node has ended, so nodes on this path execute one at a time
                // within a flow. Marking it afterwards lets successors later in the same pass
                // start.
                executor.run_node_logic(record, *run);
                mark_processed(id);
            }
        }
        // Ends the flow instead of spinning when the remaining nodes are blocked, for example by a
        // cycle or by an outside source without a result.
        if (!progressed) break;
    }

    {
        std::lock_guard lock(queue_mutex);
        flows.erase(run->run_id);
    }
    core.history.save_history();
}

// Body of the background thread: takes a group of jobs under the lock, then executes them in order
// without it, so new jobs can be queued meanwhile.
void RunScheduler::ollama_worker() {
    for (;;) {
        std::vector<Job> group;
        {
            std::unique_lock lock(queue_mutex);
            worker_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (stopping) return;
            auto model_of = [&](const Job& job) {
                const auto node = core.graph.node(job.node_id);
                return node ? node->data().model() : std::string();
            };
            group.push_back(std::move(jobs.front()));
            jobs.pop_front();
            const std::string model = model_of(group.front());
            // Only neighbours are grouped, which keeps the queue order: models A, A, B, A give the
            // groups A A, then B, then A.
            while (!jobs.empty() && model_of(jobs.front()) == model) {
                group.push_back(std::move(jobs.front()));
                jobs.pop_front();
            }
        }
        // These jobs have left the queue, so clearing or filtering it no longer reaches them. The
        // checks below therefore come before each job, not once per group.
        for (const Job& job : group) {
            if (closing) break;
            if (job.run->cancelled()) {
                mark_node_cancelled(*job.run, job.node_id);
                report_processed(job);
                continue;
            }
            const auto node = core.graph.node(job.node_id);
            const std::string current = current_run_id();
            // A job of a run that a later run has replaced, or whose node is
            // gone, ends as cancelled rather than staying "waiting".
            if (!node || (!current.empty() && current != job.run_id)) {
                mark_node_cancelled(*job.run, job.node_id);
                report_processed(job);
                continue;
            }
            {
                std::lock_guard lock(queue_mutex);
                // cancel_waiting_node may have marked the node while its job was already in this
                // group; the flow has been released then, so no report is needed.
                if (job.run->processed.count(job.node_id)) continue;
            }
            try {
                executor.run_node_logic(*node, *job.run);
            } catch (const std::exception& e) {
                // Recording the error can throw as well, and an exception that left this thread
                // would terminate the program.
                try {
                    std::lock_guard record(job.run->record_mutex);
                    if (!job.run->stale()) {
                        core.graph.set_status(job.node_id, NODE_STATUS_ERROR);
                        // A cancelled run shows the error on the canvas, but its history entry
                        // stays as the cancel wrote it.
                        if (!job.run->cancelled()) {
                            core.history.update_node_output(job.node_id, e.what(), NODE_ERROR,
                                                            support::json(), std::nullopt, job.run_id);
                        }
                    }
                } catch (...) {
                }
            }
            // Needed after success and failure alike; without it the flow would wait until a
            // cancel or shutdown.
            report_processed(job);
        }
    }
}

void RunScheduler::report_processed(const Job& job) {
    {
        std::lock_guard lock(queue_mutex);
        job.run->processed.insert(job.node_id);
    }
    // Wakes all waiters because several flows can share this condition variable, and each has to
    // test its own node.
    flow_cv.notify_all();
}

// Swallows exceptions because the worker loop calls it outside its own try block. Only a reload is
// tested, since callers also use it on runs already cancelled.
void RunScheduler::mark_node_cancelled(RunContext& run, NodeId node_id) {
    try {
        std::lock_guard record(run.record_mutex);
        if (run.stale()) return;
        core.record_node_status(run.run_id, node_id, NODE_STATUS_CANCELLED, NODE_CANCELLED_OUTPUT);
    } catch (...) {
    }
}

// Sets the cancel flag and closes the open history entries in one record section, so no guarded
// node write falls in between. Returns true only to the call that cancelled the run in its current
// workspace; closed receives the node ids, whose canvas status is left to the caller.
bool RunScheduler::cancel_record(RunContext& run, std::vector<NodeId>& closed) {
    const std::string& target = run.run_id;
    std::vector<std::string> marked;
    // Only collects keys; the entries are closed after the loops, when no record is being
    // iterated.
    auto mark_open = [&marked](const RunRecord& rec) {
        for (const auto& [key, entry] : rec.nodes) {
            if (entry.status == NODE_WORKING || entry.status == NODE_PENDING ||
                entry.status == NODE_WAITING) {
                marked.push_back(key);
            }
        }
    };
    std::lock_guard record(run.record_mutex);
    if (!run.cancel()) return false;
    // Its record is no longer in this workspace's history.
    if (run.stale()) return false;
    support::log_line("[System] Cancellation requested...");
    {
        auto lock = core.history.lock();
        RunRecord* current = core.history.current_run();
        // If the target is the current run but has stopped running, neither branch applies:
        // nothing is marked, and the call still returns true.
        if (current && current->run_id == target && current->status == RUN_RUNNING) {
            current->status = RUN_CANCELLED;
            core.history.mark_changed();
            mark_open(*current);
        } else if (!current || current->run_id != target) {
            // An overtaken run. Its status is set before its entries close, or the
            // last closed entry would record it as completed.
            bool open = false;
            for (const auto& earlier : core.history.history()) {
                if (earlier->run_id != target || earlier->status != RUN_RUNNING) continue;
                open = true;
                mark_open(*earlier);
                break;
            }
            // After the loop: the change replaces the record the loop was reading.
            if (open) core.history.set_run_status(target, RUN_CANCELLED);
        }
        for (const std::string& key : marked) {
            core.history.update_node_output(key, NODE_CANCELLED_OUTPUT, NODE_CANCELLED, support::json(),
                                            std::nullopt, target);
        }
    }
    // Keys that are not whole numbers are left out: "12" gives 12, while "12a" stops after 2 of 3
    // characters and is passed over. A key that does not parse or is out of range throws and is
    // passed over too.
    for (const std::string& key : marked) {
        try {
            size_t used = 0;
            const NodeId id = std::stoll(key, &used);
            if (used == key.size()) closed.push_back(id);
        } catch (...) {
        }
    }
    return true;
}

// An empty id means the current run. Returns false for an unknown run, one already cancelled, or
// one whose workspace was reloaded.
bool RunScheduler::cancel_run(const std::string& run_id) {
    const std::string target = run_id.empty() ? current_run_id() : run_id;
    if (target.empty()) return false;
    RunContextPtr run = run_context(target);
    if (!run) return false;
    std::vector<NodeId> closed;
    if (!cancel_record(*run, closed)) return false;
    { std::lock_guard lock(queue_mutex); }
    // The cancel flag is set without queue_mutex, so a flow may have tested it just before and not
    // be asleep yet. Passing through the mutex first makes sure that such a flow is waiting when
    // this notify comes.
    flow_cv.notify_all();
    // Its review window closes, so the wait ends here as a Stop would end it.
    core.stop_reviews(target);
    for (NodeId id : closed) core.set_status(*run, id, NODE_STATUS_CANCELLED);
    core.history.save_history();
    notify_history_changed();
    return true;
}

// Returns how many runs this call cancelled; runs cancelled earlier are not counted.
size_t RunScheduler::cancel_all_runs() {
    std::vector<RunContextPtr> under_way;
    {
        std::lock_guard lock(queue_mutex);
        // Copies the shared pointers so that a run ending meanwhile stays alive, and so that
        // cancel_record is called without queue_mutex held.
        for (const auto& [key, entry] : active) under_way.push_back(entry.run);
    }
    std::vector<std::pair<RunContextPtr, std::vector<NodeId>>> stopped;
    for (const RunContextPtr& run : under_way) {
        std::vector<NodeId> closed;
        if (cancel_record(*run, closed)) stopped.emplace_back(run, std::move(closed));
    }
    if (stopped.empty()) return 0;
    {
        std::lock_guard lock(queue_mutex);
        // Drops the queued jobs of these runs at once; their flows wake through the cancel flag,
        // so nobody waits for a report on them.
        std::erase_if(jobs, [&](const Job& job) {
            return std::any_of(stopped.begin(), stopped.end(),
                               [&](const auto& entry) { return entry.first == job.run; });
        });
    }
    flow_cv.notify_all();
    for (const auto& [run, closed] : stopped) {
        core.release_reviews(run->run_id);
        for (NodeId id : closed) core.set_status(*run, id, NODE_STATUS_CANCELLED);
    }
    core.history.save_history();
    notify_history_changed();
    return stopped.size();
}

size_t RunScheduler::runs_under_way() const {
    std::lock_guard lock(queue_mutex);
    // A cancelled run stays in active until its scope ends, so it is filtered out here.
    return static_cast<size_t>(std::count_if(
        active.begin(), active.end(), [](const auto& entry) { return !entry.second.run->cancelled(); }));
}

// Cancels one node while its run goes on, whether its job is still queued or already executing. An
// id that is not a whole number is ignored.
void RunScheduler::cancel_waiting_node(const std::string& run_id, const std::string& node_id) {
    NodeId id = 0;
    try {
        size_t used = 0;
        id = std::stoll(node_id, &used);
        if (used != node_id.size()) return;
    } catch (...) {
        return;
    }
    RunContextPtr run;
    {
        std::lock_guard lock(queue_mutex);
        std::erase_if(jobs, [&](const Job& job) { return job.run_id == run_id && job.node_id == id; });
        // Counts the node as finished, which releases a flow waiting for it and also lets its
        // successors in the run start without its result.
        if (auto it = flows.find(run_id); it != flows.end()) it->second->processed.insert(id);
        if (auto it = runs.find(run_id); it != runs.end()) run = it->second;
    }
    flow_cv.notify_all();
    // The token has to be set before the model call returns: record_stopped uses it to tell this
    // cancel from one that ends the whole run.
    if (run) {
        // Ends the node's model call in flight; its executor then leaves the entry cancelled.
        run->cancel_node(id);
        mark_node_cancelled(*run, id);
        // A waiting review ends as its Stop button would end it.
        core.stop_reviews(run_id, id);
    } else {
        // A run from before this program started: its entry is written by id all the same.
        core.record_node_status(run_id, id, NODE_STATUS_CANCELLED, NODE_CANCELLED_OUTPUT);
    }
    core.history.save_history();
    notify_history_changed();
}

// Covers runs started by run_plan; the other entry points execute on their caller's thread and are
// not known to run_tasks.
void RunScheduler::wait_for_runs() {
    run_tasks.wait_all();
}

// Sets the flags, wakes the waiters and ends the transfers before joining, since a join made
// earlier could wait for a sleeping thread or a model call. The destructor calls it again, and
// joinable() keeps the thread from being joined twice.
void RunScheduler::shutdown() {
    {
        std::lock_guard lock(queue_mutex);
        // Set under queue_mutex, with which both waits test it, so neither can miss the wake-up.
        stopping = true;
        closing = true;
        jobs.clear();
    }
    worker_cv.notify_all();
    flow_cv.notify_all();
    // Stops the transfers under way, so the joins below wait for no server.
    core.begin_shutdown();
    if (worker.joinable()) worker.join();
    run_tasks.close();
    // The nodes whose calls were cut off are recorded cancelled.
    core.history.save_history();
}

}  // namespace core
