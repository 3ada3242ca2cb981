#pragma once

#include "core/table/recode_run.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/table_processor.h"
#include "support/json_io.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {
class DataAnalyst;
}

namespace core {

inline constexpr long long TEXT_BATCH_DEFAULT = 30;
inline constexpr long long TEXT_BATCH_MIN = 1;
inline constexpr long long TEXT_BATCH_MAX = 500;

// What the instruction builder tells the model about the task.
inline constexpr const char* TEXT_RECODE_CONTEXT =
    "Table with text columns. Task: recode/standardize/classify text values. The agent will receive a list "
    "of "
    "string values and must return a list of transformed values (1-to-1). Output ONLY the instruction for "
    "that agent.";
inline constexpr const char* TEXT_RECODE_CANCELLED = "User cancelled Text Recode.";

// The failure a progress callback raises to stop the engine when Cancel was pressed.
struct TextRecodeCancelled : std::runtime_error {
    TextRecodeCancelled() : std::runtime_error(TEXT_RECODE_CANCELLED) {}
};

// The batch entry as a whole number (30 when it is not one), held to 1..500.
long long parse_batch_entry(std::string_view entry);

// "Unique: {n} | Missing: {pct}%": the distinct values among cells that are
// neither missing nor blank, with thousands separators, and the share of rows
// whose cell is missing or blank with one decimal; none for a table without rows.
std::optional<std::string> text_info_line(const orvex::Table& table, size_t column);

// The column's distinct texts (missing cells left out, and with a pattern that
// compiles, every value whose trimmed text it matches at the start), sorted by
// character code: what Test samples and Copy uniques copies.
std::vector<std::string> column_uniques(const orvex::Table& table, size_t column,
                                        std::string_view skip_pattern);

// One selected column as Run reads it.
struct TextRecodeColumn {
    std::string col;
    std::string guidance;  // trimmed goal
    long long batch_size = TEXT_BATCH_DEFAULT;
    std::string model = GLOBAL_MODEL_CHOICE;
    std::string skip;  // trimmed pattern
    bool review = false;
};

struct TextRecodeSplit {
    std::vector<TextRecodeColumn> direct;  // changed at once, by the engine's transformation
    std::vector<TextRecodeColumn> review;  // mapped, then reviewed
};
TextRecodeSplit split_columns(const std::vector<TextRecodeColumn>& columns);
orvex::TextConfigs text_configs_of(const std::vector<TextRecodeColumn>& columns);

// The test window's text: "Error: ..." and a blank line when the call failed,
// then "Input -> Output", 40 dashes, and one line per sample value with input
// and output as Python literals ('(none)' for a value without output).
std::string test_result_text(const std::vector<std::string>& sample,
                             const std::vector<support::json>& outputs,
                             const std::optional<std::string>& error = std::nullopt);

// The goal box's new text from the instruction builder's answer.
std::string instruction_or_error(const orvex::DataAnalyst& analyst, const std::string& goal);

// The analyst for a column: its own model on the shared router when it has one
// and the column's model is not "(Global)", else the shared analyst's model.
std::shared_ptr<orvex::DataAnalyst> column_analyst(const std::shared_ptr<const orvex::ModelRouter>& router,
                                                   const std::string& shared_model,
                                                   const std::string& column_model);

struct TextRecodeRun {
    std::string content;  // the table as the dialog was opened
    std::string filename;
    std::vector<TextRecodeColumn> columns;
    std::shared_ptr<const orvex::ModelRouter> router;  // the shared analyst's; none: offline
    std::string model;                                 // the shared analyst's model name at Run
};

struct TextRecodeHooks : RecodeRunHooks {
    // The no-review step's table: the dialog's working text from now on.
    std::function<void(const std::string&)> direct_done;
    // One review column's mapping (possibly empty).
    std::function<void(const std::string& col, const orvex::ValueMap&)> mapping;
};

// The no-review columns in one engine transformation, then each review column's
// mapping. Finished with the table when there are no review columns,
// ReviewsDone otherwise; either with the batches whose reply could not be read
// (their values left as they were) in `failures`. A cancel ends the engine call at its next progress
// message (the model call in flight completes first).
RecodeRunEnd run_text_recode(const TextRecodeRun& run, const TextRecodeHooks& hooks);

}  // namespace core
