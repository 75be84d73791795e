// The process's standard logger: one line to standard error, prefixed with the local date and
// time "YYYY/MM/DD HH:MM:SS ". One trailing line break of the text is dropped and one is added;
// every other control character (a line break inside the text included) is escaped as \n, \r,
// \t or \u00XX, so that no text, whoever chose it, can start a line of its own. Lines from
// concurrent callers never interleave.
//
// A program whose log is written by a logger of its own (JSON, say) installs a handler, and the
// standard logger's lines become that logger's records; see SetHandler.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvex::stdlog {

// Writes `text` through the handler when one is installed, else as Write does.
void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the standard logger's line for `text` to standard error, whatever handler is installed
// (for a handler that has nowhere else to put a line).
void Write(std::string_view text);

// Receives each text given to Print (as given, line break and all) in place of standard error.
// It may be called on any thread, concurrently, until it is replaced, and must return normally.
using Handler = void (*)(std::string_view text);
// Installs `h` (nullptr: back to standard error) and returns the handler it replaces. Safe
// against concurrent Print calls.
Handler SetHandler(Handler h);

// `text` with its control characters escaped as Write escapes them (one trailing line break
// dropped).
std::string Escape(std::string_view text);

// The prefix for the current local time, for tests and for writers of the same format.
std::string Prefix();

}  // namespace orvex::stdlog
