#include "orvex_engine/data/table_form.h"

#include "orvex_engine/data/table_text.h"
#include "support/big_buffer.h"
#include "support/error.h"
#include "support/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

namespace orvex {

using namespace table_text;

namespace {

// How a cell reads as a number, for typing it and for writing it as a real.
struct NumberReading {
    PlainNumber plain = PLAIN_NONE;
    size_t real_size = 0;
    bool from_digits = false;  // no plain number, but read into `digits`
    RealDigits digits;
};

// Read into `n` in place: a reading returned and copied would be read back in
// wide loads from the narrow stores that just wrote it, which stalls.
[[gnu::always_inline]] inline void read_number(std::string_view t, std::string_view within,
                                               NumberReading& n) {
    n.plain = plain_number(t, within, n.real_size);
    if (n.plain == PLAIN_NONE) n.from_digits = read_real_digits(t, within, n.digits);
}

// A non-missing cell of a real column, as read_number read it.
template <class Out>
[[gnu::always_inline]] inline void write_real(Out& out, std::string_view t, const NumberReading& n) {
    if (n.plain != PLAIN_NONE) {
        if (n.real_size > t.size()) {
            out.append(t);
            out.append(".0");
        } else {
            out.append(t.data(), n.real_size);
        }
    } else if (n.from_digits) {
        append_real_digits(out, n.digits);
    } else {
        append_canonical(out, t, ColumnType::Real);
    }
}

// A non-missing cell of a column of any other type.
template <class Out>
[[gnu::always_inline]] inline void write_other(Out& out, const Field& f, ColumnType type,
                                               std::string_view text) {
    if (type == ColumnType::Text) {
        if (f.escaped())
            out.append(f.text);  // already quoted as append_quoted quotes it
        else if (f.needs_quote)
            append_quoted(out, f.text);
        else if (f.text.size() <= 16 && sixteen_readable(f.text, text))
            out.append_short(f.text.data(), f.text.size());
        else
            out.append(f.text);
    } else if (type == ColumnType::Integer && f.text.size() <= 16 && f.text[0] != '-' && f.text[0] != '+' &&
               (f.text[0] != '0' || f.text.size() == 1) && sixteen_readable(f.text, text)) {
        out.append_short(f.text.data(), f.text.size());  // an integer column's cell in its canonical form
    } else {
        append_canonical(out, f.text, type);
    }
}

// The records from the scanner's position that start before `until`, as table
// text with the given column types.
template <class Out>
void write_records(Scanner& sc, const char* until, std::string_view text,
                   const std::vector<ColumnType>& types, Out& out) {
    const size_t ncols = types.size();
    const bool single = ncols == 1;
    Field f;
    bool last = false;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            sc.read_field(f, last);
            if (i) out.push_back('|');
            if (f.text.empty()) {
                if (single) out.append("\"\"");
            } else if (types[i] == ColumnType::Real) {
                NumberReading n;
                read_number(f.text, text, n);
                write_real(out, f.text, n);
            } else {
                write_other(out, f, types[i], text);
            }
            ++i;
        } while (!last);
        for (; i < ncols; ++i) out.push_back('|');
        out.push_back('\n');
    }
}

// The writers' calls on a string that grows as needed.
struct StringSink {
    std::string& out;
    void push_back(char c) { out.push_back(c); }
    void append(const char* s, size_t n) { out.append(s, n); }
    void append(std::string_view s) { out.append(s); }
    void append_short(const char* s, size_t n) { out.append(s, n); }
};

// ---------------------------------------------------------------- the text in pieces
//
// A large text is cut into pieces of whole records that threads check, type and
// write side by side. The types the first rows give are taken as a guess, and
// each piece writes its table text in those types while it types its cells: a
// draft in a window of the output buffer of its own, sized from what the
// first rows take as table text against their own bytes. When every column
// ends up with its guessed type, the drafts are moved together and are the
// output. A cell that proves a guess wrong, or a draft that outgrows its
// window, stops the drafts. The pass also counts the bytes each piece's table
// text takes for every type a column may still get, so that the output is
// then sized exactly and each piece writes its own slice of it in place, once
// the types are known.

// What the records of one piece hold in one column.
struct ColumnTally {
    uint8_t kinds = KIND_ANY;
    bool has_value = false;
    size_t missing = 0;
    std::array<size_t, 4> bytes{};  // table text of the non-missing cells, by ColumnType
};

