// The operations of TableProcessor that give a column new values: numeric
// recodes by cut points, and model mappings of text columns.
#include "orvex_engine/data/table_processor.h"

#include "support/log.h"
#include "support/parallel.h"
#include "support/regex.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace orvex {
namespace {

constexpr size_t DEFAULT_BATCH = 30;
constexpr long long MAX_BATCH = 500;
constexpr std::string_view GLOBAL_MODEL = "(Global)";

// The distinct texts of a column's cells and, per cell, the index of its text
// (npos for a missing cell). Sorting and skipping then work on the distinct
// texts only, which keeps a long column with few values cheap.
struct DistinctTexts {
    static constexpr size_t MISSING = std::numeric_limits<size_t>::max();
    std::vector<std::string_view> texts;  // in order of first appearance
    std::vector<size_t> of_cell;

    explicit DistinctTexts(const CellColumn& col) {
        std::unordered_map<std::string_view, size_t> index;
        of_cell.reserve(col.size());
        for (size_t r = 0; r < col.size(); ++r) {
            if (col.is_missing(r)) {
                of_cell.push_back(MISSING);
                continue;
            }
            auto [it, added] = index.try_emplace(col.text(r), texts.size());
            if (added) texts.push_back(it->first);
            of_cell.push_back(it->second);
        }
    }
};

// Which distinct texts the skip pattern matches at their start; none for an
// empty pattern or one that does not compile.
std::vector<bool> skipped_texts(const DistinctTexts& distinct, std::string_view skip_pattern) {
    std::vector<bool> skipped(distinct.texts.size(), false);
    if (skip_pattern.empty()) return skipped;
    auto pattern = support::Regex::compile(skip_pattern);
    if (!pattern) return skipped;
    for (size_t i = 0; i < distinct.texts.size(); ++i)
        skipped[i] = pattern->match(distinct.texts[i]).has_value();
    return skipped;
}

struct MappingPlan {
    DistinctTexts distinct;
    std::vector<bool> skipped;
    std::vector<size_t> to_send;  // distinct indices, sorted by their texts
};

MappingPlan plan_mapping(const CellColumn& col, std::string_view skip_pattern) {
    MappingPlan plan{DistinctTexts(col), {}, {}};
    plan.skipped = skipped_texts(plan.distinct, skip_pattern);
    for (size_t i = 0; i < plan.distinct.texts.size(); ++i)
        if (!plan.skipped[i]) plan.to_send.push_back(i);
    const auto& texts = plan.distinct.texts;
    std::sort(plan.to_send.begin(), plan.to_send.end(),
              [&](size_t a, size_t b) { return texts[a] < texts[b]; });
    return plan;
}

// The new value of each text sent, by distinct index, asked batch by batch.
// A reply of another length leaves its batch's texts as they are (no entry).
std::vector<std::optional<support::json>> map_batches(const MappingPlan& plan, const TextValueMapper& analyst,
                                                      const std::string& guidance, size_t batch_size,
                                                      const RecodeProgress& progress,
                                                      const std::string& batch_text,
                                                      BatchFailures* failures) {
    std::vector<std::optional<support::json>> mapped(plan.distinct.texts.size());
    auto failed = [&](const std::string& why) {
        if (!failures) return;
        ++failures->failed;
        if (failures->reason.empty()) failures->reason = why;
    };
    for (size_t from = 0, batch = 1; from < plan.to_send.size(); from += batch_size, ++batch) {
        const size_t to = std::min(from + batch_size, plan.to_send.size());
        if (progress) progress(batch_text + std::to_string(batch));
        std::vector<std::string> values;
        values.reserve(to - from);
        for (size_t k = from; k < to; ++k) values.emplace_back(plan.distinct.texts[plan.to_send[k]]);
        if (failures) ++failures->batches;
        std::string error;
        std::vector<support::json> reply = analyst.batch_process_text_values(values, guidance, &error);
        if (!error.empty()) {
            failed(error);
            continue;
        }
        if (reply.size() != values.size()) {
            failed(NOT_ONE_VALUE_EACH);
            continue;
        }
        for (size_t k = from; k < to; ++k) mapped[plan.to_send[k]] = std::move(reply[k - from]);
    }
    return mapped;
}

// The column with every cell whose text has a new value replaced by it; the
// other cells, skipped ones included, keep their text, missing ones stay missing.
CellColumn remapped_column(const CellColumn& col, const DistinctTexts& distinct,
                           const std::vector<std::optional<support::json>>& mapped) {
    // Each distinct text's new cell, worked out once.
    std::vector<std::optional<std::string>> cells(distinct.texts.size());
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] = mapped[i] ? mapped_value_text(*mapped[i])
                             : std::optional<std::string>(std::string(distinct.texts[i]));
    CellColumn out;
    out.reserve(col.size(), col.all_text().size());
    for (size_t id : distinct.of_cell) {
        if (id == DistinctTexts::MISSING)
            out.push_missing();
        else
            out.push_cell(cells[id]);
    }
    return out;
}

