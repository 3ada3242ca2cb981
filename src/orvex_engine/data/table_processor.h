#pragma once

#include "orvex_engine/data/table_form.h"
#include "support/json_io.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex {

// A cell value as its column's type reads it: whole number, real, true/false or text.
using CellValue = std::variant<std::int64_t, double, bool, std::string>;

// The text form of a value: 5, 5.0, True, or the text itself.
std::string value_text(const CellValue& value);
// The typed value of a non-missing cell of a column of that type.
CellValue cell_value(std::string_view text, ColumnType type);
// A cell read as a number: numbers as they are, true/false as 1 and 0, a text
// cell when it holds a number (blanks around it allowed); nullopt otherwise.
std::optional<double> cell_number(std::string_view text, ColumnType type);

// The seven figures of get_column_stats over one column's cells; empty when no
// value is left.
std::map<std::string, double> column_stats(const CellColumn& cells, ColumnType type,
                                           const std::vector<CellValue>& exclude_values = {});

// concat_columns' name flags: none (all off), one flag for every column, or one
// flag per listed column (positions past the end count as off).
using HeaderNameFlags = std::variant<std::monostate, bool, std::vector<bool>>;

// Why a batch came back unmapped when the model's reply could not be read.
inline constexpr const char* NOT_A_JSON_LIST = "the model's answer was not a JSON list";
inline constexpr const char* NOT_ONE_VALUE_EACH = "the model's answer did not hold one value per input";

// The batches of a model-backed mapping, and those among them whose values
// stayed as they were because the call failed or its reply could not be read.
struct BatchFailures {
    size_t batches = 0;
    size_t failed = 0;
    std::string reason;  // the first failed batch's

    void add(const BatchFailures& other);
    // "{failed} of {batches} batch(es) failed ({reason}); their values were left
    // unchanged."; "" when none failed.
    std::string text() const;
};

// What the model-driven recodes need of a data analyst: its batch mapping and a
// way to reach another model on the same cloud client. DataAnalyst serves, and
// tests put a fake behind it.
class TextValueMapper {
  public:
    virtual ~TextValueMapper() = default;
    // One item per value, in order: texts, numbers or nulls as the model gave
    // them. A failed call gives the values back (never an error text) and, with
    // error given, sets *error to why (a reply that is not a list:
    // NOT_A_JSON_LIST); *error is left alone otherwise.
    virtual std::vector<support::json> batch_process_text_values(const std::vector<std::string>& values_list,
                                                                 const std::string& guidance,
                                                                 std::string* error = nullptr) const = 0;
    // A mapper on this one's cloud client with another model; nullptr when
    // there is no cloud client.
    virtual std::shared_ptr<const TextValueMapper> with_model(const std::string& model_name) const = 0;
};

// A cell's text form to its new value: a text, another JSON value written in its
// plain form, or null for an empty field.
using ValueMap = std::map<std::string, support::json>;

// A mapped value as a cell: a text as it is, another value in its plain form
// (5, 2.5, True), null as a missing cell.
std::optional<std::string> mapped_value_text(const support::json& value);

// Numeric recode overrides, in the order given: a raw value to its label.
using ValueOverrides = std::vector<std::pair<std::string, std::string>>;

// How one text column is mapped by a model.
struct TextColumnConfig {
    std::string guidance = "Standardize format";
    std::optional<long long> batch_size;  // distinct values per call; none or 0: 30, else held to 1..500
    std::string model = "(Global)";       // the column's own model, or "(Global)" for the analyst's
    std::string skip;                     // cells matching this at their start are left alone; "" for none

    // From {"guidance", "batch_size", "model", "skip"}; absent or null keys keep their defaults.
    static TextColumnConfig from_json(const support::json& settings);
};
// Column name to its settings, applied in this order.
using TextConfigs = std::vector<std::pair<std::string, TextColumnConfig>>;

// Called with a short status text before each step; it may throw to cancel,
// and the exception leaves the operation unchanged.
using RecodeProgress = std::function<void(const std::string&)>;

// The number of distinct values per model call: 30 for none or 0, else held to 1..500.
size_t text_batch_size(std::optional<long long> batch_size);

// Stateless table operations over cabinet entries. A table lives in the cabinet
// only as the text of a SourceTable element; every operation reads that text,
// works on the table and writes a complete new entry text. Nothing here throws.
//
// "Empty" below means a table without rows: a header-only text counts as empty.
// A missing cell stays missing through every operation; only the joined text of
// concat_columns shows it, as "nan".
class TableProcessor {
  public:
    // The table of an entry: the SourceTable element's text when there is one,
    // otherwise the entry's text without its link lines and tags. An empty
    // Table (no columns) when nothing can be read; a header-only text gives
    // columns without rows. shaped: as for read_table_text.
    static Table _content_to_df(std::string_view content_str, const TableShapeHook& shaped = {});

    // The SourceTable element of the table under that name, and nothing else.
    static std::string _df_to_content(const Table& table, std::string_view name);

    // Column names in table order; empty for an empty table.
    static std::vector<std::string> get_columns(std::string_view content_str);
    // Names of the integer and real columns (not true/false) in table order.
    static std::vector<std::string> get_numeric_columns(std::string_view content_str);

    // "min", "max", "mean", "median", "std" (divisor n - 1), "p25", "p75" over the
    // cells that read as numbers, less those equal to an excluded value (numbers
    // compare as reals, a true/false value matches true/false cells only, a text
    // never matches). Empty when the table is empty, the column is absent or no
    // value is left.
    static std::map<std::string, double> get_column_stats(std::string_view content_str,
                                                          std::string_view col_name,
                                                          const std::vector<CellValue>& exclude_values = {});

