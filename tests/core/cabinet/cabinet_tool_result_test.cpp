/*
 * Checks how a tool's result, a list of key and content pairs, lands in the file cabinet under a
 * parent entry. The receiver picks the rule: whether children are stored, whether their keys are
 * cleaned, and whether an UPDATE_CONTENT pair replaces the parent. The main test sends a table of
 * results through a new workspace per row and compares the returned summary, the stored text, the
 * change signal and the log.
 */
#include "core/cabinet/cabinet_tool_result.h"

#include "core/workspace/workspace.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/log.h"

#include <gtest/gtest.h>

namespace {

using core::ToolResultReceiver;

// Within the child's own name " > " becomes "__" and a space becomes "_", so "filter_region >
// north" turns into "filter_region__north" and adds one level. The parent's part is kept as it is,
// levels and spaces included.
TEST(CabinetToolResult, ChildKeysStayOneLevelBelowTheParent) {
    EXPECT_EQ(core::tool_result_child_key("sales", "filter_region > north"), "sales > filter_region__north");
    EXPECT_EQ(core::tool_result_child_key("A > doc", "Part One"), "A > doc > Part_One");
    EXPECT_EQ(core::tool_result_child_key("t", "sample"), "t > sample");
}

TEST(CabinetToolResult, EachReceiverAppliesItsOwnRule) {
    struct Case {
        const char* name;
        ToolResultReceiver receiver;
        core::CabinetToolResult result;
        // Tells whether the shape of the result was valid, not whether something was written: a
        // text recode given one extra child is accepted with nothing written.
        bool accepted;
        bool parent_replaced;
        std::vector<std::string> written;
    };
    const std::string parent = "sales";
    const Case cases[] = {
        {"explode stores children by the child key rule",
         ToolResultReceiver::CabinetSubFiles,
         {{"Intro > Part", "<SourceFile name='Intro > Part'>\na\n</SourceFile>"}, {"Two", "b"}},
         true,
         false,
         {"sales > Intro__Part", "sales > Two"}},
        {"subset replaces a child of the same key",
         ToolResultReceiver::FileToolsSubset,
         {{"filter_a b", "new"}},
         true,
         false,
         {"sales > filter_a_b"}},
        {"numerical recode keeps its labels uncleaned",
         ToolResultReceiver::FileToolsNumericalRecode,
         {{"num_a b", "x"}},
         true,
         false,
         {"sales > num_a b"}},
        {"numerical recode replaces the parent",
         ToolResultReceiver::FileToolsNumericalRecode,
         {{"UPDATE_CONTENT", "<SourceTable name='sales'>\nh\n1\n</SourceTable>"}},
         true,
         true,
         {"sales"}},
        {"text recode replaces the parent",
         ToolResultReceiver::FileToolsTextRecode,
         {{"UPDATE_CONTENT", "recoded"}},
         true,
         true,
         {"sales"}},
        {"text recode ignores children",
         ToolResultReceiver::FileToolsTextRecode,
         {{"extra", "x"}},
         true,
         false,
         {}},
        {"explode is never sent an update",
         ToolResultReceiver::CabinetSubFiles,
         {{"UPDATE_CONTENT", "x"}},
         true,
         false,
         {}},
        {"empty result", ToolResultReceiver::FileToolsSubset, {}, false, false, {}},
        {"mixed result",
         ToolResultReceiver::FileToolsNumericalRecode,
         {{"UPDATE_CONTENT", "x"}, {"num_a", "y"}},
         false,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Workspace workspace;
        workspace.cabinet().set(parent, "original");
        // The subset case writes to this same key, so a leftover "old child" would show that the
        // existing child was not replaced.
        workspace.cabinet().set("sales > filter_a_b", "old child");
        std::vector<std::string> notified;
        // Connected after the two set calls, so notified holds just the keys announced while the
        // result is applied.
        auto connection = workspace.cabinet().changed.connect([&](const std::vector<std::string>& keys) {
            notified.insert(notified.end(), keys.begin(), keys.end());
        });
        support::LogCapture log;

        const core::ToolResultApplied applied =
            core::apply_cabinet_tool_result(workspace, parent, c.result, c.receiver);

        EXPECT_EQ(applied.accepted, c.accepted);
        EXPECT_EQ(applied.parent_replaced, c.parent_replaced);
        EXPECT_EQ(applied.written, c.written);
        EXPECT_EQ(notified, c.written);  // the windows hear of exactly what was written
        // The first written key is compared with the first pair of the result, which relies on
        // writes following the result's order.
        if (!c.written.empty()) {
            EXPECT_EQ(workspace.cabinet().get(c.written.front()), c.result.front().second);
        }
        if (!c.parent_replaced) {
            EXPECT_EQ(workspace.cabinet().get(parent), "original");
        }
        // A refused result, empty or mixing an update with children, must leave this line in the
        // log; an accepted one must not, even when it writes nothing.
        EXPECT_EQ(log.contains("[Cabinet] Ignored"), !c.accepted);
    }
}

// A tool can finish after its parent was removed. "gone" is never set here, so the update must be
// dropped with a log line instead of recreating the entry.
TEST(CabinetToolResult, AnUpdateForAParentDeletedMeanwhileIsNotWrittenBack) {
    core::Workspace workspace;
    support::LogCapture log;
    const auto applied = core::apply_cabinet_tool_result(workspace, "gone", {{core::UPDATE_CONTENT, "late"}},
                                                         ToolResultReceiver::FileToolsTextRecode);
    EXPECT_FALSE(applied.parent_replaced);
    EXPECT_FALSE(workspace.cabinet().contains("gone"));
    EXPECT_TRUE(log.contains("gone is no longer in the cabinet"));
}

}  // namespace
