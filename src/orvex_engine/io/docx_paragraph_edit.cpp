#include "orvex_engine/io/docx_paragraph_edit.h"

#include "orvex_engine/data/sequence_matcher.h"
#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/xml_outline.h"

#include "support/error.h"

#include "support/text.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>

namespace orvex::io::docx_edit {
namespace {

using wordml::MAX_INLINE_DEPTH;

// A changed stretch longer than this (in code points, on either side, once
// the common beginning and end are taken off) is compared word by word
// first; a changed stretch of words that long is replaced whole.
constexpr size_t COMPARED_CHARS = 4096;
// A text of more words than this is not compared at all: it is replaced whole.
constexpr size_t COMPARED_WORDS = 10000;

constexpr size_t NONE = static_cast<size_t>(-1);

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset of each code point of s, and s.size() at the end.
std::vector<size_t> code_point_offsets(std::string_view s) {
    std::vector<size_t> out;
    out.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size(); ++i)
        if (!is_continuation(s[i])) out.push_back(i);
    out.push_back(s.size());
    return out;
}

// The matcher's operations with every short equal stretch between two larger
// changes folded into them, until none is left: a rewritten sentence that
// shares a few letters with the old one is one change, not a dozen. A
// stretch `kept` says must stay (one a field or note stands at) is not folded.
template <class Kept>
std::vector<EditOp> fold_short_equals(std::vector<EditOp> ops, const Kept& kept) {
    auto size = [](const EditOp& op) { return std::max(op.i2 - op.i1, op.j2 - op.j1); };
    for (bool folded = true; folded;) {
        folded = false;
        for (size_t k = 1; k + 1 < ops.size(); ++k) {
            if (ops[k].tag != EditTag::Equal || ops[k - 1].tag == EditTag::Equal ||
                ops[k + 1].tag == EditTag::Equal)
                continue;
            const size_t length = ops[k].i2 - ops[k].i1;
            if (length > size(ops[k - 1]) || length > size(ops[k + 1]) || kept(ops[k])) continue;
            ops[k - 1] = EditOp{EditTag::Replace, ops[k - 1].i1, ops[k + 1].i2, ops[k - 1].j1, ops[k + 1].j2};
            ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(k),
                      ops.begin() + static_cast<std::ptrdiff_t>(k + 2));
            folded = true;
            break;
        }
    }
    return ops;
}

}  // namespace

namespace {

// Words with the blanks after them, the pieces a long text is first compared in.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (blank(s[i]) && (i + 1 == s.size() || !blank(s[i + 1]))) {
            out.push_back(s.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

// The changes from a to b (both at code point boundaries; a begins at
// old_text[offset]) onto out. A text too long to compare character by
// character is compared word by word first, then each changed stretch of
// words character by character.
void compare(std::string_view a, std::string_view b, size_t offset, const std::vector<size_t>& marks,
             bool by_words, std::vector<TextChange>& out) {
    if (a.empty() && b.empty()) return;
    const std::vector<size_t> at_a = code_point_offsets(a);
    const std::vector<size_t> at_b = code_point_offsets(b);
    if (a.empty() || b.empty() ||
        ((at_a.size() > COMPARED_CHARS || at_b.size() > COMPARED_CHARS) && !by_words)) {
        out.push_back({offset, offset + a.size(), b});
        return;
    }
    if (at_a.size() > COMPARED_CHARS || at_b.size() > COMPARED_CHARS) {
        const std::vector<std::string_view> wa = words(a), wb = words(b);
        if (wa.size() > COMPARED_WORDS || wb.size() > COMPARED_WORDS) {
            out.push_back({offset, offset + a.size(), b});
            return;
        }
        auto start = [](const std::vector<std::string_view>& w, std::string_view s, size_t k) {
            return k < w.size() ? static_cast<size_t>(w[k].data() - s.data()) : s.size();
        };
        for (const EditOp& op :
             SequenceMatcher(std::span<const std::string_view>(wa), std::span<const std::string_view>(wb))
                 .opcodes()) {
            if (op.tag == EditTag::Equal) continue;
            const size_t from_a = start(wa, a, op.i1), to_a = start(wa, a, op.i2);
            const size_t from_b = start(wb, b, op.j1), to_b = start(wb, b, op.j2);
            compare(a.substr(from_a, to_a - from_a), b.substr(from_b, to_b - from_b), offset + from_a, marks,
                    false, out);
        }
        return;
    }
    auto kept = [&](const EditOp& op) {
        const auto it = std::lower_bound(marks.begin(), marks.end(), offset + at_a[op.i1]);
        return it != marks.end() && *it <= offset + at_a[op.i2];
    };
    for (const EditOp& op : fold_short_equals(SequenceMatcher::of_text(a, b).opcodes(), kept)) {
        if (op.tag == EditTag::Equal) continue;
        out.push_back(
            {offset + at_a[op.i1], offset + at_a[op.i2], b.substr(at_b[op.j1], at_b[op.j2] - at_b[op.j1])});
    }
}

}  // namespace

std::vector<TextChange> text_changes(std::string_view a, std::string_view b,
                                     const std::vector<size_t>& marks) {
    std::vector<TextChange> out;
    if (a == b) return out;
    // The common beginning and end, at code point boundaries.
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    while (head > 0 &&
           ((head < a.size() && is_continuation(a[head])) || (head < b.size() && is_continuation(b[head]))))
        --head;
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    while (tail > 0 && is_continuation(a[a.size() - tail])) --tail;
    compare(a.substr(head, a.size() - head - tail), b.substr(head, b.size() - head - tail), head, marks, true,
            out);
    return out;
}

std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n') continue;
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
            i += 2;
            continue;
        }
        out.push_back(s[i]);
    }
    if (!support::text::is_valid_utf8(out)) return support::text::replace_invalid_utf8(out);
    return out;
}

