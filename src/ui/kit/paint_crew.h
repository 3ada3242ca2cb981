#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ui {

// Threads that draw the parts of a drawing together with the thread that asks
// for it (the window thread). Each part is drawn once, by the thread that takes
// it first; a drawing returns once every part is drawn. A thread that wakes
// only after that (or after a later drawing was asked for) finds nothing left
// to take, so a thread the system has not run yet never holds a frame up.
// Without threads the asking thread draws every part.
//
// A part is told the slot of the thread that draws it (0: the asking thread),
// so that each thread can keep fonts, text layouts and images of its own:
// those serve only the thread that made them (see PaintCrewOf).
class PaintCrew {
  public:
    using Part = std::function<void(size_t part, size_t slot)>;
    // Work handed to every thread at once, each running it with its slot.
    using Task = std::function<void(size_t slot)>;
    // Called on each thread as it ends, with its slot.
    using Leaving = std::function<void(size_t slot)>;

    // Threads a crew may have besides the window thread: one fewer than the
    // cores the process may run on (it may be held to a few of the machine's),
    // at most `most`. Threads beyond them would wait for a core while the
    // window thread waits for their parts.
    static int spare_cores(int most);

    // Starts `threads` threads (fewer when the system makes fewer).
    explicit PaintCrew(int threads, Leaving leaving = {});
    ~PaintCrew();
    PaintCrew(const PaintCrew&) = delete;
    PaintCrew& operator=(const PaintCrew&) = delete;

    size_t threads() const { return workers.size(); }
    size_t slots() const { return workers.size() + 1; }

    // Draws parts 0 ... parts - 1, taken in the order of their numbers by
    // whichever thread is free: a part may wait for one of a lower number.
    void draw(size_t parts, const Part& part);
    // Draws one part per entry of `homes`: part i goes first to the thread of
    // slot homes[i] % slots() (which keeps what it made for it last time); a
    // thread done with its own takes those no thread has begun, the last first.
    void draw_from_homes(const std::vector<size_t>& homes, const Part& part);
    // Hands `task` to the threads and returns at once: each thread that wakes
    // for it runs it once (one that wakes only after a later drawing was asked
    // for runs that instead). The threads keep the task alive while they run
    // it, so it may outlast the call and the asking thread's use of what it
    // shares: whatever the task reads it must own or share.
    void offer(std::shared_ptr<const Task> task);

  private:
    struct Drawing;
    // Hands the drawing to the threads, takes parts with them and waits for the last.
    void run(const std::shared_ptr<Drawing>& drawing);
    void serve(size_t slot);

    Leaving leaving;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<Drawing> current;  // the drawing parts may still be left of
    std::uint64_t round = 0;
    bool stopping = false;
};

// A crew whose threads each keep their own Tools (a painter with its fonts and
// sprites, a text cache): made on the thread at its first part, dropped there
// when the thread ends. The asking thread's are made on first use, or are
// `here` when given (it must outlive the crew).
template <class Tools>
class PaintCrewOf {
  public:
    using Part = std::function<void(size_t part, Tools& tools)>;

    explicit PaintCrewOf(int threads, Tools* here = nullptr)
        : kept(static_cast<size_t>(std::max(0, threads)) + 1),
          given(here),
          crew(threads, [this](size_t slot) { kept[slot].reset(); }) {}

    size_t threads() const { return crew.threads(); }
    size_t slots() const { return crew.slots(); }
    // The asking thread's tools.
    Tools& here() { return tools(0); }

    void draw(size_t parts, const Part& part) {
        crew.draw(parts, [&](size_t p, size_t slot) { part(p, tools(slot)); });
    }
    void draw_from_homes(const std::vector<size_t>& homes, const Part& part) {
        crew.draw_from_homes(homes, [&](size_t p, size_t slot) { part(p, tools(slot)); });
    }
    // PaintCrew::offer (a task that needs no tools).
    void offer(PaintCrew::Task task) { crew.offer(std::make_shared<const PaintCrew::Task>(std::move(task))); }

  private:
    Tools& tools(size_t slot) {
        if (slot == 0 && given) return *given;
        std::unique_ptr<Tools>& made = kept[slot];
        if (!made) made = std::make_unique<Tools>();
        return *made;
    }

    std::vector<std::unique_ptr<Tools>> kept;  // by slot; each touched by its thread only
    Tools* given = nullptr;
    PaintCrew crew;  // after the tools: its threads end, dropping theirs, before the tools go
};

}  // namespace ui