// What every pass over a piece keeps: the records from `begin` up to `stop`,
// the first record start at or past the next piece's begin, and what made the
// reading fail.
struct PieceSpan {
    const char* cut = nullptr;  // where the text was cut for the piece
    const char* begin = nullptr;
    const char* stop = nullptr;
    size_t rows = 0;
    std::optional<std::string> error;
};

// The one loop of every pass over a piece: reads its records from its begin up
// to the first record start at or past `until`, handing each field within the
// columns to cell(column, field) and each record's end to row(fields). A quote
// left open or a record with more fields than columns ends the reading with
// the error in piece.error; otherwise piece.rows counts the records and
// piece.stop is where the next piece begins. Inlined into each pass, where the
// scanner's constants stay at hand.
template <class Cell, class Row>
[[gnu::always_inline]] inline void scan_piece(std::string_view text, char sep, size_t ncols,
                                              const char* until, Scanner::Escapes escapes, PieceSpan& piece,
                                              Cell&& cell, Row&& row) {
    // Counted here and stored once: the pieces lie side by side in their
    // vector, and a count stored on every record would share cache lines with
    // the pieces other threads are reading.
    size_t rows = 0;
    piece.error.reset();
    Scanner sc(text, sep, piece.begin, escapes);
    Field f;
    bool last = false;
    while (sc.begin_record() && sc.record_start() < until) {
        size_t i = 0;
        do {
            if (!sc.read_field(f, last)) {
                piece.rows = rows;
                piece.error = unterminated(sc);
                return;
            }
            if (i < ncols) cell(i, f);
            ++i;
        } while (!last);
        if (i > ncols) {
            piece.rows = rows;
            piece.error = too_many_fields(ncols, sc, i);
            return;
        }
        row(i);
        ++rows;
    }
    piece.rows = rows;
    piece.stop = sc.record_start();
}

struct Piece : PieceSpan {
    std::vector<ColumnTally> columns;
    size_t draft_at = 0, draft_bytes = 0;
    size_t out_at = 0, out_bytes = 0;
};

// The column types guessed from the first rows, and what every cell of a
// column must allow for the column to keep its guessed type.
struct TypeGuess {
    // A column without a value in those rows is guessed text: it stays so
    // while its cells are missing or no number and no true or false.
    static constexpr uint8_t NO_VALUE = 0x80;
    std::vector<ColumnType> types;
    std::vector<uint8_t> needs;  // the kind its type needs, 0 for text
    // A draft's window in sixteenths of its piece's input: the table text
    // those rows take in the guessed types against their own bytes, with a
    // quarter to spare, between 17/16 and 24/16.
    size_t window_16ths = 24;

    // Whether a cell of the given kinds leaves the column its guessed type.
    bool holds(size_t column, uint8_t kinds) const {
        const uint8_t n = needs[column];
        return n == NO_VALUE ? kinds == 0 : (kinds & n) == n;
    }
};

// Where the pieces write their drafts: the output buffer, past the front, a
// window for each piece from where the text was cut for it to the next cut.
struct Drafts {
    const TypeGuess& guess;
    const char* body;
    size_t front;
    char* data;
    std::atomic<bool> wrong{false};  // a cell proved the guess wrong, or a draft outgrew its window

    // Where in the buffer the window of a cut at x begins.
    size_t at(const char* x) const {
        const size_t in = static_cast<size_t>(x - body);
        return front + in / 16 * guess.window_16ths + in % 16 * guess.window_16ths / 16;
    }
};

size_t type_slot(ColumnType type) {
    return static_cast<size_t>(type);
}

size_t quoted_size(std::string_view s) {
    return s.size() + 2 + static_cast<size_t>(std::count(s.begin(), s.end(), '"'));
}

