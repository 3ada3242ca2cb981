/*
 * Checks the import of mbox archives: header decoding, the choice of a message's body text, the
 * filters, the label scan and the printed lines. Small helpers build messages and take the
 * resulting text apart again, and most tests write an archive into a temporary directory and read
 * it back. An archive is split at its "From " lines, each message is filtered by labels, sender
 * and body length, and the kept ones become records joined by an empty line. The same result must
 * come out with one reader thread or several, and when several callers read one file at once.
 */
#include "connectors/takeout_importer.h"

#include "fakes/test_files.h"
#include "support/log.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

using connectors::_decode_header;
using connectors::extract_unique_labels;
using connectors::get_message_body;
using connectors::MboxFilterOptions;
using connectors::process_mbox_filtered;

namespace {

// The mbox line that starts a message: "From" and a blank, without the colon of the From header.
const std::string SEPARATOR = "From someone@example.com Mon Jan  1 00:00:00 2024\n";
// 36 characters, well above the length limit, so a message with this body is never dropped for
// being short.
const std::string LONG_BODY = "This body is long enough to be kept.";

// One mbox message: the separator line, the header lines, an empty line, the body.
std::string message(const std::string& headers, const std::string& body) {
    // `headers` must end with a line break, so that the one added here makes the empty line that
    // closes the header block. The two at the end put an empty line before the next separator.
    return SEPARATOR + headers + "\n" + body + "\n\n";
}

std::string simple(const std::string& from, const std::string& labels, const std::string& body = LONG_BODY) {
    std::string headers = "From: " + from + "\n";
    // Without labels the header is left out altogether, which is not the same as a header with an
    // empty value.
    if (!labels.empty()) headers += "X-Gmail-Labels: " + labels + "\n";
    headers += "Content-Type: text/plain; charset=utf-8\n";
    return message(headers, body);
}

// Uses the importer's own layout for the expected text; RecordsAndTheirJoin compares that layout
// with a literal once.
std::string record(const std::string& sender, const std::string& labels, const std::string& body) {
    return connectors::EmailTextRecord{sender, labels, body}.text();
}

// Bodies hold no empty line, so records part at every one.
std::vector<std::string> records_of(const std::string& text) {
    std::vector<std::string> records;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        // The last record has no empty line after it and runs to the end of the text; `start` then
        // lies past the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        records.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return records;
}

std::vector<std::string> senders_of(const std::string& text) {
    std::vector<std::string> senders;
    // 6 is the length of "From: ". In "From: a@x" the line break is at 9, so 9 - 6 = 3 characters
    // are taken: "a@x".
    for (const std::string& rec : records_of(text)) senders.push_back(rec.substr(6, rec.find('\n') - 6));
    return senders;
}

MboxFilterOptions allowed(std::vector<std::string> labels) {
    MboxFilterOptions o;
    o.allowed_labels = std::move(labels);
    return o;
}

}  // namespace

// Decoding is lenient. A word in an unknown character set is read as UTF-8, bytes that are invalid
// in the set are dropped, and a word whose base64 or encoding letter is unusable stays as it was
// written. Neighbouring words of one set are joined as bytes before they are decoded: ww== gives
// C3 and qQ== gives A9, which only together make é.
TEST(DecodeHeader, EncodedWordsAndPlainText) {
    struct Case {
        const char* header;
        const char* decoded;
    } cases[] = {
        {"", ""},
        {"Alice <alice@example.com>", "Alice <alice@example.com>"},
        {"=?utf-8?b?SsO8cmdlbg==?= <j@example.com>", "Jürgen <j@example.com>"},
        {"=?ISO-8859-1?Q?Andr=E9_Pirard?= <p@example.com>", "André Pirard <p@example.com>"},
        // Blanks between two encoded words go; blanks next to plain text stay.
        {"=?utf-8?q?one?= =?utf-8?q?two?= three", "onetwo three"},
        // A character split across two words of one character set.
        {"=?utf-8?b?ww==?=  =?utf-8?b?qQ==?=", "é"},
        {"=?UTF-8?B?w6k?=", "é"},  // missing padding
        {"=?x-no-such-set?q?caf=C3=A9?=", "café"},
        {"=?utf-8?q?a=FFb?=", "ab"},
        {"=?utf-8?b?!!!!?=", "=?utf-8?b?!!!!?="},
        {"Price =?utf-8?x?nope?= today", "Price =?utf-8?x?nope?= today"},
    };
    for (const Case& c : cases) EXPECT_EQ(_decode_header(c.header), c.decoded) << c.header;
}

