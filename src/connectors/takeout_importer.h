#pragma once

// Reads mbox mail exports (Google's, with an "X-Gmail-Labels" header on every
// message) into plain text records that models can read. Stateless; safe on
// any thread. Archives are streamed a message at a time (messages part where a
// line begins with "From ", as Python's mailbox reads them); the labels and
// sender are read from the header block before any MIME parsing, and a large
// archive is read in parts side by side (VELMORA_LOADER_THREADS).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace connectors {

// One kept message as text: "From: ", "Labels: ", "Body:", the body lines and a
// rule of 30 "=", without a line break after the rule.
struct EmailTextRecord {
    std::string sender;
    std::string labels;
    std::string body;

    std::string text() const;
};

struct MboxFilterOptions {
    // A message passes only when it carries one of these; empty: every label.
    std::vector<std::string> allowed_labels;
    // Unset: the default exclusions (trash, spam, the social and promotions categories).
    std::optional<std::vector<std::string>> exclude_labels;
    // Text the decoded sender must contain; empty: no sender filter.
    std::string sender_contains;
};

std::vector<std::string> default_exclude_labels();

struct MboxImportResult {
    std::string text;  // the joined records, or "Error: ..." with count 0
    int count = 0;
};

// Decodes the RFC 2047 encoded words of a header; text without them is returned
// unchanged, and so is a header that cannot be decoded.
std::string _decode_header(std::string_view header);

// The plain-text body: every part depth first, attached messages (forwarded
// mail, a digest's messages, a bounce's returned mail) and their parts
// included; the text/plain parts that are no attachment, each line trimmed and
// empty lines dropped. A type without a subtype ("text") counts as text/plain.
std::string get_body(GMimeMessage* message);
// The same for the bytes of one message in Internet message form.
std::string get_message_body(std::string_view message_bytes);
// The first From header of a message's own header block as it stands
// (unfolded, encoded words and letter case kept); none when it has none.
std::optional<std::string> get_raw_sender(std::string_view message_bytes);

MboxImportResult process_mbox_filtered(const std::string& mbox_filepath,
                                       const std::optional<MboxFilterOptions>& options = std::nullopt);

// The distinct labels of the first 5,001 messages, sorted; empty on failure.
// Reads headers only.
std::vector<std::string> extract_unique_labels(const std::string& mbox_filepath);

}  // namespace connectors
