#include "ui/kit/paint_crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Where a thread's tools were made, used and dropped.
struct Record {
    std::mutex mutex;
    std::vector<std::thread::id> made, dropped;
    std::set<std::thread::id> used_by_other;
};
Record* record = nullptr;

struct Tools {
    std::thread::id owner = std::this_thread::get_id();
    Tools() {
        std::lock_guard lock(record->mutex);
        record->made.push_back(owner);
    }
    ~Tools() {
        std::lock_guard lock(record->mutex);
        record->dropped.push_back(std::this_thread::get_id());
    }
    void use() {
        if (std::this_thread::get_id() == owner) return;
        std::lock_guard lock(record->mutex);
        record->used_by_other.insert(std::this_thread::get_id());
    }
};

class PaintCrewTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { record = &kept; }
    void TearDown() override { record = nullptr; }
    Record kept;
};

// Every part is drawn exactly once, in both ways of handing parts out, over
// many drawings in a row (a thread that wakes late must not draw a part of
// the next drawing twice, nor one of a drawing that has returned); each tools
// object serves only the thread that made it, and goes with it.
TEST_P(PaintCrewTest, EveryPartOnceEachThreadWithItsOwnTools) {
    const int threads = GetParam();
    std::vector<std::thread::id> made_on;
    {
        ui::PaintCrewOf<Tools> crew(threads);
        EXPECT_EQ(crew.threads(), static_cast<size_t>(threads));
        for (int drawing = 0; drawing < 300; ++drawing) {
            const size_t parts = 1 + static_cast<size_t>(drawing % 37);
            std::vector<std::atomic<int>> drawn(parts);
            auto part = [&](size_t p, Tools& tools) {
                tools.use();
                drawn[p].fetch_add(1);
            };
            if (drawing % 2) {
                crew.draw(parts, part);
            } else {
                std::vector<size_t> homes;
                for (size_t p = 0; p < parts; ++p) homes.push_back(p * 7);
                crew.draw_from_homes(homes, part);
            }
            for (size_t p = 0; p < parts; ++p) ASSERT_EQ(drawn[p].load(), 1) << "drawing " << drawing;
        }
        EXPECT_EQ(&crew.here(), &crew.here());
    }
    EXPECT_TRUE(kept.used_by_other.empty());
    // Each thread that made tools dropped them itself.
    std::multiset<std::thread::id> made(kept.made.begin(), kept.made.end());
    std::multiset<std::thread::id> dropped(kept.dropped.begin(), kept.dropped.end());
    EXPECT_EQ(made, dropped);
    EXPECT_LE(kept.made.size(), static_cast<size_t>(threads) + 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, PaintCrewTest, ::testing::Values(0, 1, 3));

// Parts by number are begun in the order of their numbers, so a part may wait
// for one of a lower number (a band for the edges drawn before it): here each
// part waits for the one before, and the drawing still ends.
TEST(PaintCrew, PartsByNumberMayWaitForLowerOnes) {
    for (const int threads : {0, 2, 4}) {
        ui::PaintCrew crew(threads);
        for (int drawing = 0; drawing < 50; ++drawing) {
            constexpr size_t PARTS = 12;
            std::vector<std::atomic<bool>> done(PARTS);
            crew.draw(PARTS, [&](size_t p, size_t) {
                if (p > 0) {
                    while (!done[p - 1].load()) std::this_thread::yield();
                }
                done[p].store(true);
            });
            for (size_t p = 0; p < PARTS; ++p) ASSERT_TRUE(done[p].load());
        }
    }
}

// The asking thread's tools can be its own (made before the crew, used
// without it); slots of parts lie within the crew's.
TEST(PaintCrew, TheAskingThreadsToolsMayBeGiven) {
    Record kept;
    record = &kept;
    {
        Tools mine;
        ui::PaintCrewOf<Tools> crew(0, &mine);
        EXPECT_EQ(&crew.here(), &mine);
        std::vector<Tools*> seen;
        crew.draw(3, [&](size_t, Tools& tools) { seen.push_back(&tools); });
        EXPECT_EQ(seen, (std::vector<Tools*>{&mine, &mine, &mine}));

        ui::PaintCrew plain(2);
        std::atomic<size_t> highest{0};
        plain.draw_from_homes({0, 1, 2, 3, 4, 5, 6, 7}, [&](size_t, size_t slot) {
            size_t seen_high = highest.load();
            while (slot > seen_high && !highest.compare_exchange_weak(seen_high, slot)) {
            }
        });
        EXPECT_LT(highest.load(), plain.slots());
    }
    EXPECT_EQ(kept.made.size(), 1u);  // only `mine`
    record = nullptr;
}

// An offered task runs once on each thread and not on the asking thread,
// which gets on at once (here the threads hold their runs until the call has
// returned); a drawing after it is drawn whole. Without threads nothing runs.
TEST(PaintCrew, AnOfferedTaskRunsOnceOnEachThreadWithoutTheAskingThread) {
    for (const int threads : {0, 1, 3}) {
        SCOPED_TRACE(threads);
        ui::PaintCrew crew(threads);
        std::atomic<bool> returned{false};
        std::mutex mutex;
        std::multiset<size_t> slots;
        crew.offer(std::make_shared<const ui::PaintCrew::Task>([&](size_t slot) {
            while (!returned.load()) std::this_thread::yield();
            std::lock_guard lock(mutex);
            slots.insert(slot);
        }));
        returned = true;
        std::multiset<size_t> expected;
        for (int t = 1; t <= threads; ++t) expected.insert(static_cast<size_t>(t));
        for (;;) {
            std::lock_guard lock(mutex);
            if (slots.size() >= expected.size()) break;
        }
        std::atomic<int> parts{0};
        crew.draw(5, [&](size_t, size_t) { parts.fetch_add(1); });
        EXPECT_EQ(parts.load(), 5);
        std::lock_guard lock(mutex);
        EXPECT_EQ(slots, expected);
    }
}

}  // namespace