// The pass over one piece: its records checked, each column's kinds and bytes
// tallied, and, given the drafts, its draft written in the guessed types until
// the drafts stop.
void tally_piece(std::string_view text, char sep, size_t ncols, const char* until, Drafts* drafts,
                 Piece& piece) {
    piece.columns.assign(ncols, ColumnTally{});
    bool writing = drafts && !drafts->wrong.load(std::memory_order_relaxed);
    const TypeGuess* guess = drafts ? &drafts->guess : nullptr;
    piece.draft_at = drafts ? drafts->at(piece.cut) : 0;
    char* const draft = drafts ? drafts->data + piece.draft_at : nullptr;
    SliceSink out(draft, drafts ? drafts->data + drafts->at(until) : nullptr);
    const bool single = ncols == 1;
    scan_piece(
        text, sep, ncols, until, Scanner::Escapes::Keep, piece,
        [&](size_t i, const Field& f) {
            ColumnTally& c = piece.columns[i];
            if (writing && i) out.push_back('|');
            if (f.text.empty()) {
                ++c.missing;
                if (writing && single) out.append("\"\"");
                return;
            }
            c.has_value = true;
            // An escaped field is written as it stands, already quoted.
            c.bytes[type_slot(ColumnType::Text)] +=
                f.needs_quote && !f.escaped() ? quoted_size(f.text) : f.text.size();
            uint8_t kinds = 0;  // what this cell allows; none once the column is text
            NumberReading n;
            if (f.escaped()) {
                c.kinds = 0;  // a text with quotes is no number and no true or false
            } else if (c.kinds) {
                read_number(f.text, text, n);
                if (n.plain == PLAIN_INTEGER) {
                    kinds = KIND_INT | KIND_REAL;
                    c.bytes[type_slot(ColumnType::Integer)] += f.text.size();
                    c.bytes[type_slot(ColumnType::Real)] += n.real_size;
                } else if (n.plain == PLAIN_DECIMAL) {
                    kinds = KIND_REAL;
                    c.bytes[type_slot(ColumnType::Real)] += n.real_size;
                } else if (n.from_digits) {
                    kinds = KIND_REAL;  // as classify types it
                    c.bytes[type_slot(ColumnType::Real)] += real_digits_size(n.digits);
                } else {
                    NumberSyntax syntax;
                    kinds = classify(f.text, &syntax);
                    if (c.kinds & kinds & KIND_INT) {
                        CountSink count;
                        append_integer(count, f.text);
                        c.bytes[type_slot(ColumnType::Integer)] += count.n;
                    }
                    if (c.kinds & kinds & KIND_REAL) {
                        CountSink count;
                        append_real(count, f.text, syntax);
                        c.bytes[type_slot(ColumnType::Real)] += count.n;
                    }
                    if (c.kinds & kinds & KIND_BOOL)
                        c.bytes[type_slot(ColumnType::Boolean)] +=
                            f.text[0] == 'T' || f.text[0] == 't' ? 4 : 5;
                }
                c.kinds &= kinds;
            }
            if (!writing) return;
            if (!guess->holds(i, kinds)) {
                writing = false;
                drafts->wrong.store(true, std::memory_order_relaxed);
                return;
            }
            if (guess->types[i] == ColumnType::Real)
                write_real(out, f.text, n);
            else
                write_other(out, f, guess->types[i], text);
        },
        [&](size_t fields) {
            if (!writing) return;
            for (; fields < ncols; ++fields) out.push_back('|');
            out.push_back('\n');
            if (out.overflowed()) drafts->wrong.store(true, std::memory_order_relaxed);
            if (drafts->wrong.load(std::memory_order_relaxed)) writing = false;
        });
    piece.draft_bytes = writing ? static_cast<size_t>(out.position() - draft) : 0;
}

// The bytes of a tallied piece's table text in the given column types.
size_t table_text_bytes(const Piece& p, const std::vector<ColumnType>& types) {
    const size_t ncols = types.size();
    size_t bytes = p.rows * ncols;  // the separators and the line break
    if (ncols == 1) bytes += 2 * p.columns[0].missing;
    for (size_t c = 0; c < ncols; ++c) bytes += p.columns[c].bytes[type_slot(types[c])];
    return bytes;
}

// How many bytes of the body the guess of the column types reads.
constexpr size_t GUESS_BYTES = size_t(1) << 18;

// The column types of the body's first rows.
TypeGuess guess_types(std::string_view text, char sep, size_t ncols, const char* body) {
    Piece first;
    first.begin = body;
    const char* end = text.data() + text.size();
    tally_piece(text, sep, ncols, static_cast<size_t>(end - body) > GUESS_BYTES ? body + GUESS_BYTES : end,
                nullptr, first);
    TypeGuess guess;
    for (size_t c = 0; c < ncols; ++c) {
        const ColumnTally& t = first.columns[c];
        const ColumnType type = first.error ? ColumnType::Text : type_of(t.kinds, t.has_value);
        guess.types.push_back(type);
        guess.needs.push_back(first.error || !t.has_value   ? TypeGuess::NO_VALUE
                              : type == ColumnType::Integer ? KIND_INT
                              : type == ColumnType::Real    ? KIND_REAL
                              : type == ColumnType::Boolean ? KIND_BOOL
                                                            : 0);
    }
    const size_t read = first.error ? 0 : static_cast<size_t>(first.stop - body);
    if (read > 0) {
        const size_t written = table_text_bytes(first, guess.types);
        guess.window_16ths = std::clamp<size_t>((written * 20 + read - 1) / read, 17, 24);
    }
    return guess;
}

