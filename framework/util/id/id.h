// Short random identifiers over an alphabet, and version-4 UUIDs, from the OS's cryptographic
// random source. Every function here may be called from any thread.
//
//   auto id = orvex::id::New({orvex::id::WithSize(8)});   // Result<std::string>
//   std::string s = orvex::id::Must();                      // 16 chars of DefaultAlphabet
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/util/rand/rand.h"

namespace orvex::id {

inline constexpr std::string_view DefaultAlphabet = "6789BCDFGHJKLMNPQRTWbcdfghjkmnpqrtwz";
inline constexpr int DefaultSize = 16;

// The alphabet is UTF-8 text of 1 to 255 characters (code points, which may take several
// bytes each); an identifier is Size characters, each drawn uniformly from the alphabet, so it is
// valid UTF-8 of Size code points.
struct Options {
  std::string Alphabet{DefaultAlphabet};
  int Size = DefaultSize;
};
using Option = std::function<void(Options&)>;

Option WithAlphabet(std::string alphabet);
Option WithSize(int size);

// The defaults with `opts` applied in order.
Options NewOptions(const std::vector<Option>& opts = {});

// A new identifier. Fails with "alphabet must be valid UTF-8", "alphabet must not be empty and
// contain no more than 255 chars", "size must be positive integer", or the random source's error.
Result<std::string> New(const std::vector<Option>& opts = {});

// New(), or the empty text on error after passing the error to the reporter set with
// SetMustReporter (none by default, like the framework's do-nothing default logger).
std::string Must(const std::vector<Option>& opts = {});

// Where Must reports a failure. The logging layer sits above this package, so whoever wires
// the process's logger installs a reporter that forwards to the default logger's Fatal. Set at
// start-up; safe against concurrent Must calls. An empty function reports nothing.
void SetMustReporter(std::function<void(const Error&)> reporter);

// A random (version 4, RFC 4122) UUID in its canonical 36-character lower-case form, for
// example "3f2b8c1e-9d4a-4e7b-8c21-5a6f0e9d1b3c"; fails only when the random source does.
Result<std::string> NewUUID();

// What New() returns (DefaultSize characters of DefaultAlphabet), written into `out` without a
// heap allocation, for callers that keep ids in fixed storage; fails only when the random source
// does (`out` is then unspecified).
Error NewDefaultInto(std::span<char, DefaultSize> out);

// New() with the bytes taken from `source` instead of the OS, for tests of the drawing rule.
Result<std::string> Generate(const Options& opts, const rand::Source& source);

}  // namespace orvex::id
