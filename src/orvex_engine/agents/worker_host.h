#pragma once

#include "orvex_engine/agents/model_router.h"

#include <memory>
#include <string>

namespace orvex {

// What a worker step needs of the engine hub, so that the step does not
// depend on the hub: the router for its calls and the cabinet's word on which
// media files may be read.
class WorkerHost {
  public:
    // The router for one step; the step keeps it for all its attempts.
    virtual std::shared_ptr<const ModelRouter> step_router() const = 0;
    // True when the cabinet holds the file as a media entry that may be sent.
    virtual bool is_cabinet_media(const std::string& path) const = 0;

  protected:
    ~WorkerHost() = default;
};

}  // namespace orvex
