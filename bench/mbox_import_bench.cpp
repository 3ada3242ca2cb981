// The mail import as a user meets it: a Google mail export on disk (500 MB,
// 100,000 messages) read by process_mbox_filtered in a fresh process, with the
// reader's default threads and with one, next to the same filtered read with
// Python's mailbox and email packages on the same file in the same run.
// Printed: median wall time, MB/s and peak resident memory of each finished
// process, and the ratios. The memory case reads a tenth of the archive and the
// whole with one label: the reader's peak should not follow the file's size.
//
// The archive is generated once into the build folder (bench-data) and kept:
// headers as the export writes them, plain, alternative (plain and HTML),
// quoted-printable, base64, latin-1 and attachment messages with Gmail labels.
//
// usage: mbox_import_bench [--runs N]   (VELMORA_BENCH_RUNS sets the default, 3)
#include "process_bench.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace process_bench;

namespace {

constexpr int MESSAGES = 100000;
constexpr int SMALL_MESSAGES = MESSAGES / 10;
constexpr const char* LABEL = "Work";  // about one message in ten

// An xorshift generator with a fixed seed, so a given build writes the same archive whenever it
// has to make one. The state must not be zero: shifts and exclusive-ors of zero give zero for
// ever.
struct Rng {
    uint64_t state = 0x2545F4914F6CDD1Dull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must not be zero, as it is the divisor.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    // chance(15) holds for the draws 0 to 14 out of 0 to 99.
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
};

// The accented letters here all lie between U+00C0 and U+00FF, the range to_latin1() can convert;
// a word with a letter beyond it would come out wrong in the latin-1 messages. No word is "From",
// so no line of text can be taken for the start of a message.
const char* const WORDS[] = {"the",      "report",  "meeting", "budget",   "quarter",  "schedule", "review",
                             "draft",    "project", "Grüße",   "café",     "tomorrow", "please",   "attached",
                             "numbers",  "team",    "update",  "customer", "invoice",  "thanks",   "regards",
                             "deadline", "office",  "naïve",   "plan",     "weekend",  "results",  "question",
                             "answer",   "summary", "details", "Köln"};
const char* const NAMES[] = {"Alice Example", "Bob Sender", "Carol Writer", "Dave Office", "Erin Mailer"};
const char* const DOMAINS[] = {"example.com", "mail.example.org", "corp.example.net", "shop.example.io"};

// Random characters of the alphabet, n of them and without padding: filler for signatures and ids,
// not the encoding of anything.
std::string random_b64(Rng& rng, size_t n) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (char& c : s) c = ALPHABET[rng.below(64)];
    return s;
}

// Lines of about 72 characters, about `bytes` in all.
std::string paragraph_text(Rng& rng, size_t bytes) {
    std::string out, line;
    while (out.size() < bytes) {
        line += WORDS[rng.below(std::size(WORDS))];
        line += ' ';
        // A word with its space is at most nine bytes, so a line is closed at 67 to 75 bytes.
        if (line.size() > 66) {
            out += line;
            out += '\n';
            if (rng.chance(15)) out += '\n';
            line.clear();
        }
    }
    // out grows only when a line is closed, so line is empty here and the text ends with a blank
    // line.
    return out + line + "\n";
}

std::string quoted_printable(const std::string& text) {
    std::string out;
    size_t col = 0;
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and the test
    // below would miss them.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += '\n';
            col = 0;
            continue;
        }
        char piece[4];
        if (c >= 0x80 || c == '=') {
            std::snprintf(piece, sizeof piece, "=%02X", c);
        } else {
            piece[0] = static_cast<char>(c);
            piece[1] = 0;
        }
        // A piece is one character or a whole =XX, so a soft break never cuts an escape in two. At
        // column 73 the first byte of "é" needs three more, 76 in all, so "=" and a newline go
        // first and "=C3" starts the next line. With the closing "=" a line has at most 75
        // characters, inside the format's limit of 76.
        if (col + std::strlen(piece) > 74) {
            out += "=\n";
            col = 0;
        }
        out += piece;
        col += std::strlen(piece);
    }
    return out;
}