TEST(MessageBody, MimeWalkDecodingAndCharsets) {
    // The bodies are given as raw bytes. Some literals are split, as in "\xff\xfe" "cd", because a
    // hex escape takes every hex digit that follows and would swallow the c and the d.
    struct Case {
        const char* name;
        std::string bytes;
        std::string body;
    } cases[] = {
        {"plain with trimmed lines and no empty ones",
         "Content-Type: text/plain\n\n  first line  \n\n\t second\r\n   \nthird\n",
         "first line\nsecond\nthird"},
        {"quoted-printable latin-1",
         "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
         "Gr=FC=DFe aus K=F6ln, sch=F6ne=\n Woche\n",
         "Grüße aus Köln, schöne Woche"},
        {"base64 utf-8",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
         "SGFsbG8gV8O2cmxkCnp3ZWl0ZSBaZWlsZQo=\n",
         "Hallo Wörld\nzweite Zeile"},
        {"upper-case header names and values",
         "CONTENT-TYPE: TEXT/PLAIN; CHARSET=ISO-8859-1\nCONTENT-TRANSFER-ENCODING: QUOTED-PRINTABLE\n\n"
         "na=EFve\n",
         "naïve"},
        {"invalid UTF-8 bytes are dropped",
         "Content-Type: text/plain; charset=utf-8\n\nab\xff\xfe"
         "cd\n",
         "abcd"},
        {"every line break that Python's splitlines knows",
         "Content-Type: text/plain; charset=utf-8\n\none\rtwo\u2028three\x0b four\x1c"
         "five\u0085 six\u00a0\n",
         "one\ntwo\nthree\nfour\nfive\nsix"},
        {"no content type is plain text", "Subject: x\n\njust text\n", "just text"},
        {"html only gives nothing", "Content-Type: text/html\n\n<p>Hello there</p>\n", ""},
        {"alternative takes the plain part",
         "Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\nplain "
         "text\n"
         "--b1\nContent-Type: text/html\n\n<p>html text</p>\n--b1--\n",
         "plain text"},
        {"two plain parts join without a line break",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nfirst\n--b\n"
         "Content-Type: text/plain\n\nsecond\n--b--\n",
         "firstsecond"},
        {"attached text file is skipped",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nthe letter\n--b\n"
         "Content-Type: text/plain; name=notes.txt\nContent-Disposition: attachment; filename=notes.txt\n\n"
         "attached notes\n--b--\n",
         "the letter"},
        {"an attached message's text parts are the body's too",
         "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: text/plain\n\nforwarding "
         "this\n"
         "--outer\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\nFrom: "
         "inner@example.com\nX-Gmail-Labels: Secret\n"
         "Content-Type: multipart/mixed; boundary=inner\n\n--inner\nContent-Type: text/plain\n\ninner text\n"
         "--inner\nContent-Type: text/plain\nContent-Disposition: attachment\n\ninner attachment\n"
         "--inner--\n--outer--\n",
         "forwarding thisinner text"},
        {"a message that is itself an attached message",
         "Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain; charset=iso-8859-1\n\n"
         "Gr\xfc\xdf"
         "e von innen\n",
         "Grüße von innen"},
        {"a digest's parts are messages without saying so",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: a@x\n\nfirst message\n--d\n\n"
         "From: b@x\nContent-Type: text/plain\n\nsecond message\n--d--\n",
         "first messagesecond message"},
        {"a bounce gives its report and the returned message, not the status fields",
         "Content-Type: multipart/report; report-type=delivery-status; boundary=r\n\n--r\n"
         "Content-Type: text/plain\n\nCould not deliver.\n--r\nContent-Type: message/delivery-status\n\n"
         "Reporting-MTA: dns; mx.example.com\n\nFinal-Recipient: rfc822; lost@example.com\nAction: failed\n"
         "--r\nContent-Type: message/rfc822\n\nFrom: me@example.com\n\nthe returned letter\n--r--\n",
         "Could not deliver.the returned letter"},
        {"a type without a subtype is plain text, alone or as a part",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text; charset=iso-8859-1\n\n"
         "caf\xe9 \n--b--\n",
         "café"},
        {"a message whose type has no subtype", "Content-Type: text\n\njust words\n", "just words"},
        {"a part in an unknown character set is left out",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
         "charset=x-unknown-set\n\n"
         "lost\n--b\nContent-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n\n"
         "kept \x93quoted\x94\n--b--\n",
         "kept \u201cquoted\u201d"},
        {"nested multipart inside mixed",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; "
         "boundary=i\n\n"
         "--i\nContent-Type: text/plain\n\ndeep text\n--i\nContent-Type: "
         "text/html\n\n<b>x</b>\n--i--\n--o--\n",
         "deep text"},
    };
    // The rules behind the table: each text part is decoded, its lines are trimmed and the empty
    // ones dropped, and the parts are then joined with nothing between them, so "first" and
    // "second" give "firstsecond". Attached text files are left out, but an attached message is
    // entered and its own text parts count. A part in an unknown character set is dropped, whereas
    // a header word in such a set is read as UTF-8.
    for (const Case& c : cases) EXPECT_EQ(get_message_body(c.bytes), c.body) << c.name;
}

