/*
 * Pins the JSON layer from text to file: dump_json and JsonStream must write the same characters
 * as Python's json.dumps, parse_json must read them back, and load_json_file and save_json_file
 * must keep damaged files from being lost. Value-parameterized tests hold tables of input and
 * expected text for layouts, strings, reals and nesting depth. The streaming tests use dump_json
 * as their reference, so a mistake there also shifts what they accept. The file tests each work in
 * a folder of their own and follow the order load, save, then a look at what lies on disk.
 */
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include "support/fs.h"
#include "support/log.h"

namespace fs = std::filesystem;
using support::dump_json;
using support::json;

namespace {

// Expected texts below come from Python's json.dumps(doc, indent=...).
json sample_document() {
    // Members must come out in the order they are added here, since the expected texts list them
    // that way. The two integer limits would lose digits if they passed through a double, and 2.0
    // has to stay a real and not shrink to 2.
    json doc = json::object();
    doc["name"] = "Zo\u00eb \u2603 \U0001F600";
    doc["count"] = 3;
    doc["big"] = std::numeric_limits<uint64_t>::max();
    doc["neg"] = std::numeric_limits<int64_t>::min();
    doc["ratio"] = 0.5;
    doc["whole"] = 2.0;
    doc["ok"] = true;
    doc["none"] = nullptr;
    doc["empty_list"] = json::array();
    doc["empty_obj"] = json::object();
    doc["nested"] =
        json::array({1, json::array({2, json{{"a", json::array()}}}), json{{"b", json{{"c", false}}}}});
    return doc;
}

// A negative indent keeps everything on one line with ", " and ": " as separators. Indent 0 still
// breaks lines but puts no spaces in front, and a positive one adds that many spaces per level.
struct IndentCase {
    int indent;
    const char* expected;
};

class DumpJsonIndent : public testing::TestWithParam<IndentCase> {};

TEST_P(DumpJsonIndent, MatchesPythonLayout) {
    EXPECT_EQ(dump_json(sample_document(), GetParam().indent), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DumpJsonIndent,
    testing::Values(
        IndentCase{
            -1, R"({"name": "Zo\u00eb \u2603 \ud83d\ude00", "count": 3, "big": 18446744073709551615, )"
                R"("neg": -9223372036854775808, "ratio": 0.5, "whole": 2.0, "ok": true, "none": null, )"
                R"("empty_list": [], "empty_obj": {}, "nested": [1, [2, {"a": []}], {"b": {"c": false}}]})"},
        IndentCase{
            0,
            "{\n\"name\": \"Zo\\u00eb \\u2603 \\ud83d\\ude00\",\n\"count\": 3,\n\"big\": "
            "18446744073709551615,\n\"neg\": -9223372036854775808,\n\"ratio\": 0.5,\n\"whole\": "
            "2.0,\n\"ok\": true,\n\"none\": null,\n\"empty_list\": [],\n\"empty_obj\": {},\n\"nested\": "
            "[\n1,\n[\n2,\n{\n\"a\": []\n}\n],\n{\n\"b\": {\n\"c\": false\n}\n}\n]\n}"},
        IndentCase{2, R"({
  "name": "Zo\u00eb \u2603 \ud83d\ude00",
  "count": 3,
  "big": 18446744073709551615,
  "neg": -9223372036854775808,
  "ratio": 0.5,
  "whole": 2.0,
  "ok": true,
  "none": null,
  "empty_list": [],
  "empty_obj": {},
  "nested": [
    1,
    [
      2,
      {
        "a": []
      }
    ],
    {
      "b": {
        "c": false
      }
    }
  ]
})"},
        IndentCase{4, R"({
    "name": "Zo\u00eb \u2603 \ud83d\ude00",
    "count": 3,
    "big": 18446744073709551615,
    "neg": -9223372036854775808,
    "ratio": 0.5,
    "whole": 2.0,
    "ok": true,
    "none": null,
    "empty_list": [],
    "empty_obj": {},
    "nested": [
        1,
        [
            2,
            {
                "a": []
            }
        ],
        {
            "b": {
                "c": false
            }
        }
    ]
})"}));

// Nothing inside an empty container needs a line of its own, so even with indent 4 the result is
// "[]" and not brackets on separate lines.
TEST(DumpJson, ScalarsAtTopLevelAndEmptyContainersIgnoreIndent) {
    EXPECT_EQ(dump_json(json::array(), 4), "[]");
    EXPECT_EQ(dump_json(json::object(), 2), "{}");
    EXPECT_EQ(dump_json(json(nullptr), 4), "null");
    EXPECT_EQ(dump_json(json(7), 4), "7");
    EXPECT_EQ(dump_json(json("x"), 4), "\"x\"");
}

// The fields are std::string and not const char* because one input starts with a zero byte, which
// would end a C string at once; that case passes its length of 4 explicitly.
struct StringCase {
    std::string input;
    std::string expected;
};

class DumpJsonString : public testing::TestWithParam<StringCase> {};

TEST_P(DumpJsonString, EscapesLikePython) {
    EXPECT_EQ(dump_json(json(GetParam().input)), GetParam().expected);
}

// Characters above U+FFFF need a surrogate pair. For U+1F600, subtracting 0x10000 leaves 0xF600;
// its upper ten bits are 0x3D and its lower ten 0x200, which gives d83d and de00. DEL (0x7f) is
// escaped as well, although it is ASCII, because only space to ~ counts as printable.
INSTANTIATE_TEST_SUITE_P(
    Escapes, DumpJsonString,
    testing::Values(StringCase{"", R"("")"}, StringCase{"plain ~ text", R"("plain ~ text")"},
                    StringCase{"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
                    StringCase{std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
                    StringCase{"caf\u00e9", R"("caf\u00e9")"}, StringCase{"\u20ac", R"("\u20ac")"},
                    StringCase{"\U0001F600", R"("\ud83d\ude00")"},
                    StringCase{"\U0010FFFF", R"("\udbff\udfff")"},
                    StringCase{"\uFEFF\uFFFF", R"("\ufeff\uffff")"}));

// Invalid UTF-8 must be written, not rejected: each maximal invalid part becomes
// U+FFFD, as Python's errors="replace" decoding does.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, DumpJsonString,
    testing::Values(StringCase{"\xff", R"("\ufffd")"}, StringCase{"a\xc3", R"("a\ufffd")"},
                    StringCase{"\xe2\x82", R"("\ufffd")"}, StringCase{"\xf0\x9f\x98", R"("\ufffd")"},
                    StringCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
                    StringCase{"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
                    StringCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
                    StringCase{"\xe2(\xa1", R"("\ufffd(\ufffd")"}));

// Long strings are escaped in slices; sequences and worst-case growth must survive
// the slice boundaries.
TEST(DumpJson, LongStringsKeepSequencesAcrossSlices) {
    // The emoji takes four bytes, so with these paddings a boundary at byte 16384 falls after its
    // first three, two or one bytes, or right in front of it. The two bytes at the very end begin
    // a three-byte sequence that never finishes, and they must give a single U+FFFD.
    for (size_t pad : {16381u, 16382u, 16383u, 16384u}) {
        std::string s = std::string(pad, 'a') + "\U0001F600" + std::string(pad, 'b') + "\xe2\x82";
        std::string expected =
            "\"" + std::string(pad, 'a') + "\\ud83d\\ude00" + std::string(pad, 'b') + "\\ufffd\"";
        EXPECT_EQ(dump_json(json(s)), expected) << pad;
    }
    // Each control byte grows from one character to six, so 40000 bytes become 240000 characters
    // plus the quotes. Room reckoned from the input length alone would be too small.
    std::string controls(40000, '\x01');
    std::string expected = "\"";
    for (size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
    EXPECT_EQ(dump_json(json(controls)), expected + "\"");
}

// Plain stretches are copied a word at a time: a byte that needs an escape, or
// one just clear of needing it, is found at every place within a word.
TEST(DumpJson, EveryByteIsEscapedWhereverItSitsInAPlainStretch) {
    // The plain bytes are chosen next to the special ones: space follows 0x1f, ~ precedes 0x7f, !
    // and # surround the quote, and [ and ] surround the backslash. A range test that is off by
    // one therefore fails here.
    const std::vector<std::string> bytes = {"\x01", "\x1f", "\x7f", "\"", "\\", "\n", "\xC3\xA9",
                                            "\xFF", " ",    "~",    "!",  "#",  "[",  "]"};
    for (const std::string& b : bytes) {
        const std::string alone = dump_json(json(b));  // too short for the word-wide copy
        // Drops the surrounding quotes and keeps just the escaped form, so the loop below can
        // build its expected text for any position.
        const std::string escaped = alone.substr(1, alone.size() - 2);
        // Twenty starting places cover each offset within an eight-byte word at least twice. The
        // filler adds up to 40 bytes whatever the position, so plain text remains after the byte
        // as well.
        for (size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(40 - at, 'z');
            EXPECT_EQ(dump_json(json(before + b + after)), "\"" + before + escaped + after + "\"")
                << testing::PrintToString(b) << " at " << at;
        }
    }
}

TEST(DumpJson, InvalidUtf8InKeysIsReplacedToo) {
    json obj = json::object();
    obj["k\xff"] = 1;
    EXPECT_EQ(dump_json(obj), R"({"k\ufffd": 1})");
}

// Python's json.dumps(text, ensure_ascii=False): the escaped column is what the
// default mode writes for the same input, so both modes are pinned side by side.
struct KeptTextCase {
    std::string input;
    std::string escaped;
    std::string kept;
};

class DumpJsonKeepNonAscii : public testing::TestWithParam<KeptTextCase> {};

// Each input is written in both modes, and the helper for single strings is held to the same text.
// Its target starts as "x" to show that append_json_string adds to what is there and does not
// overwrite it.
TEST_P(DumpJsonKeepNonAscii, KeepsUtf8AndStillEscapesControls) {
    const KeptTextCase& c = GetParam();
    EXPECT_EQ(dump_json(json(c.input), -1, support::JsonText::KeepNonAscii), c.kept);
    EXPECT_EQ(dump_json(json(c.input)), c.escaped);
    std::string appended = "x";
    support::append_json_string(appended, c.input, support::JsonText::KeepNonAscii);
    EXPECT_EQ(appended, "x" + c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DumpJsonKeepNonAscii,
    testing::Values(KeptTextCase{"caf\u00e9 \u20ac", R"("caf\u00e9 \u20ac")", "\"caf\u00e9 \u20ac\""},
                    KeptTextCase{"\U0001F600\U0010FFFF", R"("\ud83d\ude00\udbff\udfff")",
                                 "\"\U0001F600\U0010FFFF\""},
                    KeptTextCase{"\u2028\u2029\uFEFF", R"("\u2028\u2029\ufeff")", "\"\u2028\u2029\uFEFF\""},
                    KeptTextCase{"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")", R"("\"\\\n\r\t\b\f")"},
                    // DEL is escaped only where everything outside printable ASCII is.
                    KeptTextCase{std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")",
                                 "\"\\u0000\\u0001\\u001f\x7f\""},
                    KeptTextCase{"\xff", R"("\ufffd")", "\"\uFFFD\""},
                    KeptTextCase{"\xed\xa0\x80 \xe2(\xa1", R"("\ufffd\ufffd\ufffd \ufffd(\ufffd")",
                                 "\"\uFFFD\uFFFD\uFFFD \uFFFD(\uFFFD\""},
                    KeptTextCase{"a\xc3", R"("a\ufffd")", "\"a\uFFFD\""}));

TEST(DumpJson, KeptNonAsciiInADocumentAndAcrossSlices) {
    json doc = json::object();
    doc["name"] = "Zo\u00eb \u2603 \U0001F600";
    doc["k\u00e9y"] = json::array({"\x7f\x01\u2028", "a\"b"});
    EXPECT_EQ(
        dump_json(doc, 2, support::JsonText::KeepNonAscii),
        "{\n  \"name\": \"Zo\u00eb \u2603 \U0001F600\",\n  \"k\u00e9y\": [\n    \"\x7f\\u0001\u2028\",\n"
        "    \"a\\\"b\"\n  ]\n}");
    EXPECT_EQ(dump_json(doc, -1),
              R"({"name": "Zo\u00eb \u2603 \ud83d\ude00", "k\u00e9y": ["\u007f\u0001\u2028", "a\"b"]})");
    // The same paddings as in the escaping test, because this mode must also copy a sequence whole
    // when a slice would end inside it.
    for (size_t pad : {16381u, 16382u, 16383u, 16384u}) {
        const std::string s = std::string(pad, 'a') + "\U0001F600" + std::string(pad, 'b') + "\xe2\x82";
        EXPECT_EQ(dump_json(json(s), -1, support::JsonText::KeepNonAscii),
                  "\"" + std::string(pad, 'a') + "\U0001F600" + std::string(pad, 'b') + "\uFFFD\"")
            << pad;
    }
}

struct RealCase {
    double value;
    const char* expected;
};

class DumpJsonReal : public testing::TestWithParam<RealCase> {};

TEST_P(DumpJsonReal, WritesPythonRepr) {
    EXPECT_EQ(dump_json(json(GetParam().value)), GetParam().expected);
}

// Python writes reals in fixed form from 1e-4 up to, but not including, 1e16, and with an exponent
// of at least two digits outside that range. Hence 0.0001 but 1e-05, and 9999999999999998.0, the
// last double below the upper limit, but 1e+16. Negative zero keeps its sign, and 5e-324 and
// 1.7976931348623157e+308 are the smallest and largest positive finite doubles.
INSTANTIATE_TEST_SUITE_P(
    Reals, DumpJsonReal,
    testing::Values(RealCase{1.0, "1.0"}, RealCase{0.1, "0.1"}, RealCase{1e16, "1e+16"},
                    RealCase{1e-5, "1e-05"}, RealCase{123456789.123, "123456789.123"}, RealCase{-0.0, "-0.0"},
                    RealCase{0.0, "0.0"}, RealCase{1e15, "1000000000000000.0"},
                    RealCase{9999999999999998.0, "9999999999999998.0"}, RealCase{1.5e300, "1.5e+300"},
                    RealCase{0.0001, "0.0001"}, RealCase{2.5e-7, "2.5e-07"}, RealCase{5e-324, "5e-324"},
                    RealCase{1.7976931348623157e308, "1.7976931348623157e+308"}, RealCase{-1.25, "-1.25"},
                    RealCase{100.0, "100.0"}, RealCase{1.0 / 3, "0.3333333333333333"},
                    RealCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    RealCase{std::numeric_limits<double>::infinity(), "Infinity"},
                    RealCase{-std::numeric_limits<double>::infinity(), "-Infinity"}));

// A writer that called itself once per level would need 200000 nested stack frames here, so this
// guards against a change to plain recursion.
TEST(DumpJson, DeepNestingDoesNotExhaustTheStack) {
    constexpr int DEPTH = 200000;
    json root = json::array();
    json* cur = &root;
    for (int i = 0; i < DEPTH; ++i) {
        cur->push_back(json::array());
        // The pointer stays valid as the tree grows, because each array receives just one element
        // and is not resized after its child has been entered.
        cur = &(*cur)[0];
    }
    std::string out = dump_json(root, -1);
    // The root and its 200000 descendants make 200001 arrays of two brackets each, 400002
    // characters in all, with no separators because no array has a second element.
    EXPECT_EQ(out.size(), static_cast<size_t>(2 * (DEPTH + 1)));
    EXPECT_EQ(out.substr(0, 3), "[[[");
}

// ---- Streamed writing ---------------------------------------------------------

// Streams a tree member by member; below `whole_below` subtrees go in whole.
void stream_tree(support::JsonStream& out, const json& v, int depth, int whole_below) {
    // With whole_below at 0 the root itself is handed over in one value() call; with 99 each
    // container of the sample is opened and closed by hand. Values in between mix both ways in one
    // stream, which must not show in the text.
    if (depth >= whole_below || !v.is_structured()) {
        if (v.is_string()) {
            // Strings go through the overload for text, so that path is compared with the tree
            // writer too; get_ref hands over the stored string without a copy.
            out.value(v.get_ref<const std::string&>());
        } else {
            out.value(v);
        }
        return;
    }
    if (v.is_object()) {
        out.begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Inside an object each value must be preceded by its key, and each begin needs its
            // matching end once the children are written.
            out.key(it.key());
            stream_tree(out, it.value(), depth + 1, whole_below);
        }
        out.end_object();
    } else {
        out.begin_array();
        for (const auto& item : v) stream_tree(out, item, depth + 1, whole_below);
        out.end_array();
    }
}

// dump_json's text as it reads base_depth levels down.
std::string nested(const std::string& text, int indent, int base_depth) {
    // One-line output has no line breaks to shift, so the base depth makes no difference there.
    if (indent < 0) return text;
    std::string out;
    for (char c : text) {
        out += c;
        // Line breaks inside strings are escaped, so a raw one in the text belongs to the layout.
        // With indent 2 and depth 3 each is followed by 6 extra spaces; the first line gets none,
        // as it continues a line that has already begun.
        if (c == '\n') out.append(static_cast<size_t>(indent * base_depth), ' ');
    }
    return out;
}

// Runs one document through streams that write, count and compare, for each mix of indent, base
// depth and whole_below, 48 in all. The three kinds must agree with dump_json to the byte, since a
// length from the counting kind may be used to reserve room for the writing kind.
TEST(JsonStream, WritesWhatTheTreeDumpsTo) {
    json doc = sample_document();
    // Adds a value and a key that need escapes and hold bytes outside ASCII, one of them invalid,
    // so the streamed paths meet the same hard cases as the tree writer.
    doc["text"] = "tab\t \"q\" \\ \x01 caf\xC3\xA9 \xF0\x9F\x98\x80 bad \xFF";
    doc["k\xC3\xA9y\n"] = json::array({json::object(), json::array({json::array()}), "s"});
    for (int indent : {-1, 0, 2, 4}) {
        for (int base_depth : {0, 1, 3}) {
            for (int whole_below : {0, 1, 2, 99}) {
                SCOPED_TRACE(testing::Message() << "indent " << indent << ", depth " << base_depth
                                                << ", whole below " << whole_below);
                const std::string expected = nested(dump_json(doc, indent), indent, base_depth);
                std::string text = "prefix";
                size_t counted = 0;
                {
                    // The stream lives in a block of its own, so its target is read only after the
                    // stream has been destroyed. The word already in text must survive in front of
                    // the output.
                    support::JsonStream out(text, indent, base_depth);
                    stream_tree(out, doc, 0, whole_below);
                }
                {
                    // Given a size_t in place of a string, the stream takes the same calls but
                    // yields only the length.
                    support::JsonStream counter(counted, indent, base_depth);
                    stream_tree(counter, doc, 0, whole_below);
                }
                EXPECT_EQ(text, "prefix" + expected);
                EXPECT_EQ(counted, expected.size());
                // A checking stream: the text followed by more matches, with its length;
                // a text that differs anywhere or ends early does not.
                auto check = [&](const std::string& against, size_t* length = nullptr) {
                    bool matched = false;
                    size_t n = 0;
                    {
                        support::JsonStream checker(against, matched, n, indent, base_depth);
                        // The checker is fed the same calls as a writer; the text in against takes
                        // the place of the output.
                        stream_tree(checker, doc, 0, whole_below);
                    }
                    if (length) *length = n;
                    return matched;
                };
                size_t length = 0;
                // Text after the document is allowed, so the length is needed to tell the caller
                // where the document ends within a longer text.
                EXPECT_TRUE(check(expected + ",\n  more", &length));
                EXPECT_EQ(length, expected.size());
                EXPECT_FALSE(check(expected.substr(0, expected.size() - 1)));
                // The first, middle and last characters are changed in turn, so a comparison that
                // skips either end or stops early is caught.
                for (size_t at : {size_t(0), expected.size() / 2, expected.size() - 1}) {
                    std::string changed = expected;
                    // The replacement must differ from what stands there: an x becomes y, anything
                    // else becomes x.
                    changed[at] = changed[at] == 'x' ? 'y' : 'x';
                    EXPECT_FALSE(check(changed)) << at;
                }
                std::string appended = "prefix";
                support::append_json(appended, doc, indent, base_depth);
                EXPECT_EQ(appended, text);
            }
        }
    }
    std::string quoted;
    support::append_json_string(quoted, doc["text"].get<std::string>());
    EXPECT_EQ(quoted, dump_json(doc["text"]));
}

// A text sized by a counting pass is written into that room without a second
// buffer, even where the writer reserves for the worst case near the end.
TEST(JsonStream, ExactlySizedTextIsNeverReallocated) {
    json doc = json::array();
    // Each text is 40000 plain bytes followed by a line break and a two-byte character, so escapes
    // that grow come right after a long stretch, over and over up to the end of the buffer.
    for (int i = 0; i < 50; ++i) doc.push_back({{"input", std::string(40000, 'x') + "\n\xC3\xA9"}, {"n", i}});
    size_t size = 0;
    {
        support::JsonStream counter(size, 2, 1);
        counter.value(doc);
    }
    std::string text;
    text.reserve(size);
    // Taken after reserve, since reserve itself may move the buffer. If the address is still the
    // same at the end, the text never outgrew the counted size.
    const char* buffer = text.data();
    {
        support::JsonStream out(text, 2, 1);
        out.value(doc);
    }
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(text.data(), buffer);
    EXPECT_EQ(text, nested(dump_json(doc, 2), 2, 1));
}

// The keys are not in alphabetical order, so a parser that sorts them fails. The writing step
// shows that 2.0 was read as a real and that the largest unsigned 64-bit integer kept all its
// digits.
TEST(ParseJson, KeepsKeyOrderAndNumberKinds) {
    auto v = support::parse_json(R"({"z": 1, "a": 2.0, "m": [18446744073709551615, -3]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(dump_json(*v), R"({"z": 1, "a": 2.0, "m": [18446744073709551615, -3]})");
}

// A later duplicate member replaces the value in the first one's place, in a
// small object and in one large enough to be read through an index.
TEST(ParseJson, DuplicateMembersAndLargeObjects) {
    for (int members : {3, 5000}) {
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        text += "\"k1\": \"again\", \"nested\": {\"x\": [1, {\"y\": 2, \"y\": 3}]}}";
        auto v = support::parse_json(text);
        ASSERT_TRUE(v) << members;
        // For three members the text holds k0, k1, k2, a second k1 and nested. The repeated key
        // folds into the first, which leaves four entries, or members + 1.
        ASSERT_EQ(v->size(), static_cast<size_t>(members) + 1) << members;
        auto it = v->begin();
        EXPECT_EQ(it.key(), "k0");
        // The repeated k1 keeps its old second place but carries the new value "again"; appending
        // it at the end or keeping the first value would both fail here.
        EXPECT_EQ((++it).key(), "k1");
        EXPECT_EQ(*it, "again");
        EXPECT_EQ((*v)["k" + std::to_string(members - 1)], members - 1);
        EXPECT_EQ(dump_json((*v)["nested"]), R"({"x": [1, {"y": 3}]})");
    }
}

TEST(ParseJson, RejectsInvalidTextWithDescription) {
    // Covers text that is empty or cut short, a trailing comma, a missing colon, extra text after
    // a complete value, a broken literal and invalid UTF-8. Bad bytes are refused on reading,
    // although dump_json replaces them on writing.
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "[1] x", "nul", "\"\xff\""}) {
        std::string error;
        EXPECT_FALSE(support::parse_json(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

std::string nested_arrays(size_t depth, const std::string& inner = "") {
    // For depth 2 and inner text NaN this gives [[NaN]].
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_objects(size_t depth) {
    std::string text;
    // Depth 2 gives {"a": {"a": 1}}: the openings are written in a loop, and the closing braces
    // follow the innermost value together.
    for (size_t i = 0; i < depth; ++i) text += "{\"a\": ";
    return text + "1" + std::string(depth, '}');
}

struct DepthCase {
    const char* name;
    std::string text;
    bool parses;
    // GoogleTest finds this function through the argument type and prints the short name;
    // otherwise a failure would print texts of 100000 brackets.
    friend void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }
};

class ParseJsonDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(ParseJsonDepth, RefusesNestingPastTheLimit) {
    std::string error;
    auto parsed = support::parse_json(GetParam().text, &error);
    EXPECT_EQ(parsed.has_value(), GetParam().parses) << error;
    // A refusal alone is not enough: the message must name the depth limit, so that a syntax error
    // cannot pass for the depth check.
    if (!GetParam().parses) {
        EXPECT_NE(error.find("nested deeper than " + std::to_string(support::JSON_MAX_DEPTH)),
                  std::string::npos)
            << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJsonDepth,
    testing::Values(DepthCase{"ArraysAtTheLimit", nested_arrays(support::JSON_MAX_DEPTH), true},
                    DepthCase{"ArraysOnePast", nested_arrays(support::JSON_MAX_DEPTH + 1), false},
                    DepthCase{"HostileArrays", nested_arrays(100000), false},
                    DepthCase{"HostileObjects", nested_objects(100000), false},
                    DepthCase{"MixedOnePast", "{\"k\": " + nested_arrays(support::JSON_MAX_DEPTH) + "}",
                              false},
                    // Unclosed: refused for its depth before the syntax error is found.
                    DepthCase{"UnclosedHostile", std::string(100000, '['), false},
                    DepthCase{"BracketsInsideStrings", "[\"" + std::string(100000, '[') + "\"]", true},
                    DepthCase{"EscapedQuoteKeepsTheString",
                              "[\"\\\"" + std::string(100000, '{') + "\\\\\", \"x\"]", true},
                    DepthCase{"ManyShallowSiblings",
                              "[" +
                                  [] {
                                      // The first item stands outside the loop because it takes no
                                      // leading comma; 2001 items result, none nested more than
                                      // three deep including the outer array.
                                      std::string items = "[[]]";
                                      for (int i = 0; i < 2000; ++i) items += ", [[]]";
                                      return items;
                                  }() +
                                  "]",
                              true},
                    // The relaxed reading of NaN and lone surrogates is guarded too.
                    DepthCase{"RelaxedOnePast", nested_arrays(support::JSON_MAX_DEPTH + 1, "NaN"), false}),
    [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// What dump_json writes (and Python's json.loads reads) must load again.
TEST(ParseJson, ReadsNonFiniteRealsAndLoneSurrogates) {
    auto v =
        support::parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN", "d": "x\ud800y\udc00"})");
    ASSERT_TRUE(v);
    // NaN compares unequal to everything, itself included, so it needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan((*v)["a"].get<double>()));
    EXPECT_EQ(dump_json(*v), R"({"a": NaN, "b": [Infinity, -Infinity], "c": "NaN", "d": "x\ufffdy\ufffd"})");
    EXPECT_FALSE(support::parse_json("[NaNa]"));
    EXPECT_FALSE(support::parse_json("[Infinity"));
}

// Gives each test an empty folder and small helpers for raw file access, so that what the JSON
// functions leave on disk is checked without going through them again.
class JsonFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep runs that happen side by side apart. Removing the
        // folder first clears anything left by an earlier run that ended before TearDown.
        dir = fs::temp_directory_path() / ("velmora-json-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void write(const std::string& p, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on hand for
        // reading once write returns. Binary mode keeps line endings as given.
        std::ofstream(p, std::ios::binary) << text;
    }
    // A missing file reads as "<missing>", which makes a comparison fail with a clear text instead
    // of reading an empty optional.
    static std::string read(const std::string& p) { return support::read_file(p).value_or("<missing>"); }
    std::vector<std::string> corrupt_copies() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            // Copies are recognised by ".corrupt-" in their name, so these tests depend on that
            // part of the naming but not on what follows it.
            if (e.path().filename().string().find(".corrupt-") != std::string::npos)
                names.push_back(e.path().string());
        }
        return names;
    }

    fs::path dir;
};

// A missing file and a damaged one have to stay distinguishable, because a caller may start afresh
// in the first case but has data to lose in the second. A corrupt load yields null and not the
// part that was read.
TEST_F(JsonFileTest, LoadReportsMissingOkAndCorrupt) {
    EXPECT_EQ(support::load_json_file(path("none.json")).status, support::LoadStatus::Missing);

    write(path("ok.json"), R"({"b": 1, "a": [true]})");
    auto ok = support::load_json_file(path("ok.json"));
    EXPECT_EQ(ok.status, support::LoadStatus::Ok);
    EXPECT_EQ(dump_json(ok.value), R"({"b": 1, "a": [true]})");

    write(path("bad.json"), "{\"b\": 1,");
    auto bad = support::load_json_file(path("bad.json"));
    EXPECT_EQ(bad.status, support::LoadStatus::Corrupt);
    EXPECT_TRUE(bad.value.is_null());
}

TEST_F(JsonFileTest, SaveWritesDumpWithIndent) {
    json v = {{"k", "\u00e9"}, {"n", json::array({1, 2})}};
    std::string error;
    ASSERT_TRUE(support::save_json_file(path("out.json"), v, 2, &error)) << error;
    // The file holds exactly the dump, with no line break after the last bracket.
    EXPECT_EQ(read(path("out.json")), "{\n  \"k\": \"\\u00e9\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
    ASSERT_TRUE(support::save_json_file(path("out.json"), json::array(), 4, &error)) << error;
    EXPECT_EQ(read(path("out.json")), "[]");
}

TEST_F(JsonFileTest, SaveKeepsNonAsciiWhenAsked) {
    const json v = {{"k", "\u00e9 \U0001F600"}};
    std::string error;
    // The text mode comes before the error pointer in this overload; the shorter call below falls
    // back to escaping.
    ASSERT_TRUE(support::save_json_file(path("kept.json"), v, 2, support::JsonText::KeepNonAscii, &error))
        << error;
    EXPECT_EQ(read(path("kept.json")), "{\n  \"k\": \"\u00e9 \U0001F600\"\n}");
    ASSERT_TRUE(support::save_json_file(path("escaped.json"), v, 2, &error)) << error;
    EXPECT_EQ(read(path("escaped.json")), "{\n  \"k\": \"\\u00e9 \\ud83d\\ude00\"\n}");
}

TEST_F(JsonFileTest, CorruptFileIsMovedAsideBeforeSave) {
    const std::string p = path("state.json");
    write(p, "{ not json");
    ASSERT_EQ(support::load_json_file(p).status, support::LoadStatus::Corrupt);

    // Capture has to begin before the save, as the message naming the copy is expected from the
    // save.
    support::LogCapture log;
    ASSERT_TRUE(support::save_json_file(p, json{{"fresh", true}}, 4));
    EXPECT_EQ(read(p), "{\n    \"fresh\": true\n}");
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), "{ not json");
    EXPECT_TRUE(log.contains(copies[0]));

    // Once replaced, later saves overwrite normally.
    ASSERT_TRUE(support::save_json_file(p, json{{"fresh", false}}, 4));
    // The count stays at one because the file now parses; a second copy would mean that good data
    // was being moved aside.
    EXPECT_EQ(corrupt_copies().size(), 1u);
}

// A hostile file loads as corrupt and is kept, like any unparsable one.
TEST_F(JsonFileTest, TooDeepFileIsCorruptAndMovedAsideBeforeSave) {
    const std::string p = path("orvex_history.json");
    // The brackets are balanced, so this is well-formed JSON that is refused purely for its depth,
    // and it must still get the same protection as broken text.
    const std::string hostile = nested_arrays(100000);
    write(p, hostile);
    auto loaded = support::load_json_file(p);
    EXPECT_EQ(loaded.status, support::LoadStatus::Corrupt);
    EXPECT_TRUE(loaded.value.is_null());

    support::LogCapture log;
    ASSERT_TRUE(support::save_json_file(p, json::array(), 4));
    EXPECT_EQ(read(p), "[]");
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), hostile);
}

TEST_F(JsonFileTest, CorruptFileRepairedBeforeSaveIsNotMovedAside) {
    const std::string p = path("state.json");
    write(p, "[1,");
    ASSERT_EQ(support::load_json_file(p).status, support::LoadStatus::Corrupt);
    // The file is mended between load and save. An earlier Corrupt result must not be enough to
    // move it aside, since it now holds valid data that a normal save may replace.
    write(p, "[1]");
    ASSERT_TRUE(support::save_json_file(p, json::array({2}), -1));
    EXPECT_EQ(read(p), "[2]");
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(JsonFileTest, FolderInPlaceOfFileIsNeitherMovedNorReplaced) {
    const std::string p = path("cabinet.json");
    fs::create_directory(p);
    // A file inside the folder reveals whether the failed save moved or emptied it.
    write(p + "/inside", "x");
    EXPECT_EQ(support::load_json_file(p).status, support::LoadStatus::Corrupt);
    std::string error;
    EXPECT_FALSE(support::save_json_file(p, json::array(), 4, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read(p + "/inside"), "x");
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(JsonFileTest, FailedSaveReportsAndKeepsOldFile) {
    const std::string p = path("keep.json");
    write(p, "[1]");
    std::string error;
    // The parent "folder" is a regular file, so no temporary file can be made there.
    EXPECT_FALSE(support::save_json_file(path("keep.json") + "/x.json", json::array(), 4, &error));
    EXPECT_FALSE(error.empty());
    // The failed save was aimed at a path below this file, so its content must be just what was
    // written before.
    EXPECT_EQ(read(p), "[1]");
}

}  // namespace
