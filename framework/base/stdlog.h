// The process's standard logger: one line to standard error, prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS ". A line break is added unless the text ends in one. Lines from
// concurrent callers never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace orvex::stdlog {

void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the current local time, for tests and for writers of the same format.
std::string Prefix();

}  // namespace orvex::stdlog
