#pragma once

#include "support/json_io.h"

#include <string>

namespace core {

// A small settings file of the tool windows that holds one JSON object
// (dialog positions, text-recode presets). Unlike the stores, such a file is
// never moved aside: a file that is not a JSON object is left as it is and
// every save reports the failure instead of writing over it.
struct ObjectFileRead {
    bool ok = false;  // a missing file is ok, with an empty object
    bool exists = false;
    support::json object = support::json::object();
    std::string error;  // why it is not ok
};

ObjectFileRead read_object_file(const std::string& path);
// Atomically, with an indent of 2 and non-ASCII escaped. False with *error on failure.
bool write_object_file(const std::string& path, const support::json& object, std::string* error = nullptr);

// name in the active data folder; in the working folder when that is unknown.
std::string active_data_file(const std::string& name);

}  // namespace core
