#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Every diagnostic line goes through here: standard output until a sink (the
// console panel, or a test's capture) is installed. Thread-safe.
void log_line(std::string_view line);

using LogSink = std::function<void(const std::string&)>;

// Installs a sink and returns the previous one; an empty sink restores stdout.
LogSink set_log_sink(LogSink sink);

// Collects lines while alive (tests); restores the previous sink on exit.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;  // any line containing fragment
    void clear();

  private:
    struct State;
    State* state;
    LogSink previous;
};

}  // namespace support