std::string base64_lines(const std::string& bytes) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t b0 = static_cast<unsigned char>(bytes[i]);
        // Bytes missing from the last group count as zero here and become "=" below: the single
        // byte "M" gives "TQ==".
        const uint32_t b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const uint32_t b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += i + 1 < bytes.size() ? ALPHABET[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[v & 63] : '=';
        // 76 characters are 19 groups, or 57 input bytes. The column rises in fours, so it meets
        // 76 exactly.
        if ((col += 4) == 76) {
            out += '\n';
            col = 0;
        }
    }
    return out + "\n";
}

std::string to_latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // In UTF-8, U+00C0 to U+00FF are the byte C3 and a second byte 0x40 below the latin-1
        // code: "é" is C3 A9 and becomes E9. Anything else is copied byte by byte, which is right
        // for ASCII only.
        if (c == 0xC3 && i + 1 < utf8.size()) {
            out += static_cast<char>(static_cast<unsigned char>(utf8[++i]) + 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string labels_of(Rng& rng) {
    // The repeated entry is a weight: three draws in five give Inbox.
    static const char* const SYSTEM[] = {"Inbox", "Inbox", "Inbox", "Sent", "Archived"};
    std::string labels = SYSTEM[rng.below(std::size(SYSTEM))];
    labels += rng.chance(70) ? ",Opened" : ",Unread";
    const std::pair<const char*, int> extra[] = {
        {"Work", 10}, {"Family", 5}, {"Receipts", 5},  {"Category Social", 7}, {"Category Promotions", 9},
        {"Spam", 2},  {"Trash", 2},  {"Important", 12}};
    for (const auto& [name, percent] : extra) {
        // The extra labels are drawn independently, so a message can carry several of them or
        // none.
        if (rng.chance(percent)) labels += std::string(",") + name;
    }
    return labels;
}

std::string message(Rng& rng, int index) {
    const char* name = NAMES[rng.below(std::size(NAMES))];
    const char* domain = DOMAINS[rng.below(std::size(DOMAINS))];
    // Ids are 7919 apart, so they are unique to the index and stay far below the limit of 64 bits.
    // The same id serves the separator line, the thread header and the Message-ID.
    const std::string id = std::to_string(1700000000000000000ull + static_cast<uint64_t>(index) * 7919);
    std::string m = "From " + id + "@xxx Mon Jan 01 10:00:00 +0000 2024\n";
    m += "X-GM-THRID: " + id + "\nX-Gmail-Labels: " + labels_of(rng) + "\n";
    m +=
        "Delivered-To: me@example.com\nReceived: by 2002:a05:6a10:9e4f:b0:4d1:6f2e:1a2b with SMTP id x15csp" +
        random_b64(rng, 8) + ";\n        Mon, 1 Jan 2024 02:00:00 -0800 (PST)\n";
    m += "X-Google-Smtp-Source: " + random_b64(rng, 88) + "\n";
    m += "ARC-Seal: i=1; a=rsa-sha256; t=1704103200; cv=none;\n        d=google.com; s=arc-20160816;\n       "
         " b=" +
         random_b64(rng, 70) + "\n         " + random_b64(rng, 70) + "\n         " + random_b64(rng, 70) +
         "\n";
    m += std::string("Return-Path: <sender@") + domain + ">\nReceived: from mail." + domain + " (mail." +
         domain + ". [192.0.2.17])\n        by mx.google.com with ESMTPS id " + random_b64(rng, 20) +
         "\n        for <me@example.com>\n        (version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 "
         "bits=256/256);\n"
         "        Mon, 01 Jan 2024 02:00:00 -0800 (PST)\n";
    m += std::string("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=") + domain +
         "; s=s1;\n        h=from:to:subject:date:message-id:mime-version;\n        bh=" +
         random_b64(rng, 44) + ";\n        b=" + random_b64(rng, 70) + "\n         " + random_b64(rng, 70) +
         "\n";
    // One sender in ten has an encoded, non-ASCII name, so the reader has header words to decode
    // too.
    if (rng.chance(10)) {
        m += std::string("From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@") + domain + ">\n";
    } else {
        m += std::string("From: ") + name + " <" + name[0] + "@" + domain + ">\n";
    }
    m += "To: me@example.com\nSubject: " + std::string(WORDS[rng.below(std::size(WORDS))]) + " " +
         WORDS[rng.below(std::size(WORDS))] + " " + std::to_string(index) +
         "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@" + domain +
         ">\nMIME-Version: 1.0\n";

    const std::string text = paragraph_text(rng, 700 + rng.below(1000));
    // Twenty equal parts: 8 plain (40%), 7 alternative (35%), 3 with an attachment (15%), 1
    // latin-1 and 1 base64 (5% each).
    const size_t kind = rng.below(20);
    if (kind < 8) {
        m += "Content-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: 8bit\n\n" + text;
    } else if (kind < 15) {
        std::string html = "<html><body><div dir=\"ltr\">";
        // The text goes in twice, which makes the HTML part more than double the plain one beside
        // it.
        for (const std::string& line : {text, text})
            html += "<p style=\"margin:0;font-family:Arial,sans-serif\">" + line + "</p>\n";
        html += "</div></body></html>\n";
        m += "Content-Type: multipart/alternative; boundary=\"000000000000b1\"\n\n--000000000000b1\n"
             "Content-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: quoted-printable\n\n" +
             quoted_printable(text) +
             "\n--000000000000b1\nContent-Type: text/html; charset=\"UTF-8\"\n"
             "Content-Transfer-Encoding: quoted-printable\n\n" +
             quoted_printable(html) + "\n--000000000000b1--\n";
    } else if (kind < 18) {
        std::string blob;
        // 4,000 to 6,999 raw bytes; base64 adds a third, so these messages are the largest part of
        // the archive's size for their number.
        const size_t n = 4000 + rng.below(3000);
        blob.reserve(n);
        for (size_t i = 0; i < n; ++i) blob += static_cast<char>(rng.next() >> 24);
        m += "Content-Type: multipart/mixed; boundary=\"000000000000m1\"\n\n--000000000000m1\n"
             "Content-Type: text/plain; charset=\"UTF-8\"\n\n" +
             text +
             "\n--000000000000m1\nContent-Type: application/pdf; name=\"report.pdf\"\n"
             "Content-Disposition: attachment; filename=\"report.pdf\"\nContent-Transfer-Encoding: "
             "base64\n\n" +
             base64_lines(blob) + "--000000000000m1--\n";
    } else if (kind < 19) {
        // Converted first and escaped afterwards, so "é" is written as =E9, in line with the
        // declared charset, and not as =C3=A9.
        m += "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n" +
             quoted_printable(to_latin1(text));
    } else {
        m += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
             base64_lines(text);
    }
    // The blank line that parts this message from the next "From " line.
    return m + "\n";
}

// Writes both archives once: the whole one and its first tenth.
bool make_archives(const std::string& big, const std::string& small) {
    // Only the presence of both files is checked. After a change to message() or the counts, the
    // old archives have to be deleted by hand for the change to take effect.
    if (fs::exists(big) && fs::exists(small)) return true;
    std::printf("writing %s (once)...\n", big.c_str());
    std::fflush(stdout);
    // Written under a temporary name and renamed at the end, so a run broken off midway does not
    // leave a partial archive that the check above would accept.
    const std::string big_tmp = big + ".part", small_tmp = small + ".part";
    std::ofstream out(big_tmp, std::ios::binary), out_small(small_tmp, std::ios::binary);
    Rng rng;
    for (int i = 0; i < MESSAGES; ++i) {
        const std::string m = message(rng, i);
        out << m;
        // The same string goes to both files, so the small archive is byte for byte the beginning
        // of the big one.
        if (i < SMALL_MESSAGES) out_small << m;
    }
    // A stream keeps its failed state, so this one test also catches a write that failed earlier
    // in the loop, such as on a full disk.
    if (!out.flush() || !out_small.flush()) return false;
    out.close();
    out_small.close();
    fs::rename(big_tmp, big);
    fs::rename(small_tmp, small);
    return true;
}

double mb(const std::string& path) {
    return static_cast<double>(fs::file_size(path)) / 1e6;
}

// The three lists run in parallel, with entry i of each belonging to the same command. 500 MB in
// 2,500 ms prints as 200 MB/s.
void rates(const std::vector<Command>& cmds, const std::vector<Figures>& figures,
           const std::vector<double>& sizes) {
    for (size_t i = 0; i < cmds.size(); ++i) {
        std::printf("  %-34s %8.1f MB/s\n", cmds[i].label.c_str(), sizes[i] / (figures[i].wall_ms / 1000.0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    // The option read below overrides this variable. Text that is not a number reads as 0 and is
    // raised to 1 run; a final --runs without a value is ignored.
    if (const char* env = std::getenv("VELMORA_BENCH_RUNS")) runs = std::max(1, std::atoi(env));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    // The archives go beside the importer's executable, so another build folder makes its own.
    const fs::path dir = fs::path(MBOX_IMPORT_ONCE).parent_path() / "bench-data";
    fs::create_directories(dir);
    const std::string big = (dir / "takeout-100000.mbox").string();
    const std::string small = (dir / "takeout-10000.mbox").string();
    if (!make_archives(big, small)) {
        std::fprintf(stderr, "cannot write %s\n", big.c_str());
        return 1;
    }
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/bench/mbox_import.py";
    const bool python = fs::exists(PYTHON);
    if (!python) std::printf("(%s is missing: no Python figures)\n", PYTHON);
    const std::vector<int> cpus = allowed_cpus();
    const std::string threads = std::to_string(std::min<size_t>(cpus.size(), 8));
    const std::string rounds =
        std::to_string(runs) + " runs each in turn, " + std::to_string(cpus.size()) + " processors";
    const std::vector<std::pair<std::string, std::string>> one_thread = {{"VELMORA_LOADER_THREADS", "1"}};
    std::printf("Whole-process mbox reads; wall time and peak memory of each finished process.\n");

    char title[160];
    // The cast gives both entries one type, which the list needs. The null entry adds no label
    // argument, so that round reads every label.
    for (const char* label : {LABEL, static_cast<const char*>(nullptr)}) {
        std::vector<std::string> ours = {MBOX_IMPORT_ONCE, big};
        std::vector<std::string> theirs = {PYTHON, script, big};
        if (label) {
            ours.push_back(label);
            theirs.push_back(label);
        }
        std::vector<Command> cmds = {
            {"velmora (" + threads + " threads)", ours, {{"VELMORA_LOADER_THREADS", threads}}},
            {"velmora (1 thread)", ours, one_thread}};
        // Python goes last: the ratios below take it from figures.back() and stop one short of it.
        if (python) cmds.push_back({"python mailbox + email", theirs, {}});
        std::snprintf(title, sizeof title, "%s, %d messages (%.0f MB)",
                      label ? "One label (\"Work\"), default exclusions" : "Every label, default exclusions",
                      MESSAGES, mb(big));
        const std::vector<Figures> figures = measure(cmds, cpus, runs);
        report(title, cmds, figures, rounds.c_str());
        rates(cmds, figures, std::vector<double>(cmds.size(), mb(big)));
        if (python) {
            // The ratio is Python's time over ours, so 20 s against 2 s prints as 10.00x.
            for (size_t i = 0; i + 1 < cmds.size(); ++i)
                std::printf("  throughput of %s: %.2fx python's\n", cmds[i].label.c_str(),
                            figures.back().wall_ms / figures[i].wall_ms);
        }
    }

    {
        // Both run on one thread, so the difference in peak memory comes from the input and not
        // from the number of workers. The smaller file comes first, as the subtraction below
        // expects.
        const std::vector<Command> cmds = {
            {"velmora, a tenth, 1 thread", {MBOX_IMPORT_ONCE, small, LABEL}, one_thread},
            {"velmora, the whole, 1 thread", {MBOX_IMPORT_ONCE, big, LABEL}, one_thread}};
        std::snprintf(title, sizeof title, "Memory against size: one label, %.0f MB and %.0f MB", mb(small),
                      mb(big));
        const std::vector<Figures> figures = measure(cmds, cpus, 1);
        report(title, cmds, figures, "1 run each");
        std::printf("  (the records kept grow with the matches: %.1f MiB more peak for 10x the file)\n",
                    figures[1].peak_mib - figures[0].peak_mib);
    }

    {
        std::vector<Command> cmds = {
            {"velmora extract_unique_labels", {MBOX_IMPORT_ONCE, big, "--labels"}, {}}};
        if (python) cmds.push_back({"python mailbox, 5,001 messages", {PYTHON, script, big, "--labels"}, {}});
        std::snprintf(title, sizeof title, "Label scan (the first 5,001 messages of %.0f MB)", mb(big));
        // No MB/s are printed for this case: the scan stops early, so the file's size says nothing
        // about what was read.
        report(title, cmds, measure(cmds, cpus, runs), rounds.c_str());
    }
    return 0;
}