// The label of a number by the cut points: (bins[i], bins[i+1]] is label i, the
// first interval with its lower edge; "" outside every interval.
std::string_view label_of(double x, const std::vector<double>& bins, const std::vector<std::string>& labels) {
    if (std::isnan(x) || x < bins.front() || x > bins.back()) return {};
    if (x == bins.front()) return labels.front();
    size_t i = std::lower_bound(bins.begin(), bins.end(), x) - bins.begin();  // first edge >= x
    return labels[i - 1];
}

void check_cut_points(const std::vector<double>& bins, const std::vector<std::string>& labels) {
    if (labels.empty() || bins.size() != labels.size() + 1)
        throw std::invalid_argument("Bin labels must be one fewer than the number of bin edges");
    for (size_t i = 1; i < bins.size(); ++i)
        if (!(bins[i - 1] < bins[i])) throw std::invalid_argument("bins must increase monotonically.");
    std::unordered_set<std::string_view> seen;
    for (const auto& label : labels)
        if (!seen.insert(label).second)
            throw std::invalid_argument(
                "labels must be unique if ordered=True; pass ordered=False for duplicate "
                "labels");
}

}  // namespace

void BatchFailures::add(const BatchFailures& other) {
    batches += other.batches;
    failed += other.failed;
    if (reason.empty()) reason = other.reason;
}

std::string BatchFailures::text() const {
    if (failed == 0) return {};
    return std::to_string(failed) + " of " + std::to_string(batches) + " batch(es) failed (" + reason +
           "); their values were left unchanged.";
}

std::optional<std::string> mapped_value_text(const support::json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "True" : "False");
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return format_real(value.get<double>());
    return value.dump();
}

size_t text_batch_size(std::optional<long long> batch_size) {
    if (!batch_size || *batch_size == 0) return DEFAULT_BATCH;
    return static_cast<size_t>(std::clamp(*batch_size, 1LL, MAX_BATCH));
}

TextColumnConfig TextColumnConfig::from_json(const support::json& settings) {
    TextColumnConfig config;
    if (!settings.is_object()) return config;
    auto text = [&](const char* key, std::string& into) {
        auto it = settings.find(key);
        if (it != settings.end() && it->is_string()) into = it->get<std::string>();
    };
    text("guidance", config.guidance);
    text("model", config.model);
    text("skip", config.skip);
    auto size = settings.find("batch_size");
    if (size != settings.end()) {
        if (size->is_number_integer())
            config.batch_size = size->get<long long>();
        else if (size->is_number_float() && std::isfinite(size->get<double>()))
            config.batch_size = static_cast<long long>(size->get<double>());
        else if (size->is_string())
            try {
                config.batch_size = std::stoll(size->get<std::string>());
            } catch (const std::exception&) {
            }
    }
    return config;
}

