#pragma once

#include "support/json_io.h"

#include <optional>
#include <string>

// The Live Writer's own small files (settings, tasks): one JSON object each in
// the default data folder, read whole at a window's opening and rewritten
// whole after every change. A file that exists but cannot be read, does not
// parse or holds something other than an object is damaged: it reads as
// absent, and the first save moves it aside (NAME.corrupt-YYYYMMDD-HHMMSS)
// before writing, so that nothing the user had is lost to a rewrite.
namespace core::writer {

// The file's path in the default data folder (it does not move with a data
// folder chosen in the settings).
std::string writer_file_path(const char* name);

struct WriterFileRead {
    std::optional<support::json> object;  // the file's object; none when absent or damaged
    bool damaged = false;
};

WriterFileRead read_writer_file(const std::string& path);

// Atomically, with an indent of 2 and non-ASCII escaped, creating the folder
// when missing. With damaged set, a file that is still damaged is moved aside
// first (and damaged cleared once the write succeeds). False with *error on
// any failure; the old file is untouched then.
bool write_writer_file(const std::string& path, const support::json& object, bool& damaged,
                       std::string* error = nullptr);

}  // namespace core::writer
