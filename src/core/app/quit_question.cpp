/*
 * Chooses what to ask before quitting, from the unsaved documents and the number of runs under
 * way. With neither there is no question, documents alone get the writer's own question, and runs
 * get one built here that also covers the documents.
 */
#include "core/app/quit_question.h"

#include "core/writer/live_writer.h"

namespace core {

std::optional<OptOutQuestion> quit_question(const std::vector<std::string>& documents,
                                            size_t runs_under_way) {
    if (runs_under_way == 0) {
        if (documents.empty()) return std::nullopt;
        return writer::unsaved_question(documents);
    }
    const bool one = runs_under_way == 1;
    // For 3 runs and no documents the message becomes "3 canvas runs are still going. Stop them
    // and quit?".
    const std::string runs = one ? std::string("A canvas run is still going.")
                                 : std::to_string(runs_under_way) + " canvas runs are still going.";
    OptOutQuestion question;
    question.title = QUIT_TITLE;
    question.confirm_label = STOP_AND_QUIT_LABEL;
    question.cancel_label = writer::CANCEL_LABEL;
    question.confirm_discards = true;  // the run's work stops with it
    if (documents.empty()) {
        question.heading = RUN_UNDER_WAY_HEADING;
        question.message = runs + (one ? " Stop it and quit?" : " Stop them and quit?");
    } else {
        question.heading = UNSAVED_AND_RUN_HEADING;
        question.message = writer::unsaved_documents(documents) + "\n" + runs +
                           "\n\nDiscard the changes, stop " + (one ? "the run" : "the runs") + " and quit?";
    }
    return question;
}

}  // namespace core
