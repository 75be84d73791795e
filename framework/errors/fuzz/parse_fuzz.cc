// Fuzzes reading error records (Parse, Unmarshal, FromError) and writing back what was read
// (String, Text, nlohmann JSON). The input is read as a text to parse and, split into fields, as
// a record to render and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmake/fuzz_check.h"
#include "framework/codec/json.h"
#include "framework/errors/errors.h"

namespace {

using orvex::errors::Error;

bool IsValidUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The error text's definition for a text form that is valid JSON.
std::string HTMLEscaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029") {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text form is JSON unless a field holds an apostrophe or a control character.
bool TextFormIsJSON(const Error& e) {
  for (const std::string* f : {&e.ID, &e.Detail, &e.Status}) {
    for (char c : *f) {
      if (c == '\'' || static_cast<unsigned char>(c) < 0x20) return false;
    }
  }
  return true;
}

// Fields that the lenient reader gives back unchanged from the text form.
bool ReadsBackUnchanged(const Error& e) {
  for (const std::string* f : {&e.ID, &e.Detail, &e.Status}) {
    if (!IsValidUTF8(*f)) return false;
    for (char c : *f) {
      if (c == ',' || c == ':' || c == '"' || c == '\'' || c == '\\' ||
          static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
    }
  }
  return true;
}

void CheckRendering(const Error& e) {
  const std::string s = e.String();
  FUZZ_CHECK(s.starts_with(R"({"Id":")"));
  FUZZ_CHECK(s.ends_with(R"(,"Code":)" + std::to_string(e.Code) + "}"));
  FUZZ_CHECK(e.Marshal() == s && e.MarshalJSON() == s);
  FUZZ_CHECK(IsValidUTF8(s));

  const bool text_form_is_json = nlohmann::json::accept(s);
  FUZZ_CHECK(text_form_is_json == TextFormIsJSON(e));

  // The error text is always JSON of the fields, and the text form HTML-escaped when that is JSON.
  const std::string t = e.Text();
  if (text_form_is_json) FUZZ_CHECK(t == HTMLEscaped(s));
  FUZZ_CHECK(t.find_first_of("<>&") == std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(t);
  FUZZ_CHECK(j.is_object() && j.size() == 4);
  FUZZ_CHECK(j.at("Code") == e.Code);
  const std::pair<const char*, const std::string*> fields[] = {
      {"Id", &e.ID}, {"Detail", &e.Detail}, {"Status", &e.Status}};
  for (const auto& [name, field] : fields) {
    const std::string decoded = j.at(name).get<std::string>();
    if (IsValidUTF8(*field)) FUZZ_CHECK(decoded == *field);
  }

  // nlohmann JSON: the object of Text(), read back by from_json without failing.
  const nlohmann::json as_json = e;
  FUZZ_CHECK(as_json == j);
  Error back;
  as_json.get_to(back);
  FUZZ_CHECK(back.Code == e.Code);
}

void CheckReadBack(const Error& e) {
  // The error text is JSON, which Parse reads back whole, whatever the fields hold.
  if (IsValidUTF8(e.ID) && IsValidUTF8(e.Detail) && IsValidUTF8(e.Status)) {
    FUZZ_CHECK(orvex::errors::Parse(e.Text()) == e);
  }
  if (!ReadsBackUnchanged(e)) return;
  FUZZ_CHECK(orvex::errors::Parse(e.String()) == e);
  Error back;
  nlohmann::json(e).get_to(back);
  FUZZ_CHECK(back == e);
}

// A record from the input: the first four bytes give the code, the rest splits at NUL bytes
// into the ID, the Detail and the Status.
Error RecordFrom(std::string_view in) {
  Error e;
  if (in.size() >= 4) {
    std::memcpy(&e.Code, in.data(), 4);
    in.remove_prefix(4);
  }
  std::string* fields[] = {&e.ID, &e.Detail, &e.Status};
  for (std::string* f : fields) {
    const size_t at = in.find('\0');
    *f = std::string(in.substr(0, at));
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  }
  return e;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const Error parsed = orvex::errors::Parse(in);
  CheckRendering(parsed);
  CheckReadBack(parsed);

  // Text that is not one JSON value, or whose value is 40 bytes or fewer, is only a detail.
  std::string_view value = in;
  while (!value.empty() && IsJSONSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsJSONSpace(value.back())) value.remove_suffix(1);
  const bool is_json = !in.starts_with("\xEF\xBB\xBF") && nlohmann::json::accept(in);
  if (!is_json || value.size() <= 40) FUZZ_CHECK(parsed == Error("", std::string(in), "", 0));

  // Unmarshal: short data is refused and changes nothing.
  Error target("keep", "keep", "keep", 7);
  const orvex::Error err = target.Unmarshal(in);
  if (in.size() <= 40) FUZZ_CHECK(err && target == Error("keep", "keep", "keep", 7));
  CheckRendering(target);

  const orvex::Error from = orvex::errors::FromError(orvex::Error::New(std::string(in)));
  FUZZ_CHECK(from.As<Error>() != nullptr && *from.As<Error>() == parsed);

  const Error built = RecordFrom(in);
  CheckRendering(built);
  CheckReadBack(built);
  return 0;
}