namespace {

// Inserts the text before `before` in parent (appended when before is
// empty): w:t pieces, tabs and line breaks.
void put_text(pugi::xml_node parent, pugi::xml_node before, std::string_view text, const WNames& w) {
    auto add = [&](const std::string& name) {
        return before ? parent.insert_child_before(name.c_str(), before) : parent.append_child(name.c_str());
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t stop = text.find_first_of("\t\n", start);
        if (stop == std::string_view::npos) stop = text.size();
        if (stop > start) {
            pugi::xml_node t = add(w.t);
            t.append_attribute("xml:space").set_value("preserve");
            t.text().set(std::string(text.substr(start, stop - start)).c_str());
        }
        if (stop == text.size()) break;
        add(text[stop] == '\t' ? w.tab : w.br);
        start = stop + 1;
    }
}

std::string node_text(const pugi::xml_node& t) {
    std::string out;
    for (pugi::xml_node child : t.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    return out;
}

// A w:t's text set anew, kept as written (blanks at its ends included).
void set_node_text(pugi::xml_node t, const std::string& text) {
    while (pugi::xml_node child = t.first_child()) t.remove_child(child);
    t.append_child(pugi::node_pcdata).set_value(text.c_str());
    if (!t.attribute("xml:space")) t.append_attribute("xml:space").set_value("preserve");
}

// A place in the paragraph: a run, a container's start or end, or a mark or
// object that stands between runs.
struct Item {
    enum class Kind { Run, Marker, Open, Close } kind = Kind::Run;
    pugi::xml_node node;
    bool opening = false;    // something starts here that following text would enter
    std::vector<int> after;  // the spans open after it
    int span = -1;           // of an Open or Close
};

// Something the text runs inside or between: an inline container, a complex
// field (begin to end), a bookmark, a comment's range and reference.
struct Span {
    enum class Kind { Container, Field, Bookmark, Comment } kind = Kind::Container;
    pugi::xml_node node;     // a container; a field's begin mark
    pugi::xml_node content;  // where a container's children go (a content control's content)
    pugi::xml_node end;      // a field's end mark
    std::vector<pugi::xml_node> markers;
    size_t start = NONE, stop = NONE;
    bool has_start = false, has_end = false, has_reference = false;
    // A container the text of a change may go on in (a link, a content
    // control, a smart tag): not a field, whose result is made anew, nor a
    // tracked insertion, which would take the new text as its author's.
    bool keeps_text = false;
};

// One character or more of the paragraph's text: a w:t, or a tab, break or
// no-break hyphen.
struct Atom {
    pugi::xml_node node;
    size_t start = 0, stop = 0;
    bool text = false;
    size_t item = 0;  // its run
    std::vector<int> spans;
};

// An element that stands for no text and goes where a change covers it.
struct Object {
    pugi::xml_node node;
    size_t at = 0;
};

// The paragraph as the reader reads its text, with where everything stands in it.
class Layout {
  public:
    explicit Layout(const WNames& w) : w_(w) {}

    void build(pugi::xml_node p) {
        walk(p, 0, true);
        end_spans = stack_;
    }

    std::string text;
    std::vector<Atom> atoms;
    std::vector<Item> items;
    std::vector<Span> spans;
    std::vector<Object> objects;
    std::vector<int> end_spans;  // open at the paragraph's end

    bool complete(const Span& s) const {
        switch (s.kind) {
            case Span::Kind::Container:
                return true;
            case Span::Kind::Field:
                return s.end && s.node.parent().parent() == s.end.parent().parent();
            case Span::Kind::Bookmark:
                return s.has_start && s.has_end;
            case Span::Kind::Comment:
                return s.has_reference && s.has_start == s.has_end;
        }
        return false;
    }

  private:
    void walk(pugi::xml_node parent, int depth, bool paragraph) {
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string_view name = child.name();
            if (paragraph && name == w_.pPr) continue;
            if (name == w_.r) {
                run(child);
            } else if ((name == w_.sdt || w_.inline_container(name)) && depth + 1 <= MAX_INLINE_DEPTH &&
                       (name != w_.sdt || child.child(w_.sdtContent.c_str()))) {
                const pugi::xml_node content = name == w_.sdt ? child.child(w_.sdtContent.c_str()) : child;
                const int id = static_cast<int>(spans.size());
                Span span;
                span.node = child;
                span.content = content;
                span.start = text.size();
                span.keeps_text = name != w_.fldSimple && name != w_.ins && name != w_.moveTo;
                spans.push_back(span);
                const size_t depth_at = stack_.size();
                stack_.push_back(id);
                items.push_back({Item::Kind::Open, child, true, stack_, id});
                walk(content, depth + 1, false);
                stack_.resize(depth_at);
                spans[id].stop = text.size();
                items.push_back({Item::Kind::Close, child, false, stack_, id});
            } else if (name == w_.bookmarkStart || name == w_.bookmarkEnd) {
                marker(child, Span::Kind::Bookmark, bookmarks_, name == w_.bookmarkStart);
            } else if (name == w_.commentRangeStart || name == w_.commentRangeEnd) {
                marker(child, Span::Kind::Comment, comments_, name == w_.commentRangeStart);
            } else {
                // Other range marks (permissions, moves) stay; anything else
                // (a deletion, a proofing mark, an equation) goes where a change covers it.
                const std::string_view local = wordml::local_name(child.name());
                const bool range = local.ends_with("Start") || local.ends_with("End");
                items.push_back({Item::Kind::Marker, child, range && local.ends_with("Start"), stack_});
                if (!range) objects.push_back({child, text.size()});
            }
        }
    }

    Span& span_of(std::map<std::string, int>& ids, const pugi::xml_node& node, Span::Kind kind) {
        const std::string id = node.attribute(w_.id.c_str()).value();
        auto [it, added] = ids.emplace(id, static_cast<int>(spans.size()));
        if (added) {
            Span span;
            span.kind = kind;
            spans.push_back(span);
        }
        Span& span = spans[it->second];
        span.start = std::min(span.start == NONE ? text.size() : span.start, text.size());
        span.stop = span.stop == NONE ? text.size() : std::max(span.stop, text.size());
        span.markers.push_back(node);
        return span;
    }

    void marker(pugi::xml_node node, Span::Kind kind, std::map<std::string, int>& ids, bool start) {
        Span& span = span_of(ids, node, kind);
        (start ? span.has_start : span.has_end) = true;
        items.push_back({Item::Kind::Marker, node, start, stack_});
    }

    void run(pugi::xml_node r) {
        const size_t item = items.size();
        items.push_back({Item::Kind::Run, r, false, {}});
        for (pugi::xml_node child : r.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string_view name = child.name();
            auto atom = [&](std::string piece, bool is_text) {
                atoms.push_back({child, text.size(), text.size() + piece.size(), is_text, item, stack_});
                text += piece;
            };
            if (name == w_.rPr || name == w_.instrText || name == w_.delInstrText) continue;
            if (name == w_.t) {
                std::string piece = node_text(child);
                if (!piece.empty()) atom(std::move(piece), true);
            } else if (name == w_.tab || name == w_.ptab || name == w_.cr) {
                atom(name == w_.cr ? "\n" : "\t", false);
            } else if (name == w_.br) {
                const std::string_view type = child.attribute(w_.type.c_str()).value();
                // Page and column breaks are layout, not text.
                if (type.empty() || type == "textWrapping")
                    atom("\n", false);
                else
                    objects.push_back({child, text.size()});
            } else if (name == w_.noBreakHyphen) {
                atom("-", false);
            } else if (name == w_.fldChar) {
                field_mark(child, item);
            } else if (name == w_.commentReference) {
                span_of(comments_, child, Span::Kind::Comment).has_reference = true;
            } else {
                objects.push_back({child, text.size()});
            }
        }
        items[item].after = stack_;
    }

    void field_mark(pugi::xml_node mark, size_t item) {
        const std::string_view type = mark.attribute(w_.fldCharType.c_str()).value();
        if (type == "begin") {
            Span span;
            span.kind = Span::Kind::Field;
            span.node = mark;
            span.start = text.size();
            stack_.push_back(static_cast<int>(spans.size()));
            spans.push_back(span);
            items[item].opening = true;
        } else if (type == "end") {
            for (size_t k = stack_.size(); k-- > 0;) {
                Span& span = spans[static_cast<size_t>(stack_[k])];
                if (span.kind != Span::Kind::Field) continue;
                span.end = mark;
                span.stop = text.size();
                stack_.resize(k);
                break;
            }
        }
    }

    const WNames& w_;
    std::vector<int> stack_;
    std::map<std::string, int> bookmarks_, comments_;
};

bool has_prefix(const std::vector<int>& s, const std::vector<int>& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// The changes applied to one paragraph, the last first, so that the offsets
// of the layout still hold for the text before each.
class Rewrite {
  public:
    Rewrite(pugi::xml_node p, const WNames& w, Layout& layout, Removed& removed,
            const std::function<std::string()>& new_id)
        : p_(p), w_(w), l_(layout), removed_(removed), new_id_(new_id) {}

    void apply(const TextChange& change) {
        doomed_.clear();
        touched_.clear();
        const size_t a = change.from, b = change.to;
        if (a == b) {
            insert_between(a, atom_before(a), atom_at(a), change.text, NONE);
            finish();
            return;
        }
        const size_t anchor = atom_at(a);
        // The new text goes where the old began, unless that is inside a
        // field or tracked insertion the change covers: it then goes where
        // the field was, in the old text's formatting.
        bool in_place = !change.text.empty();
        for (int s : l_.atoms[anchor].spans) {
            const Span& span = l_.spans[static_cast<size_t>(s)];
            if (!span.keeps_text && covered(span, a, b)) in_place = false;
        }
        if (!change.text.empty() && !in_place) insert_between(a, atom_before(a), anchor, change.text, anchor);
        // In a tracked insertion the new text goes out of it, where the old began.
        const bool out_of_revision = in_place && revision_of(l_.atoms[anchor].node);
        if (out_of_revision) in_place = false;

        for (size_t k = anchor; k < l_.atoms.size() && l_.atoms[k].start < b; ++k) {
            const Atom& atom = l_.atoms[k];
            const bool here = k == anchor && in_place;
            if (k == anchor && out_of_revision) {
                pugi::xml_node run = atom.node.parent();
                if (!atom.text) {
                    insert_outside_revision(run, atom.node, change.text);
                    doom(atom.node);
                    continue;
                }
                const std::string old = node_text(atom.node);
                const size_t cut_from = a - atom.start, cut_to = std::min(b, atom.stop) - atom.start;
                // What is left of the w:t stays before the new run, the rest after it.
                pugi::xml_node at = atom.node.next_sibling();
                if (cut_to < old.size()) {
                    at = run.insert_child_after(w_.t.c_str(), atom.node);
                    set_node_text(at, old.substr(cut_to));
                }
                insert_outside_revision(run, at, change.text);
                if (cut_from > 0)
                    set_node_text(atom.node, old.substr(0, cut_from));
                else
                    doom(atom.node);
                continue;
            }
            if (!atom.text) {
                if (here) put_text(atom.node.parent(), atom.node, change.text, w_);
                doom(atom.node);
                continue;
            }
            const std::string old = node_text(atom.node);
            const size_t cut_from = std::max(a, atom.start) - atom.start;
            const size_t cut_to = std::min(b, atom.stop) - atom.start;
            const std::string left = old.substr(0, cut_from), right = old.substr(cut_to);
            if (!here) {
                if (left.empty() && right.empty())
                    doom(atom.node);
                else
                    set_node_text(atom.node, left + right);
                continue;
            }
            if (change.text.find_first_of("\t\n") == std::string_view::npos) {
                set_node_text(atom.node, left + std::string(change.text) + right);
                continue;
            }
            // Tabs and line breaks: the w:t is cut in two around them.
            const pugi::xml_node run = atom.node.parent();
            const pugi::xml_node next = atom.node.next_sibling();
            put_text(run, next, change.text, w_);
            if (!right.empty()) put_text(run, next, right, w_);
            if (left.empty())
                doom(atom.node);
            else
                set_node_text(atom.node, left);
        }
        for (const Object& object : l_.objects)
            if (object.at > a && object.at < b) doom(object.node);
        for (size_t s = l_.spans.size(); s-- > 0;) {
            const Span& span = l_.spans[s];
            if (!covered(span, a, b)) continue;
            const bool holds_new_text =
                in_place && (span.kind == Span::Kind::Container
                                 ? std::count(l_.atoms[anchor].spans.begin(), l_.atoms[anchor].spans.end(),
                                              static_cast<int>(s)) > 0
                                 : span.start == a);
            if (holds_new_text) continue;
            remove_span(span);
        }
        finish();
    }

  private:
    bool covered(const Span& span, size_t a, size_t b) const {
        if (!l_.complete(span)) return false;
        if (span.start < span.stop) return a <= span.start && span.stop <= b;
        return a < span.start && span.start < b;
    }

    // The atom holding the character at offset `at`, or NONE past the end.
    size_t atom_at(size_t at) const {
        const auto it = std::upper_bound(l_.atoms.begin(), l_.atoms.end(), at,
                                         [](size_t value, const Atom& atom) { return value < atom.stop; });
        return it == l_.atoms.end() ? NONE : static_cast<size_t>(it - l_.atoms.begin());
    }
    size_t atom_before(size_t at) const { return at == 0 ? NONE : atom_at(at - 1); }

    void doom(pugi::xml_node node) {
        doomed_.push_back(node);
        if (std::string_view(node.parent().name()) == w_.r) touched_.push_back(node.parent());
    }

    void remove_span(const Span& span) {
        switch (span.kind) {
            case Span::Kind::Container:
                doom(span.node);
                break;
            case Span::Kind::Bookmark:
            case Span::Kind::Comment:
                for (const pugi::xml_node& marker : span.markers) doom(marker);
                break;
            case Span::Kind::Field: {
                // From the begin mark to the end mark: the rest of the begin's
                // run, the runs between, the end's run up to its mark.
                const pugi::xml_node first = span.node.parent(), last = span.end.parent();
                for (pugi::xml_node n = span.node; n; n = n.next_sibling()) {
                    doom(n);
                    if (n == span.end) return;
                }
                for (pugi::xml_node r = first.next_sibling(); r && r != last; r = r.next_sibling()) doom(r);
                if (first != last)
                    for (pugi::xml_node n = last.first_child(); n; n = n.next_sibling()) {
                        doom(n);
                        if (n == span.end) break;
                    }
                break;
            }
        }
    }

    bool doomed_within(pugi::xml_node node) const {
        for (pugi::xml_node n = node; n && n != p_; n = n.parent())
            if (std::find(doomed_.begin(), doomed_.end(), n) != doomed_.end()) return true;
        return false;
    }

    // Notes and comments referred to from inside node.
    void note_removed(const pugi::xml_node& node) {
        auto one = [&](const pugi::xml_node& n) {
            const std::string_view name = n.name();
            const char* id = n.attribute(w_.id.c_str()).value();
            if (name == w_.footnoteReference)
                removed_.footnotes.insert(id);
            else if (name == w_.endnoteReference)
                removed_.endnotes.insert(id);
            else if (name == w_.commentReference || name == w_.commentRangeStart ||
                     name == w_.commentRangeEnd)
                removed_.comments.insert(id);
        };
        one(node);
        for (pugi::xml_node child : node.children())
            if (child.type() == pugi::node_element) note_removed(child);
    }

    // The doomed nodes removed (each once, under no other), then the runs
    // and containers the removals left empty.
    void finish() {
        std::vector<pugi::xml_node> top, runs;
        for (const pugi::xml_node& node : doomed_) {
            const pugi::xml_node parent = node.parent();
            if (!doomed_within(parent) && std::find(top.begin(), top.end(), node) == top.end())
                top.push_back(node);
        }
        for (const pugi::xml_node& run : touched_)
            if (!doomed_within(run) && std::find(runs.begin(), runs.end(), run) == runs.end())
                runs.push_back(run);
        for (pugi::xml_node node : top) {
            note_removed(node);
            node.parent().remove_child(node);
        }
        for (const pugi::xml_node& run : runs) {
            bool empty = true;
            for (pugi::xml_node child : run.children())
                if (child.type() == pugi::node_element && w_.rPr != child.name()) empty = false;
            if (!empty) continue;
            pugi::xml_node parent = run.parent();
            parent.remove_child(run);
            // A container left without anything in it goes too.
            while (parent != p_ && !parent.first_child() && w_.inline_container(parent.name())) {
                pugi::xml_node up = parent.parent();
                up.remove_child(parent);
                parent = up;
            }
        }
    }

    // The formatting the text inserted between atoms `before` and `after`
    // (either NONE) takes: the run of the character before it, unless that
    // lies in a span the insertion does not enter (the end of a link): then
    // the nearest text before it outside such spans.
    pugi::xml_node donor(size_t before, size_t after, const std::vector<int>& common) const {
        if (before != NONE) {
            for (size_t k = before + 1; k-- > 0;)
                if (has_prefix(common, l_.atoms[k].spans)) return l_.items[l_.atoms[k].item].node;
            return l_.items[l_.atoms[before].item].node;
        }
        if (after != NONE) return l_.items[l_.atoms[after].item].node;
        for (const Item& item : l_.items)
            if (item.kind == Item::Kind::Run) return item.node;
        return {};
    }

    // A new run in the donor's formatting (its run properties without their
    // revision marks; a paragraph without runs gives its mark's), holding text.
    pugi::xml_node new_run(pugi::xml_node parent, pugi::xml_node after, pugi::xml_node donor_run,
                           std::string_view text) {
        pugi::xml_node r =
            after ? parent.insert_child_after(w_.r.c_str(), after) : parent.prepend_child(w_.r.c_str());
        pugi::xml_node rpr =
            donor_run ? donor_run.child(w_.rPr.c_str()) : p_.child(w_.pPr.c_str()).child(w_.rPr.c_str());
        if (rpr) {
            pugi::xml_node copy = r.append_copy(rpr);
            for (const std::string& name : {w_.ins, w_.del, w_.moveFrom, w_.moveTo, w_.rPrChange})
                while (pugi::xml_node mark = copy.child(name.c_str())) copy.remove_child(mark);
        }
        put_text(r, pugi::xml_node(), text, w_);
        return r;
    }

    // Text inserted between two atoms (the character before the place and
    // the one after it; NONE at the paragraph's ends). Inside one run it goes
    // into that run. Otherwise it goes into a run of its own, in the spans
    // both neighbours are in and no other (not into a link or field that
    // starts or ends there), after whatever ends at the place (a note
    // reference, a comment, a field) and before whatever starts there.
    void insert_between(size_t at, size_t before, size_t after, std::string_view text, size_t formatting) {
        if (before != NONE && before == after) {
            // Inside one w:t.
            const Atom& atom = l_.atoms[before];
            const std::string old = node_text(atom.node);
            const size_t x = at - atom.start;
            if (revision_of(atom.node)) {
                pugi::xml_node run = atom.node.parent();
                const pugi::xml_node right = run.insert_child_after(w_.t.c_str(), atom.node);
                set_node_text(right, old.substr(x));
                set_node_text(atom.node, old.substr(0, x));
                insert_outside_revision(run, right, text);
                return;
            }
            if (text.find_first_of("\t\n") == std::string_view::npos) {
                set_node_text(atom.node, old.substr(0, x) + std::string(text) + old.substr(x));
                return;
            }
            const pugi::xml_node run = atom.node.parent(), next = atom.node.next_sibling();
            put_text(run, next, text, w_);
            put_text(run, next, old.substr(x), w_);
            set_node_text(atom.node, old.substr(0, x));
            return;
        }
        if (before != NONE && after != NONE && l_.atoms[before].item == l_.atoms[after].item) {
            const Atom& atom = l_.atoms[before];
            if (revision_of(atom.node)) {
                insert_outside_revision(atom.node.parent(), atom.node.next_sibling(), text);
                return;
            }
            if (atom.text && text.find_first_of("\t\n") == std::string_view::npos) {
                set_node_text(atom.node, node_text(atom.node) + std::string(text));
            } else {
                put_text(atom.node.parent(), atom.node.next_sibling(), text, w_);
            }
            return;
        }
        std::vector<int> common;
        const std::vector<int>& from = before == NONE ? common : l_.atoms[before].spans;
        const std::vector<int>& to = after == NONE ? l_.end_spans : l_.atoms[after].spans;
        if (before != NONE) {
            for (size_t k = 0; k < from.size() && k < to.size() && from[k] == to[k]; ++k)
                common.push_back(from[k]);
        }
        const std::ptrdiff_t first = before == NONE ? -1 : static_cast<std::ptrdiff_t>(l_.atoms[before].item);
        const std::ptrdiff_t last = after == NONE ? static_cast<std::ptrdiff_t>(l_.items.size()) - 1
                                                  : static_cast<std::ptrdiff_t>(l_.atoms[after].item) - 1;
        std::optional<std::ptrdiff_t> slot;
        for (std::ptrdiff_t k = first; k <= last; ++k) {
            const std::vector<int>& open =
                k < 0 ? std::vector<int>{} : l_.items[static_cast<size_t>(k)].after;
            if (open == common) slot = k;
            if (slot && k + 1 <= last && l_.items[static_cast<size_t>(k + 1)].opening) break;
        }
        const pugi::xml_node run =
            formatting != NONE ? l_.items[l_.atoms[formatting].item].node : donor(before, after, common);
        if (!slot) {
            // Marks nested against the grain: next to the character before.
            const Atom& atom = l_.atoms[before != NONE ? before : after];
            put_text(atom.node.parent(), before != NONE ? atom.node.next_sibling() : atom.node, text, w_);
            return;
        }
        if (*slot < 0) {
            new_run(p_, p_.child(w_.pPr.c_str()), run, text);
            return;
        }
        const Item& item = l_.items[static_cast<size_t>(*slot)];
        if (before != NONE && *slot == first && run == item.node &&
            l_.atoms[before].node == item.node.last_child() && !revision_of(item.node)) {
            const Atom& atom = l_.atoms[before];
            if (atom.text && text.find_first_of("\t\n") == std::string_view::npos)
                set_node_text(atom.node, node_text(atom.node) + std::string(text));
            else
                put_text(item.node, pugi::xml_node(), text, w_);
            return;
        }
        if (item.kind == Item::Kind::Open) {
            const pugi::xml_node content = l_.spans[static_cast<size_t>(item.span)].content;
            lift(new_run(content, pugi::xml_node(), run, text));
        } else {
            lift(new_run(item.node.parent(), item.node, run, text));
        }
    }

    // The outermost tracked insertion or move the node is in, or none.
    pugi::xml_node revision_of(const pugi::xml_node& node) const {
        pugi::xml_node found;
        for (pugi::xml_node n = node.parent(); n && n != p_; n = n.parent())
            if (w_.ins == n.name() || w_.moveTo == n.name()) found = n;
        return found;
    }

    // Splits level and its ancestors up to top before their child x: x and
    // what follows it go into copies made after each (a run's copy with its
    // properties, a revision's with an id of its own). The copy of top.
    pugi::xml_node split_before(pugi::xml_node level, pugi::xml_node x, const pugi::xml_node& top) {
        for (;;) {
            pugi::xml_node copy = level.parent().insert_child_after(level.name(), level);
            for (pugi::xml_attribute attr : level.attributes())
                copy.append_attribute(attr.name()).set_value(attr.value());
            if (w_.r == level.name())
                if (const pugi::xml_node rpr = level.child(w_.rPr.c_str())) copy.append_copy(rpr);
            if (w_.ins == level.name() || w_.moveTo == level.name())
                if (pugi::xml_attribute id = copy.attribute(w_.id.c_str())) id.set_value(new_id_().c_str());
            for (pugi::xml_node n = x; n;) {
                const pugi::xml_node next = n.next_sibling();
                copy.append_move(n);
                n = next;
            }
            if (level == top) return copy;
            x = copy;
            level = level.parent();
        }
    }

    // Removes what holds nothing in node (runs with nothing but their
    // properties, empty containers), and node itself when it then does.
    void prune(pugi::xml_node node) {
        for (pugi::xml_node child = node.first_child(); child;) {
            const pugi::xml_node next = child.next_sibling();
            if (w_.r == child.name() || w_.inline_container(child.name())) prune(child);
            child = next;
        }
        for (pugi::xml_node child : node.children())
            if (child.type() == pugi::node_element && w_.rPr != child.name()) return;
        node.parent().remove_child(node);
    }

    // A new run inside a tracked insertion or move taken out of it: the
    // revision is cut in two around it, so that the text is nobody's
    // tracked change.
    void lift(const pugi::xml_node& run) {
        const pugi::xml_node revision = revision_of(run);
        if (!revision) return;
        const pugi::xml_node rest = split_before(run.parent(), run, revision);
        revision.parent().insert_move_after(run, revision);
        prune(rest);
        prune(revision);
    }

    // Text for run (inside a tracked insertion) before its child x (none: at
    // its end), in a run of its own in run's formatting, out of the revision.
    void insert_outside_revision(pugi::xml_node run, const pugi::xml_node& x, std::string_view text) {
        if (x) split_before(run, x, run);
        lift(new_run(run.parent(), run, run, text));
    }

    pugi::xml_node p_;
    const WNames& w_;
    Layout& l_;
    Removed& removed_;
    const std::function<std::string()>& new_id_;
    std::vector<pugi::xml_node> doomed_, touched_;
};

// The places where something stands between two characters: objects and
// the starts and ends of spans.
std::vector<size_t> mark_offsets(const Layout& layout) {
    std::vector<size_t> out;
    for (const Object& object : layout.objects) out.push_back(object.at);
    for (const Span& span : layout.spans) {
        out.push_back(span.start);
        out.push_back(span.stop);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A deletion next to a repeat of its own characters ("here " or " here"
// before a blank) can stand at either end of it; of its places, the one
// with the fewest objects and span ends inside it (the nearest on a tie), so
// that a deleted word does not take the note reference after it along.
void slide_deletions(std::vector<TextChange>& changes, std::string_view text,
                     const std::vector<size_t>& marks) {
    if (marks.empty()) return;
    auto inside = [&](size_t a, size_t b) {
        return std::lower_bound(marks.begin(), marks.end(), b) -
               std::upper_bound(marks.begin(), marks.end(), a);
    };
    auto ascii = [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; };
    for (size_t k = 0; k < changes.size(); ++k) {
        TextChange& c = changes[k];
        if (!c.text.empty() || c.from == c.to) continue;
        const size_t low = k == 0 ? 0 : changes[k - 1].to + 1;
        const size_t high = k + 1 == changes.size() ? text.size() : changes[k + 1].from - 1;
        size_t best = c.from;
        std::ptrdiff_t fewest = inside(c.from, c.to);
        const size_t length = c.to - c.from;
        for (size_t a = c.from;
             fewest > 0 && a > low && ascii(text[a - 1]) && text[a - 1] == text[a - 1 + length];) {
            --a;
            if (const auto n = inside(a, a + length); n < fewest) fewest = n, best = a;
        }
        for (size_t a = c.from;
             fewest > 0 && a + length < high && ascii(text[a]) && text[a] == text[a + length];) {
            ++a;
            if (const auto n = inside(a, a + length); n < fewest) fewest = n, best = a;
        }
        c.from = best;
        c.to = best + length;
    }
}

}  // namespace

bool rewrite_paragraph(pugi::xml_node p, const WNames& w, std::string_view old_text,
                       std::string_view new_text, Removed& removed,
                       const std::function<std::string()>& new_id) {
    Layout layout(w);
    layout.build(p);
    if (layout.text != old_text) return false;
    const std::string clean = xml_text(new_text);
    const std::vector<size_t> marks = mark_offsets(layout);
    std::vector<TextChange> changes = text_changes(old_text, clean, marks);
    slide_deletions(changes, old_text, marks);
    Rewrite rewrite(p, w, layout, removed, new_id);
    for (size_t k = changes.size(); k-- > 0;) rewrite.apply(changes[k]);
    return true;
}

void set_whole_text(pugi::xml_node p, const WNames& w, const std::string& new_text,
                    const pugi::xml_node& formatting) {
    for (pugi::xml_node child = p.first_child(); child;) {
        pugi::xml_node next = child.next_sibling();
        if (!(child.type() == pugi::node_element && w.pPr == child.name())) p.remove_child(child);
        child = next;
    }
    pugi::xml_node r = p.append_child(w.r.c_str());
    if (const pugi::xml_node old_rpr = formatting.child(w.rPr.c_str())) {
        pugi::xml_node rpr;
        // In the order the schema wants them.
        for (const char* local : {"rFonts", "b", "i", "sz", "u"}) {
            const pugi::xml_node property = old_rpr.child(w.q(local).c_str());
            if (!property) continue;
            if (!rpr) rpr = r.append_child(w.rPr.c_str());
            rpr.append_copy(property);
        }
    }
    put_text(r, pugi::xml_node(), xml_text(new_text), w);
}

namespace {
pugi::xml_node first_run_at(const pugi::xml_node& parent, const WNames& w, int depth) {
    if (depth > MAX_INLINE_DEPTH) return {};
    for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* name = child.name();
        pugi::xml_node found;
        if (w.r == name) return child;
        if (w.sdt == name) {
            found = first_run_at(child.child(w.sdtContent.c_str()), w, depth + 1);
        } else if (w.inline_container(name)) {
            found = first_run_at(child, w, depth + 1);
        }
        if (found) return found;
    }
    return {};
}
}  // namespace

pugi::xml_node first_run(const pugi::xml_node& parent, const WNames& w) {
    return first_run_at(parent, w, 0);
}

namespace {

// The value of the attribute with the local name `local` of an element's
// start tag (parsed on its own), "" when it has none.
std::string attribute_by_local_name(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_attribute attr : node.attributes())
        if (wordml::local_name(attr.name()) == local) return attr.value();
    return "";
}

// The ids (w:id) of the elements called qualified (a prefix and name) in xml.
std::set<std::string> ids_of(std::string_view xml, const std::string& qualified) {
    std::set<std::string> out;
    const std::string open = "<" + qualified;
    pugi::xml_document tag;
    for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const size_t after = at + open.size();
        if (after >= xml.size() || !(xml_is_space(xml[after]) || xml[after] == '/' || xml[after] == '>'))
            continue;
        const size_t gt = xml.find('>', after);
        if (gt == std::string_view::npos) break;
        std::string bytes(xml.substr(at, gt - at));
        if (!bytes.empty() && bytes.back() == '/') bytes.pop_back();
        bytes += "/>";
        if (tag.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8))
            out.insert(attribute_by_local_name(tag.document_element(), "id"));
    }
    return out;
}

// The part's elements under its root whose local name is `element` and
// whose attribute `key` (a local name) is one of values, cut out of xml;
// their bytes go into cut. False when the part is no XML the scan accepts.
bool cut_children(std::string& xml, std::string_view element, std::string_view key,
                  const std::set<std::string>& values, std::vector<std::string>* cut) {
    const std::optional<std::vector<XmlOutlineElement>> outline = xml_outline(xml, 1);
    if (!outline) return false;
    std::string out;
    size_t at = 0;
    pugi::xml_document tag;
    for (const XmlOutlineElement& e : *outline) {
        if (e.depth != 1 || wordml::local_name(std::string(e.name).c_str()) != element) continue;
        std::string start = xml.substr(e.start, e.content - e.start);
        if (e.content != e.end) {
            start.pop_back();
            start += "/>";
        }
        if (!tag.load_buffer(start.data(), start.size(), pugi::parse_default, pugi::encoding_utf8))
            return false;
        if (!values.count(attribute_by_local_name(tag.document_element(), key))) continue;
        out.append(xml, at, e.start - at);
        if (cut) cut->push_back(xml.substr(e.start, e.end - e.start));
        at = e.end;
    }
    if (at == 0) return true;
    out.append(xml, at, std::string::npos);
    xml = std::move(out);
    return true;
}

}  // namespace