const char* skip_blank_lines(const char* p, const char* end) {
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    return p;
}

// How far two readings of the text after a line break are followed to find
// where they meet.
constexpr size_t MEET_WINDOW = 64 * 1024;

// A record start soon after `from` for a piece to begin at. Just after a line
// break the reading is at a record start or inside a quoted field; where the
// two readings first reach the same record start, the true reading is at a
// record start whichever it was. When they do not meet within the window the
// first is taken: the pieces' ends are checked against the next pieces'
// begins before anything is written, so a wrong guess costs time, not bytes.
const char* split_point(std::string_view text, char sep, const char* from) {
    const char* end = text.data() + text.size();
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    if (!nl) return end;
    const char* after = nl + 1;
    const char* lim = static_cast<size_t>(end - after) > MEET_WINDOW ? after + MEET_WINDOW : end;
    const std::string_view window(text.data(), static_cast<size_t>(lim - text.data()));
    Scanner outside(window, sep, after), inside(window, sep, after);
    if (!outside.begin_record()) return lim == end ? end : after;
    const char* guess = outside.record_start();
    Field f;
    bool last = false;
    // Moves one reading to its next record start; false when that is unknown
    // within the window.
    auto next_record = [&](Scanner& sc, const char*& at) {
        do {
            if (!sc.read_field(f, last)) return false;
        } while (!last);
        if (sc.begin_record())
            at = sc.record_start();
        else if (lim == end)
            at = end;
        else
            return false;
        return true;
    };
    const char* at_outside = guess;
    const char* at_inside = nullptr;
    if (!inside.resume_quoted(f, last)) return guess;
    if (last) {
        if (inside.begin_record())
            at_inside = inside.record_start();
        else if (lim == end)
            at_inside = end;
        else
            return guess;
    } else if (!next_record(inside, at_inside)) {
        return guess;
    }
    while (at_outside != at_inside) {
        const bool behind = at_outside < at_inside;
        if (!next_record(behind ? outside : inside, behind ? at_outside : at_inside)) return guess;
    }
    return at_outside;
}

// Reads the header's names; returns where the rows begin after it, or null
// (with the error) when the header does not read.
const char* body_after_header(std::string_view text, char sep, std::vector<std::string>& names,
                              std::string* error) {
    Scanner head(text, sep);
    if (!read_header(head, names, error)) return nullptr;
    return skip_blank_lines(head.position(), text.data() + text.size());
}

// Cuts the body into about `count` pieces at row starts and hands each to
// `tally` on one of `threads` threads. Each piece must begin where the one
// before it ended; one that guessed wrong is tallied again from there. The
// pieces are checked in text order, and the first whose reading failed is
// returned (null when none did).
template <class P, class Tally>
P* tally_in_pieces(std::string_view text, char sep, const char* body, size_t count, size_t threads,
                   std::vector<P>& pieces, const Tally& tally) {
    const char* end = text.data() + text.size();
    std::vector<const char*> begins{body};
    for (size_t k = 1; k < count; ++k) {
        const char* nominal = text.data() + text.size() / count * k;
        const char* at = skip_blank_lines(split_point(text, sep, std::max(nominal, begins.back())), end);
        if (at > begins.back() && at < end) begins.push_back(at);
    }
    pieces.resize(begins.size());
    auto until = [&](size_t k) { return k + 1 < begins.size() ? begins[k + 1] : end; };
    support::run_shared(pieces.size(), threads, [&](size_t k) {
        pieces[k].cut = pieces[k].begin = begins[k];
        tally(until(k), pieces[k]);
    });
    for (size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0 && pieces[k].begin != pieces[k - 1].stop) {
            pieces[k].begin = pieces[k - 1].stop;
            tally(until(k), pieces[k]);
        }
        if (pieces[k].error) return &pieces[k];
    }
    return nullptr;
}

