#pragma once

#include "orvex_engine/agents/vertex_client.h"
#include "orvex_engine/brain/file_cabinet.h"

#include <memory>

namespace orvex {

// The engine hub: the cloud client and the file cabinet that every step shares.
class SwarmBrain {
public:
    // No client means offline: only local models can answer.
    explicit SwarmBrain(std::shared_ptr<const genai::VertexClient> client = nullptr) : client(std::move(client)) {}

    std::shared_ptr<const genai::VertexClient> client;
    FileCabinet file_cabinet;
};

}  // namespace orvex
