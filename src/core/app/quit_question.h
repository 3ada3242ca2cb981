#pragma once

#include "core/base/prompter.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The one question the main window's close asks before anything is lost:
// text of open documents not saved, and canvas runs still going.
namespace core {

inline constexpr const char* QUIT_TITLE = "Quit";
inline constexpr const char* RUN_UNDER_WAY_HEADING = "Run under way";
inline constexpr const char* UNSAVED_AND_RUN_HEADING = "Unsaved changes and a run under way";
inline constexpr const char* STOP_AND_QUIT_LABEL = "Stop run and quit";

// None when nothing would be lost. With unsaved documents alone, the writer's
// own question (Discard or Cancel). With runs under way, one question whose
// confirm stops the runs (and discards the documents) and quits, and whose
// Cancel keeps everything going: "A canvas run is still going. Stop it and
// quit?", with the documents named first when there are any.
std::optional<OptOutQuestion> quit_question(const std::vector<std::string>& documents, size_t runs_under_way);

}  // namespace core
