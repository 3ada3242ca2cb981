// libFuzzer target: the program's reading of a label mapping's reply, the
// bytes a runner writes on its pipe (the runner may be anything a script made
// of it). The first two bytes give the number of labels the mapping sent.
//
// An input that does not start with the reply's magic describes a reply
// instead, which is encoded here and read back, so that the table reader and
// the label checks are reached: mutated messages seldom keep their counts.
//
// Checked: an outcome Ok has one position per label, missing exactly where
// the reply's column is missing; a reply that reads encodes to bytes that
// read as the same reply; a described reply reads as what was encoded.
#include "orvex_engine/scripts/script_runner.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace orvex::scripts;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_label_reply: %s\n", what);
    __builtin_trap();
}

bool same_real(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_column(const WireColumn& a, const WireColumn& b) {
    if (a.name != b.name || a.type != b.type || a.missing != b.missing || a.integers != b.integers ||
        a.booleans != b.booleans || a.text != b.text || a.ends != b.ends || a.reals.size() != b.reals.size())
        return false;
    for (size_t i = 0; i < a.reals.size(); ++i)
        if (!same_real(a.reals[i], b.reals[i])) return false;
    return true;
}

bool same_reply(const ScriptReply& a, const ScriptReply& b) {
    if (a.status != b.status || a.message != b.message || !same_real(a.startup_seconds, b.startup_seconds) ||
        !same_real(a.run_seconds, b.run_seconds) || a.result.has_value() != b.result.has_value())
        return false;
    if (!a.result) return true;
    const WireTable& x = *a.result;
    const WireTable& y = *b.result;
    if (x.rows != y.rows || x.columns.size() != y.columns.size() ||
        x.labels.has_value() != y.labels.has_value())
        return false;
    for (size_t i = 0; i < x.columns.size(); ++i)
        if (!same_column(x.columns[i], y.columns[i])) return false;
    return !x.labels || same_column(*x.labels, *y.labels);
}

// Takes bytes off the front of the description; zeros once it is used up.
struct Description {
    std::string_view in;
    uint8_t u8() {
        if (in.empty()) return 0;
        const auto v = static_cast<uint8_t>(in[0]);
        in.remove_prefix(1);
        return v;
    }
    uint64_t bits() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | u8();
        return v;
    }
    double real() {
        const uint64_t v = bits();
        double d;
        std::memcpy(&d, &v, sizeof d);
        return d;
    }
    std::string text(size_t most) {
        const size_t n = std::min<size_t>({u8(), most, in.size()});
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
};

WireColumn described_column(Description& d, uint64_t rows) {
    WireColumn c;
    c.name = d.text(16);
    c.type = static_cast<orvex::ColumnType>(d.u8() % 4);
    for (uint64_t r = 0; r < rows; ++r) {
        const bool missing = d.u8() & 1;
        switch (c.type) {
            case orvex::ColumnType::Integer:
                c.missing.push_back(missing);
                c.integers.push_back(static_cast<int64_t>(d.bits()));
                break;
            case orvex::ColumnType::Real:
                c.missing.push_back(missing);
                c.reals.push_back(d.real());
                break;
            case orvex::ColumnType::Boolean:
                c.missing.push_back(missing);
                c.booleans.push_back(d.u8() & 1);
                break;
            case orvex::ColumnType::Text:
                c.push_text(d.text(32), missing);
                break;
        }
    }
    return c;
}

ScriptReply described_reply(std::string_view in) {
    Description d{in};
    ScriptReply reply;
    reply.status = static_cast<ScriptStatus>(d.u8() % 8);
    reply.message = d.text(64);
    reply.startup_seconds = d.real();
    reply.run_seconds = d.real();
    if (d.u8() & 1) {
        WireTable t;
        t.rows = d.u8() % 64;
        const size_t columns = d.u8() % 4;
        for (size_t i = 0; i < columns; ++i) t.columns.push_back(described_column(d, t.rows));
        if (d.u8() & 1) t.labels = described_column(d, t.rows);
        reply.result = std::move(t);
    }
    return reply;
}

void check_outcome(const LabelMapOutcome& out, size_t labels, const std::optional<ScriptReply>& reply) {
    if (out.run.kind != ScriptOutcomeKind::Ok) {
        if (!out.positions.empty()) fail("positions without an Ok outcome");
        if (out.run.message.empty() && (!reply || reply->status == ScriptStatus::Ok))
            fail("a failed reading without a sentence");
        return;
    }
    if (!reply || reply->status != ScriptStatus::Ok || !reply->result) fail("Ok without an Ok reply");
    if (out.positions.size() != labels) fail("not one position per label");
    const WireColumn& column = reply->result->columns.at(0);
    for (size_t i = 0; i < labels; ++i) {
        if (out.positions[i].has_value() == (column.missing[i] != 0))
            fail("a position missing in the wrong place");
        if (out.positions[i] && !same_real(*out.positions[i], column.reals[i])) fail("a position changed");
    }
    if (out.pattern_error != reply->message) fail("the pattern's error is not the reply's message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t labels = static_cast<size_t>(data[0]) << 8 | data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string encoded;
    std::optional<ScriptReply> described;
    if (!rest.starts_with("VSP1")) {
        described = described_reply(rest);
        encoded = encode_reply(*described);
        rest = encoded;
    }
    const std::optional<ScriptReply> reply = decode_reply(rest);
    if (described && (!reply || !same_reply(*reply, *described)))
        fail("an encoded reply does not read as itself");
    if (reply) {
        const auto again = decode_reply(encode_reply(*reply));
        if (!again || !same_reply(*again, *reply)) fail("a reply read back does not read as the same reply");
    }
    check_outcome(detail::read_label_reply(rest, labels), labels, reply);
    return 0;
}
