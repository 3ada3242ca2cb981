/*
 * Checks that swapping the model router while a run is under way affects only later runs. The
 * scheduler's worker step blocks inside the first scripted router, the second router is swapped
 * in, and the output prefix and call counts then tell which router served each run.
 */
#include "core/execution_fixture.h"
#include "core/run/run_scheduler.h"
#include "fakes/scripted_router.h"

#include <thread>

namespace {

using exec_test::ExecutionFixture;

// Runs whose steps reach the hub's model router, with the real worker step.
class RouterSwapRunTest : public ExecutionFixture {
  protected:
    void SetUp() override {
        ExecutionFixture::SetUp();
        exec->model_call = nullptr;
        exec->execution_warning = [] { return std::optional<bool>(false); };
        scheduler = std::make_unique<core::RunScheduler>(*exec);
        brain->router.swap(first);
    }
    void TearDown() override {
        // A test that stops early can leave a step blocked in the held router, so it is released
        // before the scheduler is destroyed.
        first->release();
        scheduler.reset();
        ExecutionFixture::TearDown();
    }

    std::shared_ptr<fakes::ScriptedRouter> first = std::make_shared<fakes::ScriptedRouter>("A");
    std::shared_ptr<fakes::ScriptedRouter> second = std::make_shared<fakes::ScriptedRouter>("B");
    std::unique_ptr<core::RunScheduler> scheduler;
};

TEST_F(RouterSwapRunTest, RunInFlightEndsOnItsRouterAndTheNextRunTakesTheNewOne) {
    add_worker(1, "summarise");
    first->hold();
    auto in_flight = scheduler->run_plan();
    ASSERT_TRUE(in_flight);
    // A swap made before the step has entered the first router could let this run pick up the
    // second one.
    first->wait_for_calls(1);

    // A settings save installing another router while the step waits on the first.
    brain->router.swap(second);
    first->release();
    scheduler->wait_for_runs();
    EXPECT_EQ(entry_status(*in_flight, 1), "done");
    EXPECT_EQ(entry_output(*in_flight, 1).rfind("A: ", 0), 0u) << entry_output(*in_flight, 1);
    EXPECT_TRUE(second->generate_calls().empty());

    auto next = scheduler->run_plan();
    ASSERT_TRUE(next);
    scheduler->wait_for_runs();
    EXPECT_EQ(entry_output(*next, 1).rfind("B: ", 0), 0u) << entry_output(*next, 1);
    EXPECT_EQ(first->generate_calls().size(), 1u);
    EXPECT_EQ(second->generate_calls().size(), 1u);
}

}  // namespace
