#include "orvex_engine/io/pdf_reader.h"

#include "orvex_engine/io/reader_guard.h"

#include "support/error.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/text.h"

#include <poppler.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace orvex::io {
namespace {

// A hostile file can nest its outline arbitrarily; beyond this the walk stops
// with a warning instead of growing without bound.
constexpr size_t MAX_OUTLINE_DEPTH = 1000;
constexpr size_t MAX_OUTLINE_ENTRIES = 1000000;

// Opening a document once more costs about as much as reading a few pages, so
// short documents stay on one thread.
constexpr int PAGES_PER_THREAD = 4;
constexpr int MAX_PAGE_THREADS = 8;

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
struct GBytesUnref {
    void operator()(GBytes* p) const {
        if (p) g_bytes_unref(p);
    }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct ActionFree {
    void operator()(PopplerAction* p) const {
        if (p) poppler_action_free(p);
    }
};
struct DestFree {
    void operator()(PopplerDest* p) const {
        if (p) poppler_dest_free(p);
    }
};
struct IndexIterFree {
    void operator()(PopplerIndexIter* p) const {
        if (p) poppler_index_iter_free(p);
    }
};

using DocumentPtr = std::unique_ptr<PopplerDocument, GObjectUnref>;
using PagePtr = std::unique_ptr<PopplerPage, GObjectUnref>;
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ActionPtr = std::unique_ptr<PopplerAction, ActionFree>;
using DestPtr = std::unique_ptr<PopplerDest, DestFree>;
using IndexIterPtr = std::unique_ptr<PopplerIndexIter, IndexIterFree>;

std::optional<int> page_index_from_number(int page_num, int n_pages) {
    // poppler numbers pages from 1 and gives 0 when the page object is not among the pages.
    if (page_num >= 1 && page_num <= n_pages) return page_num - 1;
    return std::nullopt;
}

std::optional<int> destination_page(PopplerDocument* doc, const PopplerAction* action, int n_pages) {
    if (action->type != POPPLER_ACTION_GOTO_DEST) return std::nullopt;
    const PopplerDest* dest = action->goto_dest.dest;
    if (!dest) return std::nullopt;
    if (dest->type != POPPLER_DEST_NAMED) return page_index_from_number(dest->page_num, n_pages);
    if (!dest->named_dest) return std::nullopt;
    DestPtr resolved(poppler_document_find_dest(doc, dest->named_dest));
    if (!resolved) return std::nullopt;
    return page_index_from_number(resolved->page_num, n_pages);
}

// Depth-first, iteratively so that deep nesting cannot exhaust the stack.
void read_outline(PopplerDocument* doc, int n_pages, std::vector<PdfOutlineEntry>& out) {
    std::vector<IndexIterPtr> stack;
    IndexIterPtr root(poppler_index_iter_new(doc));
    if (!root) return;
    stack.push_back(std::move(root));
    size_t visited = 0;
    while (!stack.empty()) {
        PopplerIndexIter* it = stack.back().get();
        const int level = static_cast<int>(stack.size() - 1);
        if (++visited > MAX_OUTLINE_ENTRIES) {
            support::log_line("PDF Outline warning: more than " + std::to_string(MAX_OUTLINE_ENTRIES) +
                              " outline entries");
            return;
        }
        ActionPtr action(poppler_index_iter_get_action(it));
        if (!action) {
            support::log_line("PDF Outline warning: unreadable outline entry");
            return;
        }
        const char* title = action->any.title;
        std::string text = title ? support::text::strip(support::text::replace_invalid_utf8(title)) : "";
        if (!text.empty()) {
            out.push_back(
                PdfOutlineEntry{level, std::move(text), destination_page(doc, action.get(), n_pages)});
        }
        IndexIterPtr child(poppler_index_iter_get_child(it));
        if (child) {
            if (stack.size() >= MAX_OUTLINE_DEPTH) {
                support::log_line("PDF Outline warning: outline nested deeper than " +
                                  std::to_string(MAX_OUTLINE_DEPTH) + " levels");
                return;
            }
            stack.push_back(std::move(child));
            continue;
        }
        while (!stack.empty() && !poppler_index_iter_next(stack.back().get())) stack.pop_back();
    }
}

std::string page_text(PopplerDocument* doc, int index) {
    PagePtr page(poppler_document_get_page(doc, index));
    if (!page) return {};
    CharPtr raw(poppler_page_get_text(page.get()));
    if (!raw) return {};
    // Broken ToUnicode maps can make poppler emit surrogates or overlong codes.
    std::string text = support::text::replace_invalid_utf8(raw.get());
    PopplerRectangle* rects = nullptr;
    guint n_rects = 0;
    // The layout comes from the text poppler has just built and kept with the page.
    if (!poppler_page_get_text_layout(page.get(), &rects, &n_rects)) return text;
    std::unique_ptr<PopplerRectangle, GFree> owned(rects);
    std::vector<detail::CharBox> boxes(n_rects);
    for (guint i = 0; i < n_rects; ++i) boxes[i] = {rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2};
    return detail::separate_words(text, boxes);
}

DocumentPtr open_document(GBytes* bytes, GError** gerror) {
    return DocumentPtr(poppler_document_new_from_bytes(bytes, nullptr, gerror));
}

int available_cpus() {
    return static_cast<int>(support::allowed_cores());
}

int page_threads(int n_pages) {
    int threads = std::min(available_cpus(), MAX_PAGE_THREADS);
    if (const char* env = std::getenv(PDF_THREADS_ENV)) {
        int wanted = 0;
        const char* end = env + std::char_traits<char>::length(env);
        auto [ptr, ec] = std::from_chars(env, end, wanted);
        if (ec == std::errc() && ptr == end && wanted >= 1) threads = std::min(wanted, 64);
    }
    return std::max(1, std::min(threads, (n_pages + PAGES_PER_THREAD - 1) / PAGES_PER_THREAD));
}

// poppler-glib objects must not be shared between threads, so each worker opens
// its own document over the same bytes. Pages are handed out in short
// contiguous runs, as pages differ widely in cost; the texts land by index.
void read_pages_in_parallel(GBytes* bytes, PopplerDocument* main_doc, int n_pages, int threads,
                            std::vector<std::string>& pages) {
    const int run = std::max(1, n_pages / (threads * 4));
    std::atomic<int> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;

    // An exception must not leave a thread; the first one is thrown again after the join.
    auto guarded = [&](auto&& body) {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(n_pages);
        }
    };
    auto work = [&](PopplerDocument* doc) {
        for (;;) {
            const int first = next.fetch_add(run);
            if (first >= n_pages) return;
            const int last = std::min(n_pages, first + run);
            for (int i = first; i < last; ++i) pages[static_cast<size_t>(i)] = page_text(doc, i);
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads - 1));
    try {
        for (int t = 1; t < threads; ++t) {
            workers.emplace_back([&] {
                guarded([&] {
                    DocumentPtr doc = open_document(bytes, nullptr);
                    // A copy that does not open leaves its pages to the others; this thread takes any left.
                    if (doc) work(doc.get());
                });
            });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: the ones started and this one share the pages.
    }
    guarded([&] { work(main_doc); });
    for (std::thread& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

bool read_document(GBytes* bytes, PdfDocument& out, std::string* error) {
    GError* gerror = nullptr;
    DocumentPtr doc = open_document(bytes, &gerror);
    if (!doc) {
        std::string message;
        if (gerror && gerror->domain == POPPLER_ERROR && gerror->code == POPPLER_ERROR_ENCRYPTED) {
            message = "the PDF is password-protected";
        } else if (gerror && gerror->message) {
            message = gerror->message;
        } else {
            message = "the PDF cannot be opened";
        }
        if (gerror) g_error_free(gerror);
        support::set_error(error, std::move(message));
        return false;
    }
    if (gerror) g_error_free(gerror);

    const int n_pages = poppler_document_get_n_pages(doc.get());
    // poppler repairs a truncated file into an empty document; that is damage, not a document.
    if (n_pages <= 0) {
        support::set_error(error, "the PDF has no readable pages (damaged or truncated)");
        return false;
    }
    PdfDocument result;
    result.pages.resize(static_cast<size_t>(n_pages));
    const int threads = page_threads(n_pages);
    if (threads > 1) {
        read_pages_in_parallel(bytes, doc.get(), n_pages, threads, result.pages);
    } else {
        for (int i = 0; i < n_pages; ++i) result.pages[static_cast<size_t>(i)] = page_text(doc.get(), i);
    }

    try {
        read_outline(doc.get(), n_pages, result.outline);
    } catch (const std::exception& e) {
        support::log_line(std::string("PDF Outline warning: ") + e.what());
    }
    out = std::move(result);
    return true;
}

}  // namespace

namespace detail {

std::string separate_words(std::string_view text, const std::vector<CharBox>& boxes) {
    // The text is valid UTF-8 here: every byte but a continuation byte starts a character.
    auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    if (static_cast<size_t>(std::count_if(text.begin(), text.end(), starts_char)) != boxes.size())
        return std::string(text);
    auto apart = [](const CharBox& a, const CharBox& b) {
        if (a.y2 <= a.y1 || b.y2 <= b.y1) return false;  // a box without height tells nothing
        if (b.y1 < a.y2 && b.y2 > a.y1) return b.x1 - a.x2 > WORD_GAP * std::max(a.y2 - a.y1, b.y2 - b.y1);
        // Another line; one above the other (a fraction, an index under an exponent) is one formula.
        return std::min(a.x2, b.x2) <= std::max(a.x1, b.x1);
    };
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    bool after_space = true;
    for (size_t at = 0, k = 0; at < text.size(); ++k) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t len = 1;
        char32_t cp = lead;
        if (lead >= 0x80) {
            len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            len = std::min(len, text.size() - at);
            cp = lead & (0x7F >> len);
            for (size_t n = 1; n < len; ++n) cp = cp << 6 | (static_cast<unsigned char>(text[at + n]) & 0x3F);
        }
        const bool space = support::text::is_space(cp);
        if (!space && !after_space && apart(boxes[k - 1], boxes[k])) out += ' ';
        out.append(text, at, len);
        after_space = space;
        at += len;
    }
    return out;
}

}  // namespace detail

bool read_pdf_bytes(std::string_view data, PdfDocument& out, std::string* error) {
    return guard_reader(error, [&] {
        if (data.empty()) {
            support::set_error(error, "the file is empty");
            return false;
        }
        // The view outlives the document, which is released before returning.
        BytesPtr bytes(g_bytes_new_static(data.data(), data.size()));
        return read_document(bytes.get(), out, error);
    });
}

bool read_pdf(const std::string& path, PdfDocument& out, std::string* error) {
    return guard_reader(error, [&] {
        std::string read_error;
        std::optional<std::string> data = support::read_file(path, &read_error);
        if (!data) {
            support::set_error(error, read_error.empty() ? "cannot read " + path : read_error);
            return false;
        }
        return read_pdf_bytes(*data, out, error);
    });
}

}  // namespace orvex::io