TEST(ProcessMbox, RecordsAndTheirJoin) {
    testkit::TempDir dir("mbox");
    // The sender is decoded and put in lower case, including letters outside ASCII such as the Ü
    // of a name, while the labels keep their case.
    const std::string path = dir.write(
        "a.mbox", simple("=?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <JM@Example.com>", "Inbox,Work") +
                      simple("Bob <bob@example.com>", "Inbox", "  line one  \n\n  line two that is long\n"));
    const auto [text, count] = process_mbox_filtered(path);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(text, record("jürgen müller <jm@example.com>", "Inbox,Work", LONG_BODY) + "\n\n" +
                        record("bob <bob@example.com>", "Inbox", "line one\nline two that is long"));
    // The one place where the layout is spelled out. The other expectations are built with the
    // same record type and would follow a change of it unnoticed.
    EXPECT_EQ(record("s", "l", "b"), "From: s\nLabels: l\nBody:\nb\n==============================");
}

TEST(ProcessMbox, Filters) {
    // The messages differ in one respect each: a and e carry a label that is excluded by default,
    // b has no labels, c has a nested one, d has an encoded sender. The bodies of f and g are 21
    // and 20 characters long, on either side of the limit, so g is missing from each expected
    // list.
    testkit::TempDir dir("mbox");
    const std::string path =
        dir.write("f.mbox", simple("a@example.com", "Inbox,Category Promotions") +
                                simple("b@example.com", "") + simple("c@example.com", "Inbox/Projects") +
                                simple("=?utf-8?q?D=C3=A9sir=C3=A9e?= <d@x.org>", "Inbox") +
                                simple("e@example.com", " Work , Trash") +
                                simple("f@example.com", "Work", "x23456789012345678901") +
                                simple("g@example.com", "Work", "x2345678901234567890"));
    struct Case {
        const char* name;
        std::optional<MboxFilterOptions> options;
        std::vector<std::string> senders;  // of the records, in order
    };
    // An empty list excludes nothing, which lets a and e in. It differs from leaving the option
    // unset, which applies the default exclusions.
    MboxFilterOptions no_exclusions;
    no_exclusions.exclude_labels = std::vector<std::string>{};
    MboxFilterOptions by_sender;
    // Upper case on purpose: it must match the decoded, lower-case "désirée", accented letters
    // included.
    by_sender.sender_contains = "DÉSIRÉE";
    MboxFilterOptions exclude_work;
    // A list given here replaces the default one. So a, with its promotions label, comes back,
    // while e and f go for "Work", which matches whatever its case and the blanks around it.
    exclude_work.exclude_labels = std::vector<std::string>{"WORK"};
    // With only "INBOX" allowed, c fails because "Inbox/Projects" is compared as a whole. Message
    // a does have that label but still fails, as an excluded label outweighs an allowed one.
    // Message b has none and cannot match an allowed list.
    const Case cases[] = {
        {"defaults", std::nullopt, {"b@example.com", "c@example.com", "désirée <d@x.org>", "f@example.com"}},
        {"allowed inbox, whole pieces only", allowed({"INBOX"}), {"désirée <d@x.org>"}},
        {"allowed nested label", allowed({"inbox/projects"}), {"c@example.com"}},
        {"nothing excluded",
         no_exclusions,
         {"a@example.com", "b@example.com", "c@example.com", "désirée <d@x.org>", "e@example.com",
          "f@example.com"}},
        {"sender of an encoded word, any case", by_sender, {"désirée <d@x.org>"}},
        {"excluded label trimmed and lowered",
         exclude_work,
         {"a@example.com", "b@example.com", "c@example.com", "désirée <d@x.org>"}},
    };
    for (const Case& c : cases) {
        const auto [text, count] = process_mbox_filtered(path, c.options);
        EXPECT_EQ(senders_of(text), c.senders) << c.name;
        EXPECT_EQ(count, static_cast<int>(c.senders.size())) << c.name;
    }
}