std::optional<std::string> content_in_pieces(std::string_view text, char sep, std::string_view name,
                                             size_t count, size_t threads, std::string* error) {
    std::vector<std::string> names;
    const char* body = body_after_header(text, sep, names, error);
    if (!body) return std::nullopt;
    const size_t ncols = names.size();

    std::string front;
    append_open_tag(front, name);
    append_header(front, names);
    const TypeGuess guess = guess_types(text, sep, ncols, body);
    // The output buffer, its bytes past the front left unwritten until the
    // pieces write them; only the pages written are ever touched.
    std::string out;
    Drafts drafts{guess, body, front.size(), nullptr};
    const size_t room = drafts.at(text.data() + text.size()) + CLOSE_TAG.size();
    try {
        out.reserve(room);
        prefer_huge_pages(out);
        support::resize_unwritten(out, room);
        std::memcpy(out.data(), front.data(), front.size());
        drafts.data = out.data();
    } catch (const std::exception&) {
        out = std::string();  // no room for drafts: the counted writing alone
    }
    std::vector<Piece> pieces;
    const Piece* failed =
        tally_in_pieces(text, sep, body, count, threads, pieces, [&](const char* until, Piece& piece) {
            tally_piece(text, sep, ncols, until, drafts.data ? &drafts : nullptr, piece);
        });
    if (failed) {
        support::set_error(error, *failed->error);
        return std::nullopt;
    }

    std::vector<ColumnType> types(ncols);
    for (size_t c = 0; c < ncols; ++c) {
        uint8_t kinds = KIND_ANY;
        bool has_value = false;
        for (const auto& p : pieces) {
            kinds &= p.columns[c].kinds;
            has_value |= p.columns[c].has_value;
        }
        types[c] = type_of(kinds, has_value);
    }

    // Every piece wrote its draft whole when the drafts did not stop (a piece
    // stops writing only once they stop; the types are checked as well, which
    // costs nothing): moved together, each down to where the one before it
    // ends, they are the output.
    if (drafts.data && !drafts.wrong.load() && types == guess.types) {
        std::vector<size_t> to(pieces.size());
        size_t at = front.size();
        for (size_t k = 0; k < pieces.size(); ++k) {
            to[k] = at;
            at += pieces[k].draft_bytes;
        }
        // A draft's new place lies below the windows of the pieces after it,
        // and covers at most the drafts of some before it: each piece is
        // moved, on whichever thread is free, once those have moved.
        std::vector<std::atomic<bool>> moved(pieces.size());
        support::run_shared(pieces.size(), threads, [&](size_t k) {
            const Piece& p = pieces[k];
            for (size_t j = 0; j < k; ++j) {
                const Piece& q = pieces[j];
                if (q.draft_at < to[k] + p.draft_bytes && to[k] < q.draft_at + q.draft_bytes)
                    moved[j].wait(false, std::memory_order_acquire);
            }
            if (p.draft_at != to[k]) std::memmove(out.data() + to[k], out.data() + p.draft_at, p.draft_bytes);
            moved[k].store(true, std::memory_order_release);
            moved[k].notify_all();
        });
        std::memcpy(out.data() + at, CLOSE_TAG.data(), CLOSE_TAG.size());
        out.resize(at + CLOSE_TAG.size());
        // The drafts' windows past the end held drafts that moved down.
        support::release_spare_capacity(out);
        return out;
    }

    // Otherwise each piece writes its slice in the column types, sized from its
    // counts: in the same buffer when it has room, every byte written once by
    // the piece it belongs to.
    size_t total = front.size();
    for (auto& p : pieces) {
        p.out_bytes = table_text_bytes(p, types);
        p.out_at = total;
        total += p.out_bytes;
    }
    std::vector<char> filled(pieces.size(), 0);
    auto write = [&](char* data) {
        std::memcpy(data, front.data(), front.size());
        std::memcpy(data + total, CLOSE_TAG.data(), CLOSE_TAG.size());
        support::run_shared(pieces.size(), threads, [&](size_t k) {
            const Piece& p = pieces[k];
            Scanner sc(text, sep, p.begin, Scanner::Escapes::Keep);
            SliceSink slice(data + p.out_at, data + p.out_at + p.out_bytes);
            write_records(sc, p.stop, text, types, slice);
            filled[k] = slice.filled();
        });
    };
    if (total + CLOSE_TAG.size() <= out.size()) {
        write(out.data());
        out.resize(total + CLOSE_TAG.size());
        support::release_spare_capacity(out);
    } else {
        out = std::string();  // the drafts, no longer needed, go before the new buffer is made
        support::fill_string(out, total + CLOSE_TAG.size(), [&](char* data, size_t n) {
            write(data);
            return n;
        });
    }
    if (std::find(filled.begin(), filled.end(), 0) != filled.end()) {
        // Never expected: a count that differs from the text written. One
        // thread writes the whole text instead.
        out = front;
        StringSink sink{out};
        for (const Piece& p : pieces) {
            Scanner sc(text, sep, p.begin, Scanner::Escapes::Keep);
            write_records(sc, p.stop, text, types, sink);
        }
        out.append(CLOSE_TAG);
    }
    return out;
}

