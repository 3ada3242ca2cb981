#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvex::io {

// Writes an Office Open XML package anew with some of its parts replaced.
// Every other entry is copied as it is stored (its compressed bytes, name,
// times and comments untouched), and the entries keep their order; a part
// named in `parts` that the package lacks is added at its end.
//
// Into bytes: false with *error when the source is no readable zip archive or
// the new one cannot be built.
bool rebuild_package(std::string_view source, const std::map<std::string, std::string>& parts,
                     std::string& out, std::string* error);

// The file a write to path replaces: the final target of a symbolic link
// (path itself when it is none or cannot be resolved).
std::string write_target(const std::string& path);

}  // namespace orvex::io
