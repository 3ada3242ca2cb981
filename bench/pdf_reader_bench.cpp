// Reading PDFs on import: text of every page plus the outline.
#include "orvex_engine/io/pdf_reader.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

std::string corpus_pdf(const char* name) {
    if (const char* dir = std::getenv("VELMORA_CORPUS_DIR")) return std::string(dir) + "/pdf/" + name;
    // The test corpus in this repository.
    const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    return (here / ".." / "tests" / "data" / "corpus" / "pdf" / name).lexically_normal().string();
}

void read_or_fail(benchmark::State& state, const std::string& path, size_t& pages) {
    orvex::io::PdfDocument doc;
    std::string error;
    if (!orvex::io::read_pdf(path, doc, &error)) {
        state.SkipWithError(("cannot read " + path + ": " + error).c_str());
        return;
    }
    pages += doc.pages.size();
    benchmark::DoNotOptimize(doc);
}

// 20 pages of typeset text: the four-page pdfLaTeX document read five times.
void BM_ReadPdf20Pages(benchmark::State& state) {
    const std::string path = corpus_pdf("pdflatex-4-pages.pdf");
    size_t pages = 0;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) read_or_fail(state, path, pages);
    }
    state.SetItemsProcessed(static_cast<int64_t>(pages));
}
BENCHMARK(BM_ReadPdf20Pages)->Unit(benchmark::kMillisecond);

// The large real document: 117 pages, 1.8 MB, nested outline.
void BM_ReadPdfLargeDocument(benchmark::State& state) {
    const std::string path = corpus_pdf("GeoTopo-komprimiert.pdf");
    size_t pages = 0;
    for (auto _ : state) read_or_fail(state, path, pages);
    state.SetItemsProcessed(static_cast<int64_t>(pages));
}
BENCHMARK(BM_ReadPdfLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