// ---------------------------------------------------------------- a table in pieces
//
// The same cut for reading into a table: each thread fills the cell stores of
// its own records and notes their kinds; once the column types are known the
// pieces' stores are joined column by column, rewritten where a piece's
// written forms are not canonical.

struct TablePiece : PieceSpan {
    std::vector<CellColumn> cells;
    std::vector<uint8_t> kinds;
    std::vector<char> has_value;
    std::vector<CanonicalForms> forms;
};

void read_piece(std::string_view text, char sep, size_t ncols, const char* until,
                const std::vector<double>& share, TablePiece& piece) {
    piece.cells.assign(ncols, CellColumn{});
    piece.kinds.assign(ncols, KIND_ANY);
    piece.has_value.assign(ncols, 0);
    piece.forms.assign(ncols, CanonicalForms{});
    // A piece read again from where the one before it ended may begin past its own end.
    const char* limit = std::max(until, piece.begin);
    const size_t bytes = static_cast<size_t>(limit - piece.begin);
    size_t breaks = static_cast<size_t>(std::count(piece.begin, limit, '\n'));
    if (breaks == 0) breaks = static_cast<size_t>(std::count(piece.begin, limit, '\r'));
    for (size_t i = 0; i < ncols; ++i)
        piece.cells[i].reserve(breaks + 1,
                               static_cast<size_t>(share[i] * static_cast<double>(bytes) * 1.05) + 64);
    scan_piece(
        text, sep, ncols, until, Scanner::Escapes::Undo, piece,
        [&](size_t i, const Field& f) {
            CellColumn& col = piece.cells[i];
            if (f.text.empty()) {
                col.push_missing();
                return;
            }
            col.push_back(f.text);
            piece.has_value[i] = 1;
            if (piece.kinds[i]) {
                NumberSyntax syntax;
                const uint8_t k = classify(f.text, &syntax);
                piece.kinds[i] &= k;
                if (piece.kinds[i]) piece.forms[i].note(f.text, k, syntax);
            }
        },
        [&](size_t fields) {
            for (size_t i = fields; i < ncols; ++i) piece.cells[i].push_missing();
        });
}

