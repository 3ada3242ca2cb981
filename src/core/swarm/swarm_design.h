#pragma once

#include "core/workspace/graph_model.h"
#include "orvex_engine/agents/genai_types.h"
#include "support/json_io.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
class FileCabinet;
class SwarmBrain;
}  // namespace orvex

// The Build Swarm designer without widgets: the texts sent to the model, the
// cleaning of its reply, and the design's parse and placement on the graph.
// A design is data written by a model: its names become titles, its prompts
// are stored as typed, and nothing in it reads a file or starts a run.
namespace core {

inline constexpr const char* DESIGN_DOC_FOLDER = "docs";
inline constexpr const char* DESIGN_DOC_FILE = "DREVANT_DESIGN.md";

// Stands in for the design reference when its file is missing.
inline constexpr const char* BUILTIN_DESIGN_REFERENCE =
    "Velmora uses Data Source nodes (files), Worker nodes (LLM steps), and Review nodes (human approval). "
    "Connect outputs to inputs. In prompts use {{FILE:name}} or {{NODE:id}}. Recommend a workflow as JSON: "
    "{\"description\": \"...\", \"data_sources\": [\"file\"], \"workers\": [{\"title\": \"...\", \"prompt\": "
    "\"...\", \"connect_from\": [\"file\" or 1]}, ...], \"connections\": [[from, to], ...]}.";

inline constexpr const char* DESIGN_USE_CASE_PLACEHOLDER =
    "e.g. I want to use the PDF in my cabinet. Go through each section and search for specific references.";
inline constexpr const char* DESIGN_LOCAL_WARNING =
    "Using a local model: it may not follow very detailed guidance. Deep Cache is disabled for local models.";
inline constexpr const char* DESIGN_EMPTY_FILE_LIST = "(Empty \u2014 add files in File Cabinet)";

// Status texts of the designer window.
inline constexpr const char* DESIGN_STATUS_NO_USE_CASE = "Please describe your use case.";
inline constexpr const char* DESIGN_STATUS_ASKING = "Asking LLM for a workflow design...";
inline constexpr const char* DESIGN_STATUS_NO_DESIGN_TO_REFINE =
    "Get a recommendation first, or paste a design in the box.";
inline constexpr const char* DESIGN_STATUS_REFINING = "Refining design...";
inline constexpr const char* DESIGN_STATUS_OFFLINE =
    "Connect to Google Cloud or switch to a Local model to continue.";
inline constexpr const char* DESIGN_STATUS_READY = "Recommendation ready.";
inline constexpr const char* DESIGN_STATUS_APPLYING = "Applying...";
inline constexpr const char* DESIGN_STATUS_APPLIED = "Applied. Close or refine.";

inline constexpr const char* DESIGN_ROLE_USER = "user";
inline constexpr const char* DESIGN_ROLE_ASSISTANT = "assistant";

// "{executable folder}/docs/DREVANT_DESIGN.md".
std::string design_doc_path();
// The file's text, read whole; BUILTIN_DESIGN_REFERENCE when it cannot be read.
std::string load_design_doc(const std::string& path);

// The cabinet's root entries (keys without " > ") as the model is told of them.
std::string build_datasource_context(const orvex::FileCabinet* cabinet);
// The left column's labels, one per root entry in key order; one placeholder
// label for an empty cabinet, none when it holds only nested entries.
std::vector<std::string> design_file_labels(const orvex::FileCabinet* cabinet);

struct DesignTurn {
    std::string role;  // DESIGN_ROLE_USER or DESIGN_ROLE_ASSISTANT
    std::string content;
    bool operator==(const DesignTurn&) const = default;
};
using DesignConversation = std::vector<DesignTurn>;

// The first request: reference, data sources and use case.
std::string recommendation_request(const std::string& design_doc, const std::string& context,
                                   const std::string& use_case, bool local_model);
// A follow-up turn.
std::string refinement_request(const std::string& follow_up, const std::string& context, bool local_model);
// One content item per turn; assistant turns go as "model".
std::vector<orvex::genai::Content> design_contents(const DesignConversation& conversation);

// The reply as the recommendation box takes it: a json fence and the prose
// around it removed. None with *error when a leftover fence has no "}" after a "{".
std::optional<std::string> clean_design_reply(const std::string& reply, std::string* error = nullptr);

// What one model call takes with it from the window thread.
struct DesignCall {
    std::string model;
    DesignConversation conversation;
};
struct DesignReply {
    bool ok = false;
    std::string text;    // the box's new content when ok
    std::string status;  // the status line
};
// The model of the choice: the choice itself, else the first visible model, else "".
std::string design_model(const std::string& choice);
// One model call through the hub's router, without generation settings.
DesignReply call_design_model(const orvex::SwarmBrain& hub, const DesignCall& call);

struct ParsedDesign {
    std::optional<support::json> design;  // an object
    std::string reason;                   // why there is none
};
// The span from the first "{" to the last "}" of the box's text, parsed.
ParsedDesign parse_design(const std::string& box_text);

struct AppliedDesign {
    bool ok = false;
    std::string error;  // when not ok; what was placed before the failure stays
    std::vector<NodeId> data_source_ids;
    std::vector<NodeId> worker_ids;
    std::vector<ConnectionRecord> connections;
};
// Places the design's data sources, then its workers, each at the view
// centre, then its resolvable connections on the "right" port; redraws.
// A worker's model is its "model_preference" when the catalogue knows it, else
// the first visible model. With a local model chosen no worker gets cached files.
AppliedDesign apply_design(GraphModel& graph, const support::json& design, bool local_model);

// The window's state of one design talk.
class SwarmDesignSession {
  public:
    explicit SwarmDesignSession(std::string design_doc) : design_doc(std::move(design_doc)) {}

    struct Step {
        std::string status;              // for the status line (may be empty)
        std::optional<DesignCall> call;  // the model call to start, if any
    };

    // "Get recommendation": a new conversation of one user turn.
    Step get_recommendation(const std::string& use_case, const std::string& model_choice,
                            const std::string& context);
    // "Refine", before the follow-up is asked: the box's text joins as an
    // assistant turn. False (with the status) when the box is empty.
    bool begin_refine(const std::string& box_text, std::string* status);
    // After the question: an empty follow-up starts nothing.
    Step finish_refine(const std::string& follow_up, const std::string& model_choice,
                       const std::string& context);
    // "Apply to graph": each status in turn goes to on_status ("Applying..."
    // before the placement); true when the design was placed and the apply
    // callback is due. A press while an apply runs does nothing.
    bool apply(GraphModel& graph, const std::string& box_text, bool local_model,
               const std::function<void(const std::string&)>& on_status);

    const std::string& reference() const { return design_doc; }
    const DesignConversation& conversation() const { return talk; }
    bool building() const { return _building; }

  private:
    std::string design_doc;
    DesignConversation talk;
    bool _building = false;
};

}  // namespace core
