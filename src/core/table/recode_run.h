#pragma once

#include <functional>
#include <string>

namespace core {

// The choice of a column's model drop-down that means "the dialog's Global Model".
inline constexpr const char* GLOBAL_MODEL_CHOICE = "(Global)";

// How a recode run ended.
struct RecodeRunEnd {
    enum class Kind {
        Finished,     // text: the table text to hand back
        ReviewsDone,  // the text recode's review columns are mapped; nothing to hand back
        Failed,       // text: the error box's text
        Cancelled,    // Cancel was pressed; nothing to hand back
        Abandoned,    // the dialog closed or the program is closing; nothing to say
    };
    Kind kind = Kind::Finished;
    std::string text;
    // Finished or ReviewsDone: what the model failed at on the way (batches
    // whose values were left as they were, and why); "" when nothing failed.
    std::string failures;
};

// What a run asks of its dialog, from the run's thread.
struct RecodeRunHooks {
    std::function<bool()> abandoned;                 // the dialog is gone, or the program closes
    std::function<bool()> cancelled;                 // Cancel was pressed
    std::function<void(const std::string&)> status;  // a progress line for the status and the log
};

}  // namespace core