namespace {

// A text's sort key: its first sixteen bytes (zeros past its end) and its
// length, or WHOLE + 1 for a longer one.
struct TextKey {
    static constexpr size_t WHOLE = 16;
    uint64_t head = 0, next = 0;
    uint32_t length = 0;
};

// Rows below this are sorted on the calling thread alone.
constexpr size_t PARALLEL_SORT_ROWS = 200000;

// Sorts keys stably by less on up to threads threads: each thread sorts one
// run of the keys in place, then neighbouring runs are merged, the left run's
// key first on a tie, so the order is exactly std::stable_sort's.
template <class Key, class Less>
void parallel_stable_sort(std::vector<Key>& keys, size_t threads, const Less& less) {
    const size_t n = keys.size();
    if (threads < 2 || n < PARALLEL_SORT_ROWS) {
        std::stable_sort(keys.begin(), keys.end(), less);
        return;
    }
    std::vector<size_t> bounds(threads + 1);
    for (size_t i = 0; i <= threads; ++i) bounds[i] = n * i / threads;
    support::run_parallel(threads, [&](size_t i) {
        std::stable_sort(keys.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                         keys.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]), less);
    });
    std::vector<Key> merged(n);
    while (bounds.size() > 2) {
        const size_t runs = bounds.size() - 1;
        const size_t pairs = (runs + 1) / 2;
        support::run_parallel(pairs, [&](size_t p) {
            const auto at = [&](size_t b) { return static_cast<std::ptrdiff_t>(bounds[b]); };
            const size_t left = 2 * p;
            if (left + 1 == runs) {  // the odd run out moves over as it is
                std::copy(keys.begin() + at(left), keys.begin() + at(left + 1), merged.begin() + at(left));
                return;
            }
            std::merge(keys.begin() + at(left), keys.begin() + at(left + 1), keys.begin() + at(left + 1),
                       keys.begin() + at(left + 2), merged.begin() + at(left), less);
        });
        std::vector<size_t> next;
        for (size_t b = 0; b < bounds.size(); b += 2) next.push_back(bounds[b]);
        if (next.back() != n) next.push_back(n);
        bounds = std::move(next);
        keys.swap(merged);
    }
}

// The sort keys of a column's rows in table order, read in row blocks side by
// side, and the rows without a key (missing cells) in table order.
template <class Key, class MakeKey>
void sort_keys(size_t rows, size_t threads, const MakeKey& make_key,
               std::vector<std::pair<Key, size_t>>& keys, std::vector<size_t>& last) {
    if (threads < 2 || rows < PARALLEL_SORT_ROWS) threads = 1;
    std::vector<std::vector<std::pair<Key, size_t>>> block_keys(threads);
    std::vector<std::vector<size_t>> block_last(threads);
    support::run_parallel(threads, [&](size_t b) {
        const size_t from = rows * b / threads, to = rows * (b + 1) / threads;
        auto& out = threads == 1 ? keys : block_keys[b];
        auto& missing = threads == 1 ? last : block_last[b];
        out.reserve(to - from);
        for (size_t r = from; r < to; ++r) {
            if (std::optional<Key> key = make_key(r))
                out.emplace_back(*key, r);
            else
                missing.push_back(r);
        }
    });
    if (threads == 1) return;
    keys.reserve(rows);
    for (size_t b = 0; b < threads; ++b) {
        keys.insert(keys.end(), block_keys[b].begin(), block_keys[b].end());
        last.insert(last.end(), block_last[b].begin(), block_last[b].end());
        block_keys[b] = {};
    }
}

}  // namespace

