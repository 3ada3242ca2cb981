#pragma once

#include <string>
#include <string_view>

namespace orvex {

// The plain-text analysis of one cabinet entry that the file tools show: table
// statistics, a document's outline and word count, mail senders, or word
// frequencies, under a common head. Lines are joined by "\n" without one after
// the last. Never fails: an error while a section is built ends the report
// with a line that tells it. ContentAnalyzer::generate_deep_report forwards here.
std::string generate_deep_report(std::string_view content);

}  // namespace orvex
