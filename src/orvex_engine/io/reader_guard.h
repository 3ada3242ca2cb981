#pragma once

#include "support/error.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace orvex::io {

// Runs one reader body and turns anything it throws into a false result with
// a description, so a damaged file can never take the program down.
template <typename Fn>
bool guard_reader(std::string* error, Fn&& fn) {
    std::string why;
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown error";
    }
    support::set_error(error, std::move(why));
    return false;
}

}  // namespace orvex::io
