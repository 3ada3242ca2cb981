#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace core {

// The state one run carries with it: its history record's id, its own
// cancellation, the Live Writer overrides it was started with and the nodes it
// has finished with. Overlapping runs each have their own, so stopping one
// never touches another and history writes always name their own record.
class RunContext {
  public:
    explicit RunContext(std::string run_id) : run_id(std::move(run_id)) {}
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const std::string run_id;

    // Set before the run starts and only read afterwards.
    std::map<std::string, std::string> inject_overrides;  // cabinet key -> selection text
    std::map<long long, std::string> model_overrides;     // node id -> model

    bool cancelled() const { return cancel_flag.load(std::memory_order_acquire); }
    // True for the call that cancelled it; a cancel is final.
    bool cancel() { return !cancel_flag.exchange(true, std::memory_order_acq_rel); }

    // Held around a cancelled() test and the history write it allows, and by
    // the cancel that marks the record, so that no write made after a cancel
    // can turn a "cancelled" entry back into "working" or "waiting".
    std::mutex record_mutex;

    // Worker and review nodes this run has finished with in any way. Guarded
    // by the scheduler's queue lock while a flow is executing.
    std::unordered_set<long long> processed;

  private:
    std::atomic<bool> cancel_flag{false};
};

using RunContextPtr = std::shared_ptr<RunContext>;

}  // namespace core
