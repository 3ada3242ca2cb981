#pragma once

// The messages between the program and the script runner (velmora-script-runner):
// a request with the script, its tables and the names it may use, and a reply
// with the outcome and the result table. Tables travel as typed columns (whole
// numbers, reals, true/false, texts) with a missing flag per cell, so a missing
// value stays missing in both directions and no cell passes through text
// parsing on the way.

#include "orvex_engine/data/table_form.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::scripts {

// One column as it crosses: the values of its type and a missing flag per row
// (the value of a missing cell is 0, 0.0, false or "").
struct WireColumn {
    std::string name;
    ColumnType type = ColumnType::Text;
    std::vector<uint8_t> missing;
    std::vector<int64_t> integers;  // Integer
    std::vector<double> reals;      // Real
    std::vector<uint8_t> booleans;  // Boolean
    std::string text;               // Text: the cells end to end
    std::vector<uint64_t> ends;     // Text: each cell's end in text

    size_t size() const { return missing.size(); }
    std::string_view text_at(size_t row) const {
        const uint64_t b = row ? ends[row - 1] : 0;
        return std::string_view(text).substr(b, ends[row] - b);
    }
    void push_text(std::string_view cell, bool is_missing) {
        text.append(cell);
        ends.push_back(text.size());
        missing.push_back(is_missing ? 1 : 0);
    }
};

// A table as a script sees it: its columns and its row labels; no labels
// stands for the positions 0, 1, 2 ...
struct WireTable {
    uint64_t rows = 0;
    std::vector<WireColumn> columns;
    std::optional<WireColumn> labels;
};

// The row labels of a table that came back from a script, in the form the
// program keeps them: a typed column; none for 0, 1, 2 ...
struct RowLabels {
    ColumnType type = ColumnType::Integer;
    CellColumn cells;
};

// A table with the row labels a script left on it.
struct LabelledTable {
    Table table;
    std::optional<RowLabels> labels;
};

WireColumn to_wire(std::string name, ColumnType type, const CellColumn& cells);
WireTable to_wire(const LabelledTable& table);
// Cells in the canonical text of their type (reals in Python's repr).
CellColumn cells_from_wire(const WireColumn& column);
// Column names made unique the way the table reader makes a header unique.
LabelledTable from_wire(const WireTable& table);
// Runs task(0) ... task(columns - 1), one column each, side by side on
// several threads when the table has enough cells for threads to pay.
void for_each_column(size_t columns, uint64_t rows, const std::function<void(size_t)>& task);

// The names a script is given besides its tables.
inline constexpr const char* MODULE_PANDAS = "pd";
inline constexpr const char* MODULE_NUMPY = "np";
inline constexpr const char* MODULE_RE = "re";

// What the runner does with the code: a table script leaves its result under
// `output`; a label mapping runs the code once and calls the function it
// defines (parse_label, else position_for) on every label of the "labels"
// table's first column, each label first cut down by `pattern` when it is not
// blank. Its result is one real column, "position", missing where a label's
// call failed or gave no finite number.
enum class RequestKind : uint8_t { Table = 0, Labels = 1 };

inline constexpr const char* LABELS_TABLE = "labels";
inline constexpr const char* POSITION_COLUMN = "position";

struct ScriptRequest {
    RequestKind kind = RequestKind::Table;
    std::string code;
    std::vector<std::string> modules;                       // of the names above
    std::vector<std::pair<std::string, WireTable>> tables;  // given as pandas tables
    std::string output;                                     // the name read back afterwards
    bool check_source = true;                               // the source check before the run
    bool guard = true;                                      // the guard inside the interpreter
    std::string pattern;                                    // Labels: the label pattern
};

enum class ScriptStatus : uint8_t {
    Ok = 0,
    Refused = 1,      // the source check refused the script
    Failed = 2,       // the script raised an error
    NoResult = 3,     // the output name is unbound or None
    NotATable = 4,    // the output is not a pandas table
    OutOfMemory = 5,  // MemoryError
    Internal = 6,     // the runner itself failed
    TooLarge = 7,     // the result is above the limits of the request
};

struct ScriptReply {
    ScriptStatus status = ScriptStatus::Internal;
    // For Ok, the text of a label pattern that did not compile (labels were
    // then passed whole); else the sentence for the user.
    std::string message;
    std::optional<WireTable> result;
    double startup_seconds = 0;  // interpreter start and imports, until the filter held
    double run_seconds = 0;      // tables in, script, table out
};

// The most columns a script's result may have, as spreadsheet programs keep.
inline constexpr uint64_t MAX_RESULT_COLUMNS = 16'384;

// The sentences of a result refused for its size (the runner's and the program's).
std::string too_many_cells_text(uint64_t rows, uint64_t columns, uint64_t max_cells);
std::string too_many_columns_text(uint64_t columns, uint64_t max_columns);
std::string too_large_text(uint64_t max_bytes);

// The bytes a column takes in a message.
uint64_t encoded_size(const WireColumn& column);

std::string encode_request(const ScriptRequest& request);
std::optional<ScriptRequest> decode_request(std::string_view bytes);
std::string encode_reply(const ScriptReply& reply);
// The size a reply's result table may have. A larger one is refused as soon as
// its counts are read, before anything is sized by them: the reply then has
// status TooLarge, the sentence naming the limit and no result.
struct ReplyLimits {
    uint64_t max_columns = MAX_RESULT_COLUMNS;
    uint64_t max_cells = UINT64_MAX;  // rows × columns
};
std::optional<ScriptReply> decode_reply(std::string_view bytes, const ReplyLimits& limits = {});

}  // namespace orvex::scripts