std::optional<std::vector<size_t>> TableProcessor::sort_order(const Table& t, std::string_view col_name,
                                                              bool ascending) {
    auto c = t.column_index(col_name);
    if (t.row_count() == 0 || !c) return std::nullopt;
    const CellColumn& col = t.cells(*c);
    const ColumnType type = t.types[*c];
    const size_t threads = support::loader_threads();
    std::vector<size_t> last;  // missing cells go last, in table order
    std::vector<size_t> present;
    // The keys lie next to each other while sorting, instead of being fetched
    // from anywhere in the column at every comparison.
    if (type != ColumnType::Text) {
        std::vector<std::pair<double, size_t>> keys;
        sort_keys<double>(
            col.size(), threads,
            [&](size_t r) -> std::optional<double> {
                auto v = col.is_missing(r) ? std::nullopt : cell_number(col.text(r), type);
                if (!v || std::isnan(*v)) return std::nullopt;
                return v;
            },
            keys, last);
        if (ascending)
            parallel_stable_sort(keys, threads,
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
        else
            parallel_stable_sort(keys, threads,
                                 [](const auto& a, const auto& b) { return b.first < a.first; });
        present.reserve(col.size());
        for (const auto& k : keys) present.push_back(k.second);
    } else {
        // The first sixteen bytes as two numbers order texts as their bytes do,
        // and with the length they decide between texts of up to sixteen bytes
        // (most names, words, codes) alone; only other ties read the texts.
        std::vector<std::pair<TextKey, size_t>> keys;
        sort_keys<TextKey>(
            col.size(), threads,
            [&](size_t r) -> std::optional<TextKey> {
                if (col.is_missing(r)) return std::nullopt;
                const std::string_view text = col.text(r);
                TextKey key;
                for (size_t i = 0; i < 8; ++i)
                    key.head = (key.head << 8) | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
                for (size_t i = 8; i < 16; ++i)
                    key.next = (key.next << 8) | (i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
                key.length = static_cast<uint32_t>(std::min<size_t>(text.size(), TextKey::WHOLE + 1));
                return key;
            },
            keys, last);
        auto before = [&](const std::pair<TextKey, size_t>& a, const std::pair<TextKey, size_t>& b) {
            if (a.first.head != b.first.head) return a.first.head < b.first.head;
            if (a.first.next != b.first.next) return a.first.next < b.first.next;
            // Both whole in their keys: the shorter is the other's start, zero bytes aside.
            if (a.first.length <= TextKey::WHOLE && b.first.length <= TextKey::WHOLE)
                return a.first.length < b.first.length;
            return col.text(a.second) < col.text(b.second);
        };
        if (ascending)
            parallel_stable_sort(keys, threads, before);
        else
            parallel_stable_sort(keys, threads, [&](const auto& a, const auto& b) { return before(b, a); });
        present.reserve(col.size());
        for (const auto& k : keys) present.push_back(k.second);
    }
    present.insert(present.end(), last.begin(), last.end());
    return present;
}

std::optional<std::string> TableProcessor::sort_by(std::string_view content_str, std::string_view name,
                                                   std::string_view col_name, bool ascending) {
    try {
        const Table t = _content_to_df(content_str);
        auto order = sort_order(t, col_name, ascending);
        if (!order) return std::nullopt;
        return table_content(name, t, *order);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> TableProcessor::recode_column(
    std::string_view content_str, std::string_view name, std::string_view col_name,
    std::string_view new_col_name, const std::vector<double>& bins, const std::vector<std::string>& labels,
    bool overwrite, const ValueOverrides& value_overrides) {
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col_name);
        if (t.row_count() == 0 || !c) return std::nullopt;
        const CellColumn& col = t.cells(*c);
        const ColumnType type = t.types[*c];
        std::vector<std::optional<double>> numbers(col.size());
        bool any = false;
        for (size_t r = 0; r < col.size(); ++r) {
            if (col.is_missing(r)) continue;
            numbers[r] = cell_number(col.text(r), type);
            if (numbers[r] && std::isnan(*numbers[r])) numbers[r].reset();
            any = any || numbers[r].has_value();
        }
        if (!any) throw std::invalid_argument("No numeric data found.");
        check_cut_points(bins, labels);

        // Keys that do not read as numbers label nothing; a later key for the
        // same number wins, as a later assignment would.
        std::vector<std::pair<double, const std::string*>> overrides;
        for (const auto& [key, label] : value_overrides)
            if (auto v = cell_number(key, ColumnType::Text)) overrides.emplace_back(*v, &label);
        auto override_of = [&](double x) -> const std::string* {
            const std::string* found = nullptr;
            for (const auto& [v, label] : overrides)
                if (v == x) found = label;
            return found;
        };

        CellColumn result;
        result.reserve(col.size(), col.all_text().size());
        for (size_t r = 0; r < col.size(); ++r) {
            if (!numbers[r]) {
                result.push_from(col, r);
            } else if (const std::string* label = override_of(*numbers[r])) {
                result.push_back(*label);
            } else {
                result.push_back(label_of(*numbers[r], bins, labels));
            }
        }
        if (overwrite)
            t.set_column(*c, ColumnType::Text, std::move(result));
        else if (auto at = t.column_index(new_col_name))
            t.set_column(*at, ColumnType::Text, std::move(result));
        else
            t.add_column(std::string(new_col_name), ColumnType::Text, std::move(result));
        return _df_to_content(t, name);
    } catch (const std::exception& e) {
        support::log_line(std::string("Recode Error: ") + e.what());
        return std::nullopt;
    }
}

std::optional<ValueMap> TableProcessor::get_text_mapping_for_column(
    std::string_view content_str, std::string_view col, const std::string& guidance,
    std::optional<long long> batch_size, std::string_view skip_pattern, const TextValueMapper* data_analyst,
    const RecodeProgress& progress_callback, BatchFailures* failures) {
    Table t = _content_to_df(content_str);
    auto c = t.column_index(col);
    if (t.row_count() == 0 || !c || !data_analyst) return std::nullopt;
    const MappingPlan plan = plan_mapping(t.cells(*c), skip_pattern);
    ValueMap out;
    if (plan.to_send.empty()) return out;
    // The callback's exception (a cancel) passes through unchanged.
    auto mapped = map_batches(plan, *data_analyst, guidance, text_batch_size(batch_size), progress_callback,
                              "Mapping " + std::string(col) + ": Batch ", failures);
    for (size_t i : plan.to_send) {
        std::string text(plan.distinct.texts[i]);
        out.emplace(text, mapped[i] ? std::move(*mapped[i]) : support::json(text));
    }
    return out;
}

std::string TableProcessor::apply_text_mapping(std::string_view content_str, std::string_view name,
                                               std::string_view col, const ValueMap& value_map) {
    try {
        Table t = _content_to_df(content_str);
        auto c = t.column_index(col);
        if (t.row_count() == 0 || !c || value_map.empty()) return std::string(content_str);
        const CellColumn& cells = t.cells(*c);
        DistinctTexts distinct(cells);
        std::vector<std::optional<support::json>> mapped(distinct.texts.size());
        for (size_t i = 0; i < distinct.texts.size(); ++i) {
            auto it = value_map.find(std::string(distinct.texts[i]));
            if (it != value_map.end()) mapped[i] = it->second;
        }
        t.set_column(*c, ColumnType::Text, remapped_column(cells, distinct, mapped));
        return _df_to_content(t, name);
    } catch (const std::exception& e) {
        support::log_line(std::string("apply_text_mapping error: ") + e.what());
        return std::string(content_str);
    }
}

std::optional<std::string> TableProcessor::apply_llm_transformation(
    std::string_view content_str, std::string_view name, const std::map<std::string, std::string>& header_map,
    const support::json& scale_configs, const TextConfigs& text_configs, const TextValueMapper* data_analyst,
    const RecodeProgress& progress_callback, BatchFailures* failures) {
    (void)scale_configs;  // every caller passes none; numeric scales go through recode_column
    Table t = _content_to_df(content_str);
    if (t.row_count() == 0) return std::nullopt;
    for (const auto& [from, to] : header_map) {
        auto at = t.column_index(from);
        if (at && !t.column_index(to)) t.columns[*at] = to;
    }
    if (data_analyst) {
        for (const auto& [col, config] : text_configs) {
            auto c = t.column_index(col);
            if (!c) continue;
            if (progress_callback) progress_callback("Processing Text: " + col + "...");
            const MappingPlan plan = plan_mapping(t.cells(*c), config.skip);
            if (plan.to_send.empty()) continue;
            std::shared_ptr<const TextValueMapper> own;
            if (!config.model.empty() && config.model != GLOBAL_MODEL)
                own = data_analyst->with_model(config.model);
            const TextValueMapper& analyst = own ? *own : *data_analyst;
            auto mapped = map_batches(plan, analyst, config.guidance, text_batch_size(config.batch_size),
                                      progress_callback, "Transforming " + col + ": Batch ", failures);
            t.set_column(*c, ColumnType::Text, remapped_column(t.cells(*c), plan.distinct, mapped));
        }
    }
    return _df_to_content(t, name);
}

}  // namespace orvex