bool drop_unreferenced(OoxmlPackage& package, const std::string& main_part, const std::string& prefix,
                       std::string_view new_main, const Removed& removed,
                       std::map<std::string, std::string>& parts, std::string* error) {
    if (removed.empty()) return true;
    auto still = [&](const std::set<std::string>& ids, std::initializer_list<const char*> names) {
        std::set<std::string> gone = ids;
        if (gone.empty()) return gone;
        for (const char* name : names)
            for (const std::string& id : ids_of(new_main, prefix + name)) gone.erase(id);
        return gone;
    };
    std::string rels;
    const OoxmlPackage::PartResult read_rels = package.read(relationships_part(main_part), rels);
    if (!read_rels.ok()) return true;  // no relationships: no notes or comments to clean
    // One part cut of the elements given; `cut` takes their bytes.
    auto clean = [&](std::string_view type, std::string_view element, std::string_view key,
                     const std::set<std::string>& values, std::vector<std::string>* cut) {
        if (values.empty()) return true;
        const std::string name = wordml::relationship_target(rels, main_part, type);
        if (name.empty()) return true;
        std::string xml;
        const OoxmlPackage::PartResult read = package.read(name, xml);
        if (read.status == OoxmlPackage::PartStatus::Missing) return true;
        if (!read.ok()) {
            support::set_error(error, name + ": " + read.detail);
            return false;
        }
        const size_t size = xml.size();
        if (!cut_children(xml, element, key, values, cut)) return true;  // left as it is
        if (xml.size() != size) parts[name] = std::move(xml);
        return true;
    };
    if (!clean("/footnotes", "footnote", "id", still(removed.footnotes, {"footnoteReference"}), nullptr) ||
        !clean("/endnotes", "endnote", "id", still(removed.endnotes, {"endnoteReference"}), nullptr))
        return false;
    std::vector<std::string> comments;
    if (!clean("/comments", "comment", "id",
               still(removed.comments, {"commentReference", "commentRangeStart", "commentRangeEnd"}),
               &comments))
        return false;
    // A comment's later properties name it by the paragraph id of its last paragraph.
    std::set<std::string> paragraphs, durable;
    pugi::xml_document comment;
    for (const std::string& bytes : comments) {
        if (!comment.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8))
            continue;
        for (const pugi::xml_node p : comment.document_element().children()) {
            const std::string id = attribute_by_local_name(p, "paraId");
            if (!id.empty()) paragraphs.insert(id);
        }
    }
    std::vector<std::string> ids;
    if (!clean("/commentsExtended", "commentEx", "paraId", paragraphs, nullptr) ||
        !clean("/commentsIds", "commentId", "paraId", paragraphs, &ids))
        return false;
    for (const std::string& bytes : ids) {
        if (!comment.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8))
            continue;
        const std::string id = attribute_by_local_name(comment.document_element(), "durableId");
        if (!id.empty()) durable.insert(id);
    }
    return clean("/commentsExtensible", "commentExtensible", "durableId", durable, nullptr);
}

}  // namespace orvex::io::docx_edit