TEST(ProcessMbox, HeadersAsTheMessageHoldsThem) {
    testkit::TempDir dir("mbox");
    // The header names are in upper case and the label value is folded over three lines. Unfolding
    // removes the line breaks but keeps the blank or tab after them, hence the tab before Work in
    // the expected record.
    const std::string folded = message(
        "FROM: Carol <carol@example.com>\nX-GMAIL-LABELS: Inbox,\n Important,\n\tWork\nContent-Type: "
        "text/plain\n",
        LONG_BODY);
    // The escaped ">From" line must not start a message, and it stays in the body with its ">".
    const std::string escaped = message("From: dave@example.com\nX-Gmail-Labels: Inbox\n",
                                        "Quoted mbox line follows\n>From the archive, escaped\nend");
    // The attached message has a sender and a label of its own. Only its body text joins the
    // record; "Hidden" must show up neither in the filter nor in the label scan.
    const std::string forwarded = message(
        "From: eve@example.com\nX-Gmail-Labels: Inbox\nContent-Type: multipart/mixed; boundary=o\n",
        "--o\nContent-Type: text/plain\n\nSee the message below.\n--o\nContent-Type: message/rfc822\n\n"
        "From: inner@example.com\nX-Gmail-Labels: Hidden\nContent-Type: text/plain\n\nThe inner body is long "
        "enough.\n"
        "--o--");
    const std::string path = dir.write("h.mbox", folded + escaped + forwarded);

    const auto [text, count] = process_mbox_filtered(path);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(
        text,
        record("carol <carol@example.com>", "Inbox, Important,\tWork", LONG_BODY) + "\n\n" +
            record("dave@example.com", "Inbox", "Quoted mbox line follows\n>From the archive, escaped\nend") +
            "\n\n" +
            record("eve@example.com", "Inbox", "See the message below.The inner body is long enough."));
    // "Important" stands on a continuation line, so this match fails if the header is not unfolded
    // before it is split at the commas.
    EXPECT_EQ(process_mbox_filtered(path, allowed({"important"})).count, 1);
    EXPECT_EQ(process_mbox_filtered(path, allowed({"hidden"})).count, 0);
    EXPECT_EQ(extract_unique_labels(path), (std::vector<std::string>{"Important", "Inbox", "Work"}));
}

TEST(ProcessMbox, MessagesPartWhereverALineBeginsWithFrom) {
    testkit::TempDir dir("mbox");
    // As Python's mailbox reads it: an unescaped "From " line starts a message
    // (here one without headers), and a line that is no header ends the header block.
    const std::string path = dir.write(
        "u.mbox", "junk before the first message\n" + SEPARATOR +
                      "From: a@x\nX-Gmail-Labels: Inbox\n\nThe first body is long enough.\n"
                      "From the start of this line\nthe rest of the text is long enough\n\n" +
                      SEPARATOR + "From: b@x\nnot a header line\nX-Gmail-Labels: Hidden\n\nsecond body\n");
    const auto [text, count] = process_mbox_filtered(path);
    // The text before the first separator belongs to no message. The body line beginning "From the
    // start" cuts the first message in two, which makes three out of two separators.
    EXPECT_EQ(count, 3);
    // The second record has no headers, so sender and labels are empty and its text is all body.
    // In the third, "not a header line" ends the headers, so the label line after it becomes body
    // text and its label does not count.
    EXPECT_EQ(text, record("a@x", "Inbox", "The first body is long enough.") + "\n\n" +
                        record("", "", "the rest of the text is long enough") + "\n\n" +
                        record("b@x", "", "not a header line\nX-Gmail-Labels: Hidden\nsecond body"));
    EXPECT_EQ(extract_unique_labels(path), std::vector<std::string>{"Inbox"});
}

