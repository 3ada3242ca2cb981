#pragma once

#include <string>

namespace core {

// Questions and messages that background code needs from the user (sign-in
// dialogs, the offline question of a run, review decisions). The window's
// implementation shows each one above all windows on the window thread and
// blocks the calling thread until it is answered or dismissed; tests script it.
// Implementations must be callable from any thread.
class Prompter {
  public:
    virtual ~Prompter() = default;

    // True for Yes, false for No (and for a dismissed dialog).
    virtual bool ask_yes_no(const std::string& title, const std::string& message) = 0;

    virtual void show_info(const std::string& title, const std::string& message) = 0;
    virtual void show_warning(const std::string& title, const std::string& message) = 0;
    virtual void show_error(const std::string& title, const std::string& message) = 0;
};

}  // namespace core
