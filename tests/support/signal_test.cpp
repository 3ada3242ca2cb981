/*
 * Exercises support::Signal and the Connection handles it returns: delivery order, changes to the
 * subscriber list while an emit is running, either side outliving the other, and use from several
 * threads. A subscription lasts only as long as its handle, so the tests keep the handles in
 * variables and watch delivery through captured counters and strings. slot_count then shows
 * whether a dropped subscription has really left the signal.
 */
#include "support/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using support::Connection;
using support::Signal;

namespace {

TEST(Signal, EverySubscriberReceivesEveryEmitInOrderOfConnection) {
    Signal<int, const std::string&> changed;
    std::vector<std::string> seen;
    // The handles are never read but must be named: a discarded Connection would disconnect at the
    // end of its statement.
    auto a = changed.connect(
        [&](int n, const std::string& key) { seen.push_back("a" + std::to_string(n) + key); });
    auto b = changed.connect(
        [&](int n, const std::string& key) { seen.push_back("b" + std::to_string(n) + key); });
    auto c = changed.connect(
        [&](int n, const std::string& key) { seen.push_back("c" + std::to_string(n) + key); });
    changed.emit(1, "x");
    changed.emit(2, "y");
    EXPECT_EQ(seen, (std::vector<std::string>{"a1x", "b1x", "c1x", "a2y", "b2y", "c2y"}));
}

TEST(Signal, ConnectionDisconnectsWhenDestroyedOrAskedOrMovedOver) {
    Signal<> ping;
    int first = 0, second = 0, third = 0;
    auto keep = ping.connect([&] { ++first; });
    {
        auto scoped = ping.connect([&] { ++second; });
        // Both slots are connected here; the emit after the block reaches only the first, hence 2
        // and 1.
        ping.emit();
    }
    ping.emit();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(ping.slot_count(), 1u);

    keep.disconnect();
    EXPECT_FALSE(keep.connected());
    keep.disconnect();  // a second time is harmless
    ping.emit();
    EXPECT_EQ(first, 2);

    // A moved connection keeps the subscription; assigning over one drops the old.
    auto moved_from = ping.connect([&] { ++third; });
    Connection held = std::move(moved_from);
    EXPECT_FALSE(moved_from.connected());
    EXPECT_TRUE(held.connected());
    ping.emit();
    EXPECT_EQ(third, 1);
    // The right-hand side connects before the assignment drops the old subscription. keep is
    // already disconnected, so first goes from 2 to 3 through this new slot alone.
    held = ping.connect([&] { ++first; });
    ping.emit();
    EXPECT_EQ(third, 1);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(ping.slot_count(), 1u);
}

TEST(Signal, SlotMayDisconnectItselfOrAnotherDuringEmit) {
    Signal<> ping;
    std::vector<std::string> seen;
    // Declared before the slots so that the lambdas can capture them by reference; both are filled
    // before the first emit.
    std::optional<Connection> self, later;
    self = ping.connect([&] {
        seen.push_back("self");
        self->disconnect();
    });
    auto remover = ping.connect([&] {
        seen.push_back("remover");
        later.reset();  // not yet called in this emit: it must not be
    });
    later = ping.connect([&] { seen.push_back("later"); });
    ping.emit();
    // Only remover is left by now, and resetting the empty optional again does nothing.
    ping.emit();
    EXPECT_EQ(seen, (std::vector<std::string>{"self", "remover", "remover"}));
}

TEST(Signal, SlotConnectedDuringEmitStartsWithTheNextOne) {
    Signal<> ping;
    int added_calls = 0;
    std::vector<Connection> added;
    // Storing the handle keeps the new slot connected. The first emit adds one slot without
    // calling it; the second calls that one and adds another, so the count is 1 and not 2.
    auto adder = ping.connect([&] { added.push_back(ping.connect([&] { ++added_calls; })); });
    ping.emit();
    EXPECT_EQ(added_calls, 0);
    ping.emit();
    EXPECT_EQ(added_calls, 1);
}

TEST(Signal, ConnectionMayOutliveTheSignal) {
    Connection kept;
    {
        Signal<int> gone;
        kept = gone.connect([](int) {});
        EXPECT_TRUE(kept.connected());
    }
    EXPECT_FALSE(kept.connected());
    kept.disconnect();
}

TEST(Signal, SlotCapturesAreReleasedOnDisconnect) {
    Signal<> ping;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    // The slot owns a copy of token, so after the reset it is the sole owner. watch expires only
    // if disconnect destroys the slot's function and does not merely mark it dead.
    auto c = ping.connect([token] {});
    token.reset();
    EXPECT_FALSE(watch.expired());
    c.disconnect();
    EXPECT_TRUE(watch.expired());
}

TEST(Signal, ConcurrentEmitConnectAndDisconnect) {
    Signal<int> changed;
    std::atomic<long long> total{0};
    // Outlives the threads: a slot disconnected on one thread may still be finishing on another.
    std::atomic<int> calls{0};
    auto steady = changed.connect([&](int n) { total += n; });

    constexpr int EMITS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < EMITS; ++i) changed.emit(1);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Odd rounds disconnect explicitly and even rounds through the destructor, both
                // while emits are running. How often these slots are called depends on timing, so
                // calls is not checked.
                auto c = changed.connect([&](int) { ++calls; });
                if (i % 2) c.disconnect();
            }
        });
    }
    for (auto& th : threads) th.join();
    // The steady subscriber saw every emit; the others were all disconnected again.
    EXPECT_EQ(total.load(), 3LL * EMITS);
    EXPECT_EQ(changed.slot_count(), 1u);
}

}  // namespace