std::optional<Table> joined_table_in_pieces(std::string_view text, char sep, size_t count, size_t threads,
                                            std::string* error) {
    std::vector<std::string> names;
    const char* body = body_after_header(text, sep, names, error);
    if (!body) return std::nullopt;
    const size_t ncols = names.size();
    const std::vector<double> share = column_shares(text, sep, ncols);

    std::vector<TablePiece> pieces;
    const TablePiece* failed = tally_in_pieces(
        text, sep, body, count, threads, pieces,
        [&](const char* until, TablePiece& piece) { read_piece(text, sep, ncols, until, share, piece); });
    if (failed) {
        support::set_error(error, *failed->error);
        return std::nullopt;
    }

    Table t;
    t.columns = std::move(names);
    t.types.resize(ncols);
    size_t rows = 0;
    for (const auto& p : pieces) rows += p.rows;
    std::vector<CellColumn> cells(ncols);
    const size_t column_threads = std::max<size_t>(1, std::min(ncols, support::loader_threads()));
    support::run_parallel(column_threads, [&](size_t first) {
        for (size_t c = first; c < ncols; c += column_threads) {
            uint8_t kinds = KIND_ANY;
            bool has_value = false;
            for (const auto& p : pieces) {
                kinds &= p.kinds[c];
                has_value |= p.has_value[c] != 0;
            }
            const ColumnType type = type_of(kinds, has_value);
            t.types[c] = type;
            bool canonical = true;
            size_t bytes = 0;
            for (const auto& p : pieces) {
                canonical &= p.forms[c].holds(type);
                bytes += p.cells[c].all_text().size();
            }
            CellColumn& out = cells[c];
            out.reserve(rows, canonical ? bytes : bytes + 4 * rows);
            for (auto& p : pieces) {
                CellColumn& written = p.cells[c];
                if (canonical) {
                    out.append(written);
                } else {
                    for (size_t r = 0; r < written.size(); ++r) {
                        if (written.is_missing(r)) {
                            out.push_missing();
                        } else {
                            append_canonical(out.buffer(), written.text(r), type);
                            out.end_cell();
                        }
                    }
                }
                written = CellColumn{};
            }
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), rows);
    return t;
}

// A first pass over a piece that only counts: its records and each column's
// bytes, kinds and written forms, as read_piece would store them.
struct PieceTally : PieceSpan {
    std::vector<size_t> bytes;
    std::vector<uint8_t> kinds;
    std::vector<char> has_value;
    std::vector<CanonicalForms> forms;
    // Whether every cell read as a real number is written as the table keeps
    // it; exact where forms only knows the usual decimals ("8e-05" is kept too).
    std::vector<char> reals_kept;
};

void tally_table_piece(std::string_view text, char sep, size_t ncols, const char* until, PieceTally& piece) {
    piece.bytes.assign(ncols, 0);
    piece.kinds.assign(ncols, KIND_ANY);
    piece.has_value.assign(ncols, 0);
    piece.forms.assign(ncols, CanonicalForms{});
    piece.reals_kept.assign(ncols, 1);
    std::string rewritten;
    size_t real_size = 0;
    scan_piece(
        text, sep, ncols, until, Scanner::Escapes::Keep, piece,
        [&](size_t i, const Field& f) {
            if (f.text.empty()) return;
            piece.bytes[i] += f.content_size();
            piece.has_value[i] = 1;
            if (f.escaped()) {
                piece.kinds[i] = 0;  // a text with quotes is no number and no true or false
            } else if (!piece.kinds[i]) {
            } else if (const PlainNumber plain = plain_number(f.text, text, real_size);
                       plain == PLAIN_INTEGER) {
                // What classify and the forms find for it: an integer in its
                // canonical form, which as a real would be written with ".0".
                piece.kinds[i] &= KIND_INT | KIND_REAL;
                if (piece.kinds[i] & KIND_REAL) piece.reals_kept[i] = 0;
                if (piece.kinds[i]) piece.forms[i].as_real = false;
            } else if (plain == PLAIN_DECIMAL) {
                // A real, in its canonical form exactly when it is its own real text.
                piece.kinds[i] &= KIND_REAL;
                if (piece.kinds[i] && real_size != f.text.size()) {
                    piece.forms[i].as_real = false;
                    piece.reals_kept[i] = 0;
                }
            } else {
                NumberSyntax n;
                const uint8_t k = classify(f.text, &n);
                piece.kinds[i] &= k;
                if (piece.kinds[i]) {
                    piece.forms[i].note(f.text, k, n);
                    if ((piece.kinds[i] & KIND_REAL) && piece.reals_kept[i]) {
                        if (!n.ok || !is_canonical_decimal(f.text, n)) {
                            rewritten.clear();
                            append_canonical(rewritten, f.text, ColumnType::Real);
                            piece.reals_kept[i] = rewritten == f.text;
                        }
                    }
                }
            }
        },
        [](size_t) {});
}

// Reads a table cut into pieces straight into its final cell stores: a
// counting pass over the pieces sizes every column, then each piece writes its
// own rows of them. A table whose cells need rewriting into their canonical
// form, or one that does not read, goes the joined way, which also reports
// the error. The pieces are shared out among that many threads as each
// becomes free, so a thread slowed by other work holds the rest up by at most
// one piece.
std::optional<Table> table_in_pieces(std::string_view text, char sep, size_t count, size_t threads,
                                     std::string* error, const TableShapeHook& shaped) {
    std::vector<std::string> names;
    const char* body = body_after_header(text, sep, names, error);
    if (!body) return std::nullopt;
    const size_t ncols = names.size();

    std::vector<PieceTally> pieces;
    if (tally_in_pieces(text, sep, body, count, threads, pieces, [&](const char* until, PieceTally& piece) {
            tally_table_piece(text, sep, ncols, until, piece);
        }))
        return joined_table_in_pieces(text, sep, count, threads, error);

    Table t;
    t.columns = std::move(names);
    t.types.resize(ncols);
    size_t rows = 0;
    for (const auto& p : pieces) rows += p.rows;
    std::vector<size_t> column_bytes(ncols, 0);
    for (size_t c = 0; c < ncols; ++c) {
        uint8_t kinds = KIND_ANY;
        bool has_value = false;
        for (const auto& p : pieces) {
            kinds &= p.kinds[c];
            has_value |= p.has_value[c] != 0;
        }
        t.types[c] = type_of(kinds, has_value);
        for (const auto& p : pieces) {
            const bool kept =
                t.types[c] == ColumnType::Real ? p.reals_kept[c] != 0 : p.forms[c].holds(t.types[c]);
            if (!kept) return joined_table_in_pieces(text, sep, count, threads, error);
            column_bytes[c] += p.bytes[c];
        }
    }

    if (shaped) shaped(rows, ncols);
    // Sized column by column on several threads, so that the fresh memory is touched in parallel.
    std::vector<CellColumn> cells(ncols);
    const size_t column_threads = std::max<size_t>(1, std::min(ncols, support::loader_threads()));
    support::run_parallel(column_threads, [&](size_t first) {
        for (size_t c = first; c < ncols; c += column_threads)
            cells[c].size_for_slices(rows, column_bytes[c]);
    });
    support::run_shared(pieces.size(), threads, [&](size_t k) {
        size_t first_row = 0;
        std::vector<CellColumn::Slice> out;
        out.reserve(ncols);
        for (size_t c = 0; c < ncols; ++c) {
            uint64_t first_byte = 0;
            for (size_t j = 0; j < k; ++j) first_byte += pieces[j].bytes[c];
            if (c == 0)
                for (size_t j = 0; j < k; ++j) first_row += pieces[j].rows;
            out.emplace_back(cells[c], first_row, first_byte);
        }
        Scanner sc(text, sep, pieces[k].begin, Scanner::Escapes::Keep);
        Field f;
        bool last = false;
        while (sc.begin_record() && sc.record_start() < pieces[k].stop) {
            size_t i = 0;
            do {
                sc.read_field(f, last);
                if (i < ncols) {
                    if (f.text.empty())
                        out[i].push_missing();
                    else if (f.escaped())
                        copy_unescaped(f, out[i].push_sized(f.content_size()));
                    else
                        out[i].push_back(f.text);
                }
                ++i;
            } while (!last);
            for (; i < ncols; ++i) out[i].push_missing();
        }
    });
    t.rows = TableCells::from_columns(std::move(cells), rows);
    return t;
}

// Below this a piece is not worth a thread.
constexpr size_t MIN_PIECE_BYTES = size_t(1) << 20;

// The threads a text is read by.
size_t threads_for(std::string_view text) {
    return std::min(support::loader_threads(), text.size() / MIN_PIECE_BYTES);
}

// A text read by several threads is cut into this many pieces a thread, none
// under MIN_SHARED_PIECE_BYTES: while other work holds a thread up (the
// window being built beside the reading, or another program), the others take
// its share.
constexpr size_t PIECES_PER_THREAD = 4;
constexpr size_t MIN_SHARED_PIECE_BYTES = size_t(1) << 18;

// The pieces a text read by that many threads is cut into.
size_t shared_pieces(std::string_view text, size_t threads) {
    if (threads <= 1) return 1;
    return std::clamp(text.size() / MIN_SHARED_PIECE_BYTES, threads, threads * PIECES_PER_THREAD);
}

std::optional<Table> read_table_pieces(std::string_view text, char sep, size_t pieces, size_t threads,
                                       std::string* error, const TableShapeHook& shaped = {}) {
    if (pieces <= 1) return read_table(text, sep, error);
    return table_in_pieces(text, sep, pieces, threads, error, shaped);
}

// The table text of a delimited text cut into that many pieces, shared out among that many threads.
std::optional<std::string> content_of(std::string_view text, char separator, std::string_view name,
                                      size_t pieces, size_t threads, std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    text = drop_bom(text);
    return content_in_pieces(text, separator, name, pieces, threads, error);
}

}  // namespace

namespace detail {

std::optional<std::string> delimited_to_content_in_pieces(std::string_view text, char separator,
                                                          std::string_view name, size_t pieces,
                                                          std::string* error) {
    return content_of(text, separator, name, pieces, pieces, error);
}

std::optional<Table> read_delimited_in_pieces(std::string_view text, char separator, size_t pieces,
                                              std::string* error) {
    if (!valid_separator(separator, error)) return std::nullopt;
    return read_table_pieces(drop_bom(text), separator, pieces, pieces, error);
}

}  // namespace detail

std::optional<Table> read_table_text(std::string_view text, std::string* error,
                                     const TableShapeHook& shaped) {
    const size_t threads = threads_for(text);
    return read_table_pieces(text, '|', shared_pieces(text, threads), threads, error, shaped);
}

std::optional<std::string> delimited_to_content(std::string_view text, char separator, std::string_view name,
                                                std::string* error) {
    const size_t threads = threads_for(text);
    return content_of(text, separator, name, shared_pieces(text, threads), threads, error);
}

}  // namespace orvex
