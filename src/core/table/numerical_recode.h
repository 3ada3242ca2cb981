#pragma once

#include "core/table/recode_run.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/table_form.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// The Simple strategy's cut points, as fractions of the value range (not
// thirds, not quantiles), and its labels.
inline constexpr double SIMPLE_CUT_LOW = 0.33;
inline constexpr double SIMPLE_CUT_HIGH = 0.66;
inline constexpr const char* RECODE_SUFFIX = "_desc";

// The value overrides text, "0=None; -1=Missing": number -> label, in the order
// first given; a later part with the same number replaces the label. Parts split
// at commas and semicolons; a part without "=" or whose number does not read is ignored.
using NumericOverrides = std::vector<std::pair<double, std::string>>;
NumericOverrides _parse_overrides(std::string_view text);

// "Scale: {min} – {max} | Missing: {pct}%" (min and max as %.3g, the share of
// rows whose cell is missing or not a number with one decimal); none when the
// column has no number.
std::optional<std::string> numeric_info_line(const orvex::Table& table, size_t column);

struct NumericRecodeJob {
    std::string col;
    bool overwrite = false;
    std::string new_col;  // the column itself with overwrite, else the name typed, else col + "_desc"
    bool llm = false;     // strategy "LLM", else "Simple"
    std::string guidance;
    std::optional<std::string> model;  // none for "(Global)"

    static NumericRecodeJob of_row(const std::string& col, bool overwrite, const std::string& new_name,
                                   bool llm, const std::string& guidance, const std::string& model_choice);
};

// Whether some LLM job uses the shared analyst: its model is "(Global)", or the
// analyst has no client to reach the job's own model with.
bool uses_shared_analyst(const std::vector<NumericRecodeJob>& jobs, bool analyst_has_client);

struct CutPoints {
    std::vector<double> bins;
    std::vector<std::string> labels;
};
// -inf, min + range x 0.33, min + range x 0.66, +inf with Low, Medium, High.
CutPoints simple_cut_points(const std::map<std::string, double>& stats);

// Everything a run needs, fixed on the window thread when Run is pressed.
struct NumericRecodeRun {
    std::string content;
    std::string filename;
    std::vector<NumericRecodeJob> jobs;
    NumericOverrides overrides;
    std::shared_ptr<const orvex::ModelRouter> router;  // the shared analyst's; none: offline
    std::string model;                                 // the shared analyst's model name at Run
};

// The columns one after the other, each on the text the previous one gave.
// Looks at abandoned and cancelled before each column; any failure ends the run
// and nothing recoded before it is handed back.
RecodeRunEnd run_numerical_recode(const NumericRecodeRun& run, const RecodeRunHooks& hooks);

}  // namespace core