// An archive large enough to be read in several parts side by side gives what one reader gives.
TEST(ProcessMbox, PartsReadSideBySideAgreeWithOneReader) {
    testkit::TempDir dir("mbox");
    std::string mbox;
    // 10,909 of the 12,000 bodies carry this filler, which brings the archive to more than 16 MB.
    const std::string filler(1500, 'x');
    // Two independent patterns drop messages: each index divisible by 7 has the excluded label
    // Spam, and each divisible by 11 has a short body. The longest of those, "message 11990", a
    // line break and "short", is 19 characters and still under the limit.
    for (int i = 0; i < 12000; ++i) {
        mbox += simple("=?utf-8?q?R=C3=A9mi?= <r" + std::to_string(i) + "@x>", i % 7 ? "Inbox" : "Work, Spam",
                       "message " + std::to_string(i) + "\n" + (i % 11 ? filler : "short"));
    }
    const std::string path = dir.write("big.mbox", mbox);
    // Reads the archive with a given number of loader threads. The variable is set before the call
    // and removed after it, so it does not leak into other tests, and each run has its own log
    // capture.
    auto read_with = [&](const char* threads) {
        setenv("VELMORA_LOADER_THREADS", threads, 1);
        support::LogCapture log;
        auto result = process_mbox_filtered(path);
        unsetenv("VELMORA_LOADER_THREADS");
        return std::make_pair(result, log.lines());
    };
    const auto [one, one_lines] = read_with("1");
    const auto [four, four_lines] = read_with("4");
    // Indexes 0 to 11,999 hold 1,714 + 1 multiples of 7, the 1 being index 0. Of the 1,090
    // multiples of 11 above 0, 155 are multiples of 77 and already gone, which leaves 935. So
    // 12,000 - 1,715 - 935 = 9,350 are kept.
    EXPECT_EQ(one.count, 12000 - 12000 / 7 - 1 - (12000 / 11 - 12000 / 77));
    EXPECT_EQ(four.count, one.count);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print texts of many megabytes when they
    // differ.
    EXPECT_TRUE(four.text == one.text);
    EXPECT_EQ(four_lines.size(), one_lines.size());
    // Several readers may print their later lines in another order, so these are compared as sets,
    // with the count above to notice lost or repeated ones. The first 23 must agree in order too.
    EXPECT_EQ(std::set<std::string>(four_lines.begin(), four_lines.end()),
              std::set<std::string>(one_lines.begin(), one_lines.end()));
    EXPECT_EQ(std::vector<std::string>(four_lines.begin(), four_lines.begin() + 23),
              std::vector<std::string>(one_lines.begin(), one_lines.begin() + 23));
}

TEST(ProcessMbox, PrintedLines) {
    testkit::TempDir dir("mbox");
    const std::string path = dir.write(
        "p.mbox", simple("a@example.com", "Inbox, Spam") + simple("b@example.com", "Work", "short"));
    support::LogCapture log;
    // The first message fails both filters, as it has Spam and lacks Work. The line expected for
    // it is the one for the excluded label, so that test comes before the allowed list.
    process_mbox_filtered(path, allowed({"Work"}));
    // The whole output is compared, line by line. Filters and labels are shown trimmed and in
    // lower case, and the closing line counts only the messages lost for their body length, so the
    // excluded one is not in its 1.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "  [Importer] Parsing MBOX: " + path,
                  "  [Importer] Scanning 2 messages...",
                  "  [Importer] Filters -> Allowed: {'work'} | Exclude: {'trash', 'spam', 'category social', "
                  "'category promotions'} | Sender: ''",
                  "  [Debug #1] Labels: ['inbox', 'spam']",
                  "    -> Skipped (Excluded Label)",
                  "  [Debug #2] Labels: ['work']",
                  "    -> Skipped (Empty/Short Body)",
                  "  [Importer] Finished. Matched 0. Skipped due to body length: 1",
              }));
}

