/*
 * Finds what differs between two DOCX files given as bytes. Each is read into a layout holding the
 * main part's XML and the start and end of every body paragraph; paragraphs are then paired by
 * index, and both they and the stretches between them are compared as raw text. The remaining
 * package entries are compared by name and content.
 */
#pragma once

// What a write-back changed in a word-processor document, byte for byte.

#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/ooxml_package.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct DocxChanges {
    bool readable = false;           // both documents read, with as many body paragraphs
    std::vector<size_t> rewritten;   // body paragraphs whose XML differs
    bool between = false;            // the main part differs outside its body paragraphs
    std::vector<std::string> parts;  // other parts that differ, or are in one package only
};

inline DocxChanges docx_changes(std::string_view before, std::string_view after) {
    DocxChanges changes;
    orvex::io::DocxDocument doc_before, doc_after;
    orvex::io::DocxBodyLayout old_layout, new_layout;
    std::string error;
    // On this early return the other fields keep their defaults, which look like "no change", so
    // callers must check readable first.
    if (!orvex::io::read_docx_bytes(before, doc_before, &old_layout, &error) ||
        !orvex::io::read_docx_bytes(after, doc_after, &new_layout, &error) ||
        old_layout.paragraphs.size() != new_layout.paragraphs.size())
        return changes;
    changes.readable = true;
    const std::string& a = old_layout.xml;
    const std::string& b = new_layout.xml;
    size_t a_at = 0, b_at = 0;
    for (size_t i = 0; i < old_layout.paragraphs.size(); ++i) {
        const auto& p = old_layout.paragraphs[i];
        const auto& q = new_layout.paragraphs[i];
        // Each document has its own offset because a rewritten paragraph can shift what follows:
        // if paragraph 0 ends at 20 before and at 25 after, the next gap starts at 20 in one and
        // 25 in the other.
        if (a.compare(a_at, p.start - a_at, b, b_at, q.start - b_at) != 0) changes.between = true;
        if (a.compare(p.start, p.end - p.start, b, q.start, q.end - q.start) != 0)
            changes.rewritten.push_back(i);
        a_at = p.end;
        b_at = q.end;
    }
    // The tail after the last paragraph, or the whole XML when there are no paragraphs.
    if (a.compare(a_at, std::string::npos, b, b_at, std::string::npos) != 0) changes.between = true;

    using Package = orvex::io::OoxmlPackage;
    const auto open = [](std::string_view bytes) {
        return Package::open_bytes(bytes, Package::Limits{}, Package::Lookup::Exact, nullptr);
    };
    const std::unique_ptr<Package> old_package = open(before), new_package = open(after);
    std::vector<std::string> names = old_package->entry_names();
    // Added entries are found here; the loop below walks the old names and finds removed and
    // changed ones.
    for (const std::string& name : new_package->entry_names())
        if (!old_package->has(name)) changes.parts.push_back(name);
    for (const std::string& name : names) {
        if (name == old_layout.part) continue;
        std::string old_bytes, new_bytes;
        old_package->read(name, old_bytes);
        if (!new_package->has(name) || !new_package->read(name, new_bytes).ok() || new_bytes != old_bytes)
            changes.parts.push_back(name);
    }
    return changes;
}

}  // namespace testkit
