/*
 * Passes log lines to a replaceable callback, or to stdout while none is set. One mutex covers
 * both the swap of the callback and its whole run, so a swap waits for a line in progress.
 * LogCapture builds on this with a callback that appends to its own heap-held list, which a second
 * mutex guards against readers.
 */
#include "support/log.h"

#include <cstdio>
#include <mutex>

namespace support {

namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

// A sink that logs from inside itself would deadlock on the mutex; such nested
// lines go straight to stdout instead.
thread_local bool in_sink = false;

void write_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

void log_line(std::string_view line) {
    if (in_sink) {
        write_stdout(line);
        return;
    }
    std::lock_guard lock(log_mutex());
    LogSink& sink = current_sink();
    if (!sink) {
        write_stdout(line);
        return;
    }
    in_sink = true;
    try {
        sink(std::string(line));
    } catch (...) {
        // A failing console must not take the caller down; the line still shows.
        write_stdout(line);
    }
    in_sink = false;
}

// Must not be called from inside a sink: log_line holds this same mutex while the sink runs.
LogSink set_log_sink(LogSink sink) {
    std::lock_guard lock(log_mutex());
    LogSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state(new State) {
    State* s = state;
    previous = set_log_sink([s](const std::string& line) {
        std::lock_guard lock(s->mutex);
        s->lines.push_back(line);
    });
}

// Putting the old sink back takes the log mutex, so no thread is still inside the lambda when the
// state it points to is deleted. Nested captures must end in reverse order.
LogCapture::~LogCapture() {
    set_log_sink(std::move(previous));
    delete state;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state->mutex);
    return state->lines;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard lock(state->mutex);
    for (const auto& line : state->lines) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(state->mutex);
    state->lines.clear();
}

}  // namespace support