    // Distinct non-missing values, typed, sorted by their text form (10 before 9).
    static std::vector<CellValue> get_unique_values(std::string_view content_str, std::string_view col_name);

    // The listed columns in the order listed, all rows; a name listed twice counts once.
    static std::optional<std::string> create_subset_columns(std::string_view content_str,
                                                            std::string_view name,
                                                            const std::vector<std::string>& columns);

    // Rows whose cell equals one of the values, in table order. Whole numbers and
    // reals compare by value (5 matches 5.0), true/false only true/false, texts
    // only texts (5 does not match the text 5). With output_cols, only those of
    // them that exist, in the order listed (all columns when none of them exists).
    static std::optional<std::string> create_subset_filter(std::string_view content_str,
                                                           std::string_view name, std::string_view col_name,
                                                           const std::vector<CellValue>& values_to_keep,
                                                           const std::vector<std::string>& output_cols = {});

    // Rows whose cell, read as a number, passes the test: ">", "<", "=" against
    // val1, "Between" val1 and val2 (both ends included); any other operator keeps
    // every row with a number. Rows without a number are dropped and the column
    // is written in its numeric form.
    static std::optional<std::string> create_subset_numerical(
        std::string_view content_str, std::string_view name, std::string_view col_name, std::string_view op,
        std::string_view val1, std::optional<std::string_view> val2 = std::nullopt);

    // A random sample in the order drawn: min(n, rows) rows for a non-zero n,
    // otherwise frac x rows (rounded half to even) for a non-zero frac. The
    // generator is seeded from std::random_device unless a seed is given.
    static std::optional<std::string> create_subset_sample(std::string_view content_str,
                                                           std::string_view name,
                                                           std::optional<long long> n = std::nullopt,
                                                           std::optional<double> frac = std::nullopt,
                                                           std::optional<std::uint64_t> seed = std::nullopt);

    // The listed columns' texts joined row by row into new_col_name (replaced in
    // its place when it exists, else added at the end).
    static std::optional<std::string> concat_columns(std::string_view content_str, std::string_view name,
                                                     const std::vector<std::string>& columns,
                                                     std::string_view new_col_name,
                                                     std::string_view separator = " ",
                                                     const HeaderNameFlags& include_header_names = {});

    // Without / with only the listed columns that exist (keep: in the order listed).
    static std::optional<std::string> drop_columns(std::string_view content_str, std::string_view name,
                                                   const std::vector<std::string>& columns);
    static std::optional<std::string> keep_columns(std::string_view content_str, std::string_view name,
                                                   const std::vector<std::string>& columns);

    // The rows ordered by the column's typed values (numbers by value, true
    // after false, texts by character code); equal values keep their order and
    // missing cells go last in either direction.
    static std::optional<std::string> sort_by(std::string_view content_str, std::string_view name,
                                              std::string_view col_name, bool ascending = true);
    // The row order that sort_by writes, for a table already read (a window
    // that holds it sorts without reading its text again); none when the table
    // has no rows or lacks the column.
    static std::optional<std::vector<size_t>> sort_order(const Table& table, std::string_view col_name,
                                                         bool ascending = true);

    // ---------------------------------------------------------------- recoding

    // The column's numbers turned into labels: label i covers (bins[i], bins[i+1]],
    // the first one its lower edge too; an override whose key reads as a number
    // labels the cells equal to it instead. Cells that are not numbers keep their
    // values. Without overwrite the labels go to new_col_name, a copy of the
    // column (replaced in its place or added at the end). None, printing "Recode
    // Error: ...", for a column without numbers, bins that are not one more than
    // the labels or do not rise strictly, and repeated labels.
    static std::optional<std::string> recode_column(std::string_view content_str, std::string_view name,
                                                    std::string_view col_name, std::string_view new_col_name,
                                                    const std::vector<double>& bins,
                                                    const std::vector<std::string>& labels,
                                                    bool overwrite = false,
                                                    const ValueOverrides& value_overrides = {});

    // The column's distinct texts, less missing cells and cells the skip
    // pattern matches at their start, mapped batch by batch ("Mapping {col}:
    // Batch {i}" before each). A reply of another length maps its batch to
    // itself. None for an empty table, an absent column or no analyst. With
    // failures given, the batches and the failed ones are added to it.
    static std::optional<ValueMap> get_text_mapping_for_column(
        std::string_view content_str, std::string_view col, const std::string& guidance,
        std::optional<long long> batch_size, std::string_view skip_pattern,
        const TextValueMapper* data_analyst, const RecodeProgress& progress_callback = {},
        BatchFailures* failures = nullptr);

    // Every cell of the column whose text is a key of the map takes its value;
    // missing cells stay missing. The input text itself for an empty table, an
    // absent column, an empty map or a failure.
    static std::string apply_text_mapping(std::string_view content_str, std::string_view name,
                                          std::string_view col, const ValueMap& value_map);

    // Each configured column the table has, in order, mapped by the analyst (or
    // by the column's own model when the analyst has a cloud client), with
    // "Processing Text: {col}..." and "Transforming {col}: Batch {i}" reported.
    // The header map and the numeric scales are kept for callers that always
    // pass them empty. None for an empty table. With failures given, the
    // batches and the failed ones are added to it.
    static std::optional<std::string> apply_llm_transformation(
        std::string_view content_str, std::string_view name,
        const std::map<std::string, std::string>& header_map, const support::json& scale_configs,
        const TextConfigs& text_configs = {}, const TextValueMapper* data_analyst = nullptr,
        const RecodeProgress& progress_callback = {}, BatchFailures* failures = nullptr);
};

}  // namespace orvex