TEST(ProcessMbox, UnreadableArchive) {
    testkit::TempDir dir("mbox");
    const std::string missing = (dir.path() / "missing.mbox").string();
    support::LogCapture log;
    // A file that cannot be read gives a count of 0 and a text beginning "Error: ", so the count
    // alone does not tell it from an archive without matches.
    const auto [text, count] = process_mbox_filtered(missing);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
    EXPECT_TRUE(log.contains("  [Importer] Error during parsing: ")) << text;
    EXPECT_TRUE(extract_unique_labels(missing).empty());
    // A directory exists but cannot be read as an archive; the label scan returns nothing for it,
    // as for a missing file.
    EXPECT_TRUE(extract_unique_labels(dir.path().string()).empty());

    // An empty file is no error: the text stays empty.
    const auto [empty_text, empty_count] = process_mbox_filtered(dir.write("empty.mbox", ""));
    EXPECT_EQ(empty_text, "");
    EXPECT_EQ(empty_count, 0);
}

TEST(LabelScan, SortedDistinctPiecesOfTheFirstMessages) {
    testkit::TempDir dir("mbox");
    // The comma at the end yields an empty piece, which counts as a label of its own, while the
    // message without the header adds nothing. "inbox" and "Inbox" stay apart, since the scan
    // keeps the case.
    std::string mbox = simple("a@x", "inbox,Inbox, Work ,") + simple("b@x", "") + simple("c@x", "Ärger,Zeta");
    // The two label lines stand after the empty line that closes the headers, so they are body
    // text and must not be collected.
    mbox += message("From: d@x\nSubject: body mentions a label header\n",
                    "X-Gmail-Labels: NotAHeader\n\nX-Gmail-Labels: StillBody");
    // The order is by bytes: capitals come before small letters, and "Ärger" comes last because
    // its first byte in UTF-8 lies above ASCII.
    EXPECT_EQ(extract_unique_labels(dir.write("l.mbox", mbox)),
              (std::vector<std::string>{"", "Inbox", "Work", "Zeta", "inbox", "Ärger"}));

    // Indexes 0 to 5,000 are read; the 5,002nd message is not.
    std::string big;
    // These fill indexes 0 to 4,999, which puts "Last read" at 5,000 and "Too late" at 5,001.
    for (int i = 0; i < 5000; ++i) big += simple("x@x", "Common");
    big += simple("y@x", "Last read") + simple("z@x", "Too late");
    EXPECT_EQ(extract_unique_labels(dir.write("big.mbox", big)),
              (std::vector<std::string>{"Common", "Last read"}));
}

TEST(ProcessMbox, RealArchive) {
    const std::string path = std::string(VELMORA_CORPUS_DIR) + "/mail/lkml-stable-review.mbox";
    // Label values are not decoded as the sender is: the encoded word is returned as it stands,
    // and the record shows it in the same form.
    EXPECT_EQ(extract_unique_labels(path), (std::vector<std::string>{"=?utf-8?b?IlxcU2VudCI=?="}));
    const auto [text, count] = process_mbox_filtered(path);
    ASSERT_EQ(count, 2) << text;
    // The body has a "From:" line of its own. With its colon it is no mbox separator and stays in
    // the text, in its original case, while the sender above is in lower case.
    EXPECT_EQ(
        text.rfind("From: greg kroah-hartman <gregkh@linuxfoundation.org>\nLabels: =?utf-8?b?IlxcU2VudCI=?=\n"
                   "Body:\n4.14-stable review patch.  If anyone has any objections, please let me know.\n"
                   "------------------\nFrom: Ernesto A. Fernández <ernesto.mnd.fernandez@gmail.com>\n",
                   0),
        0u)
        << text;
    EXPECT_NE(
        text.find(
            "\n==============================\n\nFrom: greg kroah-hartman <gregkh@linuxfoundation.org>\n"
            "Labels: =?utf-8?b?IlxcU2VudCI=?=\nBody:\n4.4-stable review patch."),
        std::string::npos);
    EXPECT_TRUE(
        text.ends_with("\n1 file changed, 1 insertion(+), 1 deletion(-)\n=============================="))
        << text.substr(text.size() - 200);
    // Filters too see the label undecoded, so a plain word does not match it.
    EXPECT_EQ(process_mbox_filtered(path, allowed({"sent"})).count, 0);
}

