// Table operations on a 1,000,000-row, 8-column entry, against loading the same
// CSV into an entry (BM_LoadCsv), which is the yardstick: an operation from entry
// text to entry text should stay within three times the load.
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using orvex::TableProcessor;

// The generator of csv_loader_bench: integers (some with leading zeros), reals
// (some in exponent form), booleans, short text from a small vocabulary, quoted
// text with separators, quotes and line breaks, and codes.
std::string make_csv(size_t rows) {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static const char* WORDS[] = {"alpha", "beta",  "gamma", "delta", "north", "south", "river",  "stone",
                                  "paper", "glass", "orbit", "cedar", "maple", "ember", "quartz", "velvet"};
    std::string s;
    s.reserve(rows * 84 + 64);
    s += "id,qty,price,ratio,active,name,note,code\n";
    char buf[64];
    for (size_t i = 0; i < rows; ++i) {
        uint64_t r = next();
        int n = std::snprintf(buf, sizeof buf, "%zu,%s%u,", i + 1, (r & 15) == 0 ? "00" : "",
                              static_cast<unsigned>(r >> 8) % 1000);
        s.append(buf, n);
        unsigned cents = static_cast<unsigned>(r >> 20) % 100000;
        n = std::snprintf(buf, sizeof buf, "%u.%02u,", cents / 100, cents % 100);
        s.append(buf, n);
        if ((r >> 40) % 10 == 0)
            n = std::snprintf(buf, sizeof buf, "%ue-%u,", static_cast<unsigned>(r >> 44) % 1000,
                              static_cast<unsigned>(r >> 54) % 9 + 1);
        else
            n = std::snprintf(buf, sizeof buf, "0.%06u,", static_cast<unsigned>(r >> 30) % 1000000);
        s.append(buf, n);
        s += (r >> 33) & 1 ? "True," : "False,";
        s += WORDS[(r >> 36) % 16];
        s += ' ';
        s += WORDS[(r >> 48) % 16];
        s += ',';
        uint64_t q = next();
        switch (q % 8) {
            case 0:
                s += "\"Said \"\"hello\"\", then left, quickly\",";
                break;
            case 1:
                s += "\"first line\nsecond line, with comma\",";
                break;
            case 2:
                s += "\"a, b, c, and d are listed here\",";
                break;
            default:
                s += WORDS[(q >> 8) % 16];
                s += " notes about ";
                s += WORDS[(q >> 16) % 16];
                s += " and ";
                s += WORDS[(q >> 24) % 16];
                s += ',';
        }
        // Every 50th code is left out: missing cells go through every operation.
        if (i % 50 == 0) {
            s += '\n';
        } else {
            n = std::snprintf(buf, sizeof buf, "AB-%05u\n", static_cast<unsigned>(q >> 32) % 100000);
            s.append(buf, n);
        }
    }
    return s;
}

const std::string& csv_input() {
    static const std::string s = make_csv(1000000);
    return s;
}

const std::string& entry() {
    static const std::string s = *orvex::delimited_to_content(csv_input(), ',', "bench");
    return s;
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(entry().size()));
}

void BM_LoadCsv(benchmark::State& state) {
    const std::string& in = csv_input();
    for (auto _ : state) {
        auto content = orvex::delimited_to_content(in, ',', "bench");
        benchmark::DoNotOptimize(content);
    }
    finish(state);
}
BENCHMARK(BM_LoadCsv)->Unit(benchmark::kMillisecond);

void BM_ContentToDf(benchmark::State& state) {
    for (auto _ : state) {
        orvex::Table t = TableProcessor::_content_to_df(entry());
        benchmark::DoNotOptimize(t);
    }
    finish(state);
}
BENCHMARK(BM_ContentToDf)->Unit(benchmark::kMillisecond);

void BM_ReadWrite(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = TableProcessor::_df_to_content(TableProcessor::_content_to_df(entry()), "bench");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_ReadWrite)->Unit(benchmark::kMillisecond);

void BM_DropColumns(benchmark::State& state) {
    for (auto _ : state) {
        auto out = TableProcessor::drop_columns(entry(), "bench", {"ratio", "note"});
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_DropColumns)->Unit(benchmark::kMillisecond);

void BM_ConcatColumns(benchmark::State& state) {
    for (auto _ : state) {
        auto out = TableProcessor::concat_columns(entry(), "bench", {"name", "code"}, "label", " - ",
                                                  std::vector<bool>{false, true});
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_ConcatColumns)->Unit(benchmark::kMillisecond);

void BM_SubsetFilter(benchmark::State& state) {
    const std::vector<orvex::CellValue> values = {std::string("alpha beta"), std::string("maple ember")};
    for (auto _ : state) {
        auto out = TableProcessor::create_subset_filter(entry(), "bench", "name", values);
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_SubsetFilter)->Unit(benchmark::kMillisecond);

void BM_SubsetNumerical(benchmark::State& state) {
    for (auto _ : state) {
        auto out =
            TableProcessor::create_subset_numerical(entry(), "bench", "price", "Between", "100", "600");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_SubsetNumerical)->Unit(benchmark::kMillisecond);

void BM_SubsetSample(benchmark::State& state) {
    for (auto _ : state) {
        auto out = TableProcessor::create_subset_sample(entry(), "bench", std::nullopt, 0.5, 42);
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_SubsetSample)->Unit(benchmark::kMillisecond);

void BM_UniqueValues(benchmark::State& state) {
    for (auto _ : state) {
        auto out = TableProcessor::get_unique_values(entry(), "code");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_UniqueValues)->Unit(benchmark::kMillisecond);

void BM_ColumnStats(benchmark::State& state) {
    for (auto _ : state) {
        auto out = TableProcessor::get_column_stats(entry(), "price");
        benchmark::DoNotOptimize(out);
    }
    finish(state);
}
BENCHMARK(BM_ColumnStats)->Unit(benchmark::kMillisecond);

}  // namespace
