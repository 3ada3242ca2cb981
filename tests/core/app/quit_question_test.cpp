#include "core/app/quit_question.h"

#include "core/writer/live_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Quitting asks once, and only when something would be lost: unsaved text
// alone keeps the writer's own question; a canvas run under way asks to stop
// it and quit or to cancel, naming the documents too when there are any.
TEST(QuitQuestion, AsksOnceForUnsavedTextAndRunsUnderWay) {
    struct Case {
        std::vector<std::string> documents;
        size_t runs;
        const char* heading;  // nullptr: no question
        const char* message;
        const char* confirm;
    };
    const Case cases[] = {
        {{}, 0, nullptr, "", ""},
        {{"notes"}, 0, "Unsaved changes", "'notes' has unsaved changes. Discard them?", "Discard"},
        {{}, 1, "Run under way", "A canvas run is still going. Stop it and quit?", "Stop run and quit"},
        {{}, 2, "Run under way", "2 canvas runs are still going. Stop them and quit?", "Stop run and quit"},
        {{"notes"},
         1,
         "Unsaved changes and a run under way",
         "'notes' has unsaved changes.\nA canvas run is still going.\n\nDiscard the changes, stop the run "
         "and "
         "quit?",
         "Stop run and quit"},
        {{"a", "b"},
         3,
         "Unsaved changes and a run under way",
         "These documents have unsaved changes:\n\u2022 a\n\u2022 b\n3 canvas runs are still going.\n\n"
         "Discard the changes, stop the runs and quit?",
         "Stop run and quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.documents.size()) + " documents, " + std::to_string(c.runs) + " runs");
        const auto question = core::quit_question(c.documents, c.runs);
        if (!c.heading) {
            EXPECT_FALSE(question.has_value());
            continue;
        }
        ASSERT_TRUE(question.has_value());
        EXPECT_EQ(question->heading, c.heading);
        EXPECT_EQ(question->message, c.message);
        EXPECT_EQ(question->confirm_label, c.confirm);
        EXPECT_EQ(question->cancel_label, "Cancel");
        EXPECT_TRUE(question->opt_out_label.empty());
        EXPECT_TRUE(question->confirm_discards) << "its confirm throws work away";
    }
    EXPECT_EQ(core::quit_question({"a", "b"}, 0)->message,
              core::writer::unsaved_question({"a", "b"}).message);
}

}  // namespace