TEST(ProcessMbox, ConcurrentReadersAgree) {
    testkit::TempDir dir("mbox");
    std::string mbox;
    for (int i = 0; i < 200; ++i)
        mbox += simple("=?utf-8?q?R=C3=A9mi?= <r" + std::to_string(i) + "@x>", i % 3 ? "Inbox" : "Work");
    const std::string path = dir.write("c.mbox", mbox);
    // Held for the rest of the test, so the lines printed by the threads are captured as well.
    support::LogCapture quiet;
    const auto expected = process_mbox_filtered(path);
    // Sized once and not changed afterwards: each thread holds a reference to its own element,
    // which a growing vector would leave dangling.
    std::vector<connectors::MboxImportResult> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &path] { r = process_mbox_filtered(path); });
    // The results may be read only after the join; before it the threads may still be writing
    // them.
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.count, 200);
        EXPECT_EQ(r.text, expected.text);
    }
}
TEST(ProcessMbox, PythonsEmailTestMessages) {
    // Python's 47 e-mail test messages in one archive written by Python's
    // mailbox module; Python's mailbox and email packages, with the same body
    // rule, keep 25 records.
    const std::string path = std::string(VELMORA_CORPUS_DIR) + "/mail/python-email-tests.mbox";
    support::LogCapture quiet;
    const auto [text, count] = process_mbox_filtered(path);
    EXPECT_EQ(count, 25);
    // Returns the body of the first record with this sender that contains the given words, since a
    // sender may have several. The body lies between "Body:" and the last line break, which comes
    // before the closing rule. For sender s, labels l and body b, "Body:" is at 18 and that break
    // at 25, so 25 - 18 - 6 = 1 character is taken.
    auto body_of = [&](const std::string& sender, const std::string& part_of_body) {
        for (const std::string& rec : records_of(text)) {
            if (rec.starts_with("From: " + sender + "\n") && rec.find(part_of_body) != std::string::npos)
                return rec.substr(rec.find("Body:\n") + 6, rec.rfind('\n') - rec.find("Body:\n") - 6);
        }
        // A text that no case expects, so a missing record fails the comparison and is named in
        // its message.
        return std::string("<no record>");
    };
    // An empty `sender` means that the outer message has no From header. `found_by` then has to
    // single out the record.
    struct Case {
        const char* what;
        std::string sender, found_by, body;
    } cases[] = {
        {"a bounce: its report and the returned message", "foo", "Yadda",
         "Yadda yadda yadda\nYadda yadda yadda\nYadda yadda yadda"},
        {"a forwarded message", "\"sender\" <sender@example.net>", "Testing",
         "Testing email forwarding with Groupwise 1.2.2010"},
        {"a message that is itself message/rfc822", "", "Here is", "Here is the body of the message."},
        {"a message without a subtype", "bbb@ddd.com (john x. doe)", "no subtype",
         "Hi,\nI'm sorry but I'm using a drainbread ISP, which although big and\nwealthy can't seem to "
         "generate "
         "standard compliant email. :(\nThis message has a Content-Type: header with no subtype.  I hope "
         "you\n"
         "can still read it.\n-Me"},
    };
    for (const Case& c : cases) EXPECT_EQ(body_of(c.sender, c.found_by), c.body) << c.what;
    // The digest's five messages each say hello, between its table of contents and its footer.
    const std::string digest = body_of("ppp-request@zzz.org", "Today's Topics");
    size_t hellos = 0;
    // Counts lines that are exactly "hello", so the word inside a longer line does not add to the
    // five.
    for (const std::string& line : support::text::splitlines(digest)) hellos += line == "hello";
    EXPECT_EQ(hellos, 5u) << digest;
}
