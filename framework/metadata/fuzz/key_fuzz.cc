// Fuzzes canonical header keys and the map operations built on them. The input splits at NUL
// bytes into key, value, key, value, ... and is checked against a plain model of the rules.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmake/fuzz_check.h"
#include "framework/metadata/metadata.h"

namespace {

namespace md = orvex::metadata;

constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";

bool IsToken(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || kTokenPunct.find(c) != std::string_view::npos;
  });
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ModelCanonical(std::string_view key) {
  if (!IsToken(key)) return std::string(key);
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    out.push_back(i == 0 || key[i - 1] == '-' ? Upper(key[i]) : Lower(key[i]));
  }
  return out;
}

// The same key with the case of every ASCII letter flipped.
std::string FlipCase(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = Upper(c) != c ? Upper(c) : Lower(c);
  return out;
}

std::vector<std::string> Split(std::string_view in) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = in.find('\0');
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> kv = Split(std::string_view(reinterpret_cast<const char*>(data), size));

  std::map<std::string, std::string> model;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) model[ModelCanonical(kv[i])] = kv[i + 1];

  for (const std::string& s : kv) {
    const std::string c = md::CanonicalKey(s);
    FUZZ_CHECK(c == ModelCanonical(s));
    FUZZ_CHECK(md::CanonicalKey(c) == c);
    if (IsToken(s)) FUZZ_CHECK(md::CanonicalKey(FlipCase(s)) == c);
  }

  // Set stores under canonical keys, the last value winning; an odd key is ignored.
  md::Metadata m = md::New();
  m.Set(kv);
  FUZZ_CHECK(m.Len() == model.size());
  for (const auto& [k, v] : m) FUZZ_CHECK(model.count(k) == 1 && model.at(k) == v);

  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    const std::string& want = model.at(ModelCanonical(kv[i]));
    FUZZ_CHECK(m.Get(kv[i]) == std::make_pair(want, true));
    FUZZ_CHECK(m.Get(ModelCanonical(kv[i])) == std::make_pair(want, true));
    if (IsToken(kv[i])) FUZZ_CHECK(m.Get(FlipCase(kv[i])) == std::make_pair(want, true));
  }

  // The iterator walks the keys in byte order.
  md::Iterator it = m.Iterator();
  std::string key;
  std::string value;
  auto expect = model.begin();
  while (it.Next(key, value)) {
    FUZZ_CHECK(expect != model.end() && key == expect->first && value == expect->second);
    ++expect;
  }
  FUZZ_CHECK(expect == model.end());

  // Copy of a map filled directly canonicalises every key; excluded keys go in either form.
  md::Metadata raw = md::New();
  std::map<std::string, std::set<std::string>> raw_model;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    raw.Raw()[kv[i]] = kv[i + 1];
  }
  for (const auto& [k, v] : raw) raw_model[ModelCanonical(k)].insert(v);
  const std::vector<std::string> exclude =
      kv.empty() ? std::vector<std::string>{} : std::vector<std::string>{kv.front()};
  md::Metadata copy = md::Copy(raw, exclude);
  for (const std::string& k : exclude) raw_model.erase(ModelCanonical(k));
  FUZZ_CHECK(copy.Len() == raw_model.size());
  for (const auto& [k, v] : copy) FUZZ_CHECK(raw_model.count(k) == 1 && raw_model.at(k).count(v) == 1);

  // Del of every key given removes everything that Set stored.
  std::vector<std::string> keys;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) keys.push_back(kv[i]);
  m.Del(keys);
  FUZZ_CHECK(m.Len() == 0);
  return 0;
}
