#include "framework/util/id/id.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace orvex::id {

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const Error&)>& Reporter() {
  static std::function<void(const Error&)> reporter;
  return reporter;
}

// The smallest 2^k - 1 (k = 2..8) that covers every index of an alphabet of `len` characters.
unsigned MaskFor(size_t len) {
  for (unsigned i = 1; i < 8; ++i) {
    unsigned mask = (2U << i) - 1;
    if (mask >= len - 1) return mask;
  }
  return 255;
}

}  // namespace

Option WithAlphabet(std::string alphabet) {
  return [alphabet = std::move(alphabet)](Options& o) { o.Alphabet = alphabet; };
}

Option WithSize(int size) {
  return [size](Options& o) { o.Size = size; };
}

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

Result<std::string> Generate(const Options& opts, const rand::Source& source) {
  const size_t len = opts.Alphabet.size();
  if (len == 0 || len > 255) {
    return Error::New("alphabet must not be empty and contain no more than 255 chars");
  }
  if (opts.Size <= 0) return Error::New("size must be positive integer");

  const unsigned mask = MaskFor(len);
  const auto size = static_cast<size_t>(opts.Size);
  const auto batch = static_cast<size_t>(
      std::ceil(1.6 * static_cast<double>(mask) * static_cast<double>(size) /
                static_cast<double>(len)));
  std::string out;
  out.reserve(size);
  std::vector<uint8_t> bytes(batch);
  for (;;) {
    if (Error err = source(bytes)) return err;
    for (uint8_t b : bytes) {
      const unsigned idx = b & mask;
      if (idx >= len) continue;
      out.push_back(opts.Alphabet[idx]);
      if (out.size() == size) return out;
    }
  }
}

Result<std::string> New(const std::vector<Option>& opts) {
  return Generate(NewOptions(opts), [](std::span<uint8_t> b) { return rand::Read(b); });
}

std::string Must(const std::vector<Option>& opts) {
  Result<std::string> r = New(opts);
  if (r.ok()) return std::move(r).value();
  std::function<void(const Error&)> reporter;
  {
    std::lock_guard lk(ReporterMutex());
    reporter = Reporter();
  }
  if (reporter) reporter(r.error());
  return {};
}

void SetMustReporter(std::function<void(const Error&)> reporter) {
  std::lock_guard lk(ReporterMutex());
  Reporter() = std::move(reporter);
}

Result<std::string> NewUUID() {
  std::array<uint8_t, 16> b{};
  if (Error err = rand::Read(b)) return err;
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace orvex::id
