#pragma once

#include <string>
#include <utility>

namespace core {

// A warning that the user may silence: a heading and a message, a check box
// "do not show again", a confirm and a cancel button.
struct OptOutQuestion {
    std::string title;
    std::string heading;
    std::string message;
    std::string opt_out_label;
    std::string confirm_label;
    std::string cancel_label;
    // The confirm throws work away (Discard): it takes the danger colour and
    // Cancel the neutral one, so the safe answer never looks like the risky one.
    bool confirm_discards = false;
    // A third answer, offered first when set (Save, beside Discard and Cancel).
    std::string alternative_label;
};

struct OptOutAnswer {
    bool confirmed = false;    // false for Cancel, the alternative and a dismissed dialog
    bool opt_out = false;      // the box was ticked (only reported with a confirm)
    bool alternative = false;  // the third answer was chosen
};

// The question before unsaved work is thrown away: confirmed means Discard;
// with a save_label, that answer keeps the work (alternative).
inline constexpr const char* UNSAVED_HEADING = "Unsaved changes";
inline constexpr const char* DISCARD_LABEL = "Discard";
inline constexpr const char* CANCEL_LABEL = "Cancel";
inline OptOutQuestion unsaved_changes_question(std::string title, std::string message,
                                               std::string save_label = {}) {
    OptOutQuestion question;
    question.title = std::move(title);
    question.heading = UNSAVED_HEADING;
    question.message = std::move(message);
    question.confirm_label = DISCARD_LABEL;
    question.cancel_label = CANCEL_LABEL;
    question.alternative_label = std::move(save_label);
    question.confirm_discards = true;
    return question;
}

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

    // A yes/no question whose safe answer is No (replacing a file): the
    // window's box has No as its default button. The same answers otherwise.
    virtual bool ask_yes_no_default_no(const std::string& title, const std::string& message) {
        return ask_yes_no(title, message);
    }

    virtual OptOutAnswer ask_with_opt_out(const OptOutQuestion& question) = 0;

    virtual void show_info(const std::string& title, const std::string& message) = 0;
    virtual void show_warning(const std::string& title, const std::string& message) = 0;
    virtual void show_error(const std::string& title, const std::string& message) = 0;
};

}  // namespace core
