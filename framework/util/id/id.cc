#include "framework/util/id/id.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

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
constexpr unsigned MaskFor(size_t len) {
  for (unsigned i = 1; i < 8; ++i) {
    unsigned mask = (2U << i) - 1;
    if (mask >= len - 1) return mask;
  }
  return 255;
}

// The characters of `text`, each the UTF-8 bytes of one code point; nullopt when `text` is not
// valid UTF-8 (a truncated or overlong sequence, a surrogate, or a value above U+10FFFF).
std::optional<std::vector<std::string_view>> SplitCharacters(std::string_view text) {
  std::vector<std::string_view> chars;
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 < 0x80) {
      n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return std::nullopt;
    }
    if (n > text.size() - i) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::nullopt;
    }
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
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

namespace {

// The drawing rule: random bytes from `read` in batches, each masked to the smallest power of
// two above the alphabet's `len`, kept when it falls inside the alphabet; emit(index) until
// `size` indices are drawn.
constexpr size_t BatchFor(size_t len, size_t size) {
  const double exact = 1.6 * static_cast<double>(MaskFor(len)) * static_cast<double>(size) / static_cast<double>(len);
  const auto whole = static_cast<size_t>(exact);
  return static_cast<double>(whole) < exact ? whole + 1 : whole;  // the ceiling
}

template <typename Read, typename Emit>
Error Draw(size_t len, size_t size, size_t batch, Read&& read, Emit&& emit) {
  const unsigned mask = MaskFor(len);
  // The usual batch (45 bytes for the defaults) fits on the stack; `read` fills what is used.
  std::array<uint8_t, 256> small;
  std::vector<uint8_t> large(batch > small.size() ? batch : 0);
  const std::span<uint8_t> bytes(large.empty() ? small.data() : large.data(), batch);
  size_t drawn = 0;
  for (;;) {
    if (Error err = read(bytes)) return err;
    for (uint8_t b : bytes) {
      const unsigned idx = b & mask;
      if (idx >= len) continue;
      emit(idx);
      if (++drawn == size) return {};
    }
  }
}

}  // namespace

Result<std::string> Generate(const Options& opts, const rand::Source& source) {
  // Characters, not bytes: an index picks a whole code point, so the result is valid UTF-8. An
  // ASCII alphabet (the default one among them) is its own list of characters, with no split.
  const std::string_view alphabet = opts.Alphabet;
  const bool ascii = std::all_of(alphabet.begin(), alphabet.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::optional<std::vector<std::string_view>> chars;
  if (!ascii) {
    chars = SplitCharacters(alphabet);
    if (!chars) return Error::New("alphabet must be valid UTF-8");
  }
  const size_t len = ascii ? alphabet.size() : chars->size();
  if (len == 0 || len > 255) {
    return Error::New("alphabet must not be empty and contain no more than 255 chars");
  }
  if (opts.Size <= 0) return Error::New("size must be positive integer");

  const auto size = static_cast<size_t>(opts.Size);
  std::string out;
  out.reserve(size);
  Error err = Draw(len, size, BatchFor(len, size), source, [&](unsigned idx) {
    if (ascii) {
      out.push_back(alphabet[idx]);
    } else {
      out.append((*chars)[idx]);
    }
  });
  if (err) return err;
  return out;
}

Result<std::string> New(const std::vector<Option>& opts) {
  static const Options defaults;
  const auto os = [](std::span<uint8_t> b) { return rand::Read(b); };
  return opts.empty() ? Generate(defaults, os) : Generate(NewOptions(opts), os);
}

Error NewDefaultInto(std::span<char, DefaultSize> out) {
  static_assert(DefaultAlphabet.size() > 1 && DefaultAlphabet.size() <= 255);
  static constexpr size_t kBatch = BatchFor(DefaultAlphabet.size(), DefaultSize);
  size_t at = 0;
  return Draw(DefaultAlphabet.size(), out.size(), kBatch, [](std::span<uint8_t> b) { return rand::Read(b); },
              [&](unsigned idx) { out[at++] = DefaultAlphabet[idx]; });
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
  // Built in a fixed buffer: the returned text is the only allocation.
  std::array<char, 36> text{};
  size_t n = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = kHex[b[i] >> 4];
    text[n++] = kHex[b[i] & 0x0f];
  }
  return std::string(text.data(), text.size());
}

}  // namespace orvex::id
