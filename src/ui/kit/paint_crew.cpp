#include "ui/kit/paint_crew.h"

#include "support/parallel.h"

#include <atomic>
#include <system_error>

namespace ui {

// One drawing: what its parts are and how far they have come. Threads that
// take part hold it, so a thread that wakes late finds its parts all taken;
// the part function itself is called only while parts are left, while the
// asking thread waits.
struct PaintCrew::Drawing {
    Drawing(const Part* part, size_t parts) : part(part), parts(parts), left(parts) {}

    const Part* part;                  // none for an offered task
    std::shared_ptr<const Task> task;  // run once by each thread
    const size_t parts;
    std::atomic<size_t> next{0};                   // by number: the next part to take
    std::vector<size_t> home;                      // from homes: each part's slot
    std::unique_ptr<std::atomic<bool>[]> claimed;  // from homes: taken parts
    std::atomic<size_t> left;                      // parts not drawn yet
    std::mutex mutex;
    std::condition_variable finished;

    void draw_one(size_t p, size_t slot) {
        (*part)(p, slot);
        if (left.fetch_sub(1) == 1) {
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
    }
    void claim(size_t p, size_t slot) {
        if (!claimed[p].exchange(true)) draw_one(p, slot);
    }
    // Takes parts until none is left to take.
    void take(size_t slot) {
        if (task) {
            (*task)(slot);
            return;
        }
        if (!claimed) {
            for (size_t p = next.fetch_add(1); p < parts; p = next.fetch_add(1)) draw_one(p, slot);
            return;
        }
        for (size_t p = 0; p < parts; ++p) {
            if (home[p] == slot) claim(p, slot);
        }
        for (size_t p = parts; p-- > 0;) claim(p, slot);
    }
    void wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return left.load() == 0; });
    }
};

int PaintCrew::spare_cores(int most) {
    const int cores = static_cast<int>(support::allowed_cores());
    return std::clamp(cores - 1, 0, std::max(0, most));
}

PaintCrew::PaintCrew(int threads, Leaving leaving) : leaving(std::move(leaving)) {
    for (int i = 0; i < threads; ++i) {
        try {
            workers.emplace_back([this, slot = static_cast<size_t>(i) + 1] { serve(slot); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the asking thread draws more
        }
    }
}

PaintCrew::~PaintCrew() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void PaintCrew::run(const std::shared_ptr<Drawing>& drawing) {
    if (!workers.empty()) {
        {
            std::lock_guard lock(mutex);
            current = drawing;
            ++round;
        }
        wake.notify_all();
    }
    drawing->take(0);
    drawing->wait();
    std::lock_guard lock(mutex);
    if (current == drawing) current.reset();
}

void PaintCrew::draw(size_t parts, const Part& part) {
    if (parts == 0) return;
    auto drawing = std::make_shared<Drawing>(&part, parts);
    run(drawing);
}

void PaintCrew::draw_from_homes(const std::vector<size_t>& homes, const Part& part) {
    if (homes.empty()) return;
    auto drawing = std::make_shared<Drawing>(&part, homes.size());
    drawing->home.reserve(homes.size());
    for (const size_t home : homes) drawing->home.push_back(home % slots());
    drawing->claimed = std::make_unique<std::atomic<bool>[]>(homes.size());
    run(drawing);
}

void PaintCrew::offer(std::shared_ptr<const Task> task) {
    if (workers.empty() || !task) return;
    auto drawing = std::make_shared<Drawing>(nullptr, 0);
    drawing->task = std::move(task);
    {
        std::lock_guard lock(mutex);
        current = std::move(drawing);
        ++round;
    }
    wake.notify_all();
}

void PaintCrew::serve(size_t slot) {
    std::uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<Drawing> drawing;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return stopping || round != seen; });
            if (stopping) break;
            seen = round;
            drawing = current;
        }
        if (drawing) drawing->take(slot);
    }
    if (leaving) leaving(slot);
}

}  // namespace ui
