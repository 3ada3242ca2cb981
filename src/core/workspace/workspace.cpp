/*
 * Creates the cabinet and the generation counter as shared objects.
 */
#include "core/workspace/workspace.h"

namespace core {

Workspace::Workspace()
    : cabinet_store(std::make_shared<orvex::FileCabinet>()),
      generation_counter(std::make_shared<WorkspaceGeneration>()) {}

}  // namespace core
