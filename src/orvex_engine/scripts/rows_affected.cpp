/*
 * Compares two tables and writes a short text on what changed. It first pairs old and new rows, by
 * position when neither side has labels and otherwise by a text key made from each label. With no
 * pair it reports the new shape; with pairs it counts, for each new column, the pairs whose cells
 * differ from the old column of the same name. Old columns without a namesake are listed last in
 * either case.
 */
#include "orvex_engine/scripts/rows_affected.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvex::scripts {
namespace {

// Each column name of t to its first place: a name looked up among many
// columns costs one step, not one per column.
std::unordered_map<std::string_view, size_t> column_places(const Table& t) {
    // The keys are views into t.columns, so the table must outlive the map unchanged. emplace
    // keeps the first of equal names: columns a, b, a give a the place 0.
    std::unordered_map<std::string_view, size_t> places;
    places.reserve(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) places.emplace(t.columns[i], i);
    return places;
}

// Booleans are told by their first letter, T for 1 and anything else for 0. Text gives none, as do
// digits that cannot be read or do not fit a double.
std::optional<double> number_of(std::string_view t, ColumnType type) {
    switch (type) {
        case ColumnType::Integer:
        case ColumnType::Real: {
            double d = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), d);
            if (r.ec != std::errc()) return std::nullopt;
            return d;
        }
        case ColumnType::Boolean:
            return (!t.empty() && t[0] == 'T') ? 1.0 : 0.0;
        case ColumnType::Text:
            return std::nullopt;
    }
    return std::nullopt;
}

// A key under which equal labels meet: 3 and 3.0 are one label, the text "3" another.
std::string label_key(std::string_view t, bool missing, ColumnType type) {
    if (missing) return "n:";
    if (type == ColumnType::Text) return "s:" + std::string(t);
    if (auto d = number_of(t, type)) {
        // Below 9.0e15 a double holds each whole number exactly and the cast fits, so "3" and
        // "3.0" both become "i:3". A fraction such as 3.5 and larger values keep their own text,
        // as "r:3.5". A true label becomes "i:1" and so meets the number 1.
        if (std::trunc(*d) == *d && std::fabs(*d) < 9.0e15)
            return "i:" + std::to_string(static_cast<long long>(*d));
        return "r:" + std::string(t);
    }
    return "s:" + std::string(t);
}

std::vector<std::string> label_keys(const LabelledTable& t) {
    const size_t n = t.table.row_count();
    std::vector<std::string> keys;
    keys.reserve(n);
    if (!t.labels) {
        // Positions use the same prefix as whole-number labels, so an unlabelled table can be
        // matched with one labelled 0, 1, 2. When a label column is shorter than the table, the
        // remaining rows count as having a missing label.
        for (size_t i = 0; i < n; ++i) keys.push_back("i:" + std::to_string(i));
        return keys;
    }
    const CellColumn& cells = t.labels->cells;
    for (size_t i = 0; i < n; ++i)
        keys.push_back(i < cells.size() ? label_key(cells.text(i), cells.is_missing(i), t.labels->type)
                                        : "n:");
    return keys;
}

bool same_value(const CellColumn& a, ColumnType ta, size_t ra, const CellColumn& b, ColumnType tb,
                size_t rb) {
    const bool ma = a.is_missing(ra), mb = b.is_missing(rb);
    if (ma || mb) return ma && mb;
    const std::string_view va = a.text(ra), vb = b.text(rb);
    // Text equals only text, so the text "3" differs from the number 3. Other types are compared
    // by value when their text differs: integer 3 equals real 3.0.
    if (ta == ColumnType::Text || tb == ColumnType::Text) return ta == tb && va == vb;
    if (ta == tb && va == vb) return true;
    auto na = number_of(va, ta), nb = number_of(vb, tb);
    return na && nb && *na == *nb;
}

}  // namespace

std::string rows_affected_summary(const LabelledTable& before, const LabelledTable& after) {
    const Table& old_t = before.table;
    const Table& new_t = after.table;
    const size_t new_rows = new_t.row_count();
    std::vector<std::string> lines;

    // (old row, new row) for every new row whose label the old table has.
    std::vector<std::pair<size_t, size_t>> shared;
    if (!before.labels && !after.labels) {
        // Positions on both sides: row i meets row i.
        const size_t common = std::min(old_t.row_count(), new_rows);
        shared.reserve(common);
        for (size_t i = 0; i < common; ++i) shared.emplace_back(i, i);
    } else {
        std::unordered_map<std::string, size_t> old_row;
        {
            auto keys = label_keys(before);
            // The first old row with a label stands for that label. Each new row that repeats it
            // is paired with that same old row, so there can be more pairs than old rows.
            for (size_t i = 0; i < keys.size(); ++i) old_row.emplace(std::move(keys[i]), i);
        }
        const auto keys = label_keys(after);
        for (size_t i = 0; i < keys.size(); ++i)
            if (auto it = old_row.find(keys[i]); it != old_row.end()) shared.emplace_back(it->second, i);
    }

    // Also the way for a table without rows on either side, since then nothing can pair.
    if (shared.empty()) {
        lines.push_back(std::to_string(new_rows) + " rows × " + std::to_string(new_t.column_count()) +
                        " cols (new shape)");
        for (const auto& name : new_t.columns)
            lines.push_back("  " + name + ": " + std::to_string(new_rows) + " rows");
    } else {
        // Each column is counted on its own.
        const size_t columns = new_t.column_count();
        // An empty entry marks a column the old table lacks, which must stay apart from a count of
        // 0. Each call of count writes its own entry and only reads the rest, so no call depends
        // on another.
        std::vector<std::optional<size_t>> changed(columns);
        const auto old_places = column_places(old_t);
        const auto count = [&](size_t c) {
            const auto found = old_places.find(new_t.columns[c]);
            if (found == old_places.end()) return;
            const size_t old_c = found->second;
            const CellColumn& a = old_t.cells(old_c);
            const CellColumn& b = new_t.cells(c);
            const ColumnType ta = old_t.types[old_c], tb = new_t.types[c];
            size_t n = 0;
            for (const auto& [ro, rn] : shared)
                if (!same_value(a, ta, ro, b, tb, rn)) ++n;
            changed[c] = n;
        };
        for_each_column(columns, shared.size(), count);
        for (size_t c = 0; c < columns; ++c) {
            const std::string& name = new_t.columns[c];
            if (!changed[c])
                lines.push_back("  " + name + ": +" + std::to_string(new_rows) + " (new)");
            else
                lines.push_back("  " + name + ": " + std::to_string(*changed[c]) + " rows changed");
        }
    }
    std::string dropped;
    const auto new_places = column_places(new_t);
    for (const auto& name : old_t.columns) {
        if (new_places.contains(name)) continue;
        if (!dropped.empty()) dropped += ", ";
        dropped += name;
    }
    if (!dropped.empty()) lines.push_back("  Dropped: " + dropped);

    // Reached when rows were paired but the new table has no columns and none were dropped.
    if (lines.empty())
        return std::to_string(new_rows) + " rows × " + std::to_string(new_t.column_count()) + " cols";
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace orvex::scripts
