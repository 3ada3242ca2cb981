#pragma once

#include "core/workspace/graph_model.h"
#include "core/workspace/runtime_results.h"
#include "core/workspace/workspace_generation.h"
#include "orvex_engine/cabinet/file_cabinet.h"

#include <memory>

namespace core {

// The stores of the open workspace that windows, runs and services share: the
// canvas's graph, the file cabinet, the nodes' runtime results and the
// workspace generation. AppCore owns it and it outlives every window. Each
// store has its own lock and its own change signal; none of them knows the
// engine hub, which borrows the cabinet (shared) so that a hub built anew
// after a settings save works on the same entries.
class Workspace {
  public:
    Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    GraphModel& graph() { return graph_model; }
    const GraphModel& graph() const { return graph_model; }
    orvex::FileCabinet& cabinet() { return *cabinet_store; }
    const orvex::FileCabinet& cabinet() const { return *cabinet_store; }
    // For an engine hub over this cabinet.
    const std::shared_ptr<orvex::FileCabinet>& shared_cabinet() const { return cabinet_store; }
    RuntimeResults& runtime_results() { return results; }
    const RuntimeResults& runtime_results() const { return results; }
    // Grows at every reload; runs note it at their start.
    const std::shared_ptr<WorkspaceGeneration>& generation() const { return generation_counter; }

  private:
    GraphModel graph_model;
    std::shared_ptr<orvex::FileCabinet> cabinet_store;
    RuntimeResults results;
    std::shared_ptr<WorkspaceGeneration> generation_counter;
};

}  // namespace core
