/*
 * Checks which JSON numbers may become C++ integers, first straight through nlohmann::json and
 * then through a codec. The first table feeds number texts to Decode, which parses them, converts
 * to the chosen type and reports either the decimal value or a refusal. The second decodes whole
 * records, where the refusal must come back as an Error with a readable text. A last test pins
 * down what the checks leave alone: values that are not numbers, and floating-point targets.
 */
#include "framework/codec/json_numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/codec/codec.h"

namespace orvex::codec {
namespace {

// The decoded value as decimal text, or "refused" when the number does not fit.
template <typename T>
std::string Decode(const std::string& number) {
  T v{};
  try {
    // Only out_of_range counts as a refusal. A malformed number or a wrong kind throws another
    // type, which escapes and fails the test.
    nlohmann::json::parse("[" + number + "]").at(0).get_to(v);
  } catch (const nlohmann::json::out_of_range&) {
    return "refused";
  }
  // Unary plus promotes the narrow types, so an int8_t or char is printed as a number: 65, not
  // "A".
  return std::to_string(+v);
}

TEST(JsonNumbers, IntegersTakeOnlyNumbersTheyHoldExactly) {
  const struct {
    const char* type;
    // A plain function pointer lets instantiations of Decode for different types share one table.
    std::string (*decode)(const std::string&);
    std::string number;
    std::string want;
  } cases[] = {
      {"int8", Decode<int8_t>, "127", "127"},
      {"int8", Decode<int8_t>, "-128", "-128"},
      {"int8", Decode<int8_t>, "128", "refused"},
      {"int8", Decode<int8_t>, "-129", "refused"},
      {"int8", Decode<int8_t>, "-128.0", "-128"},
      {"int8", Decode<int8_t>, "128.0", "refused"},
      {"int8", Decode<int8_t>, "300", "refused"},
      {"uint8", Decode<uint8_t>, "255", "255"},
      {"uint8", Decode<uint8_t>, "256", "refused"},
      {"uint8", Decode<uint8_t>, "-1", "refused"},
      {"uint8", Decode<uint8_t>, "-1.0", "refused"},
      {"uint8", Decode<uint8_t>, "-0.0", "0"},
      {"uint8", Decode<uint8_t>, "0.5", "refused"},
      {"char", Decode<char>, "65", "65"},
      {"char", Decode<char>, "1e3", "refused"},
      {"int16", Decode<int16_t>, "-32768", "-32768"},
      {"int16", Decode<int16_t>, "32768", "refused"},
      {"uint16", Decode<uint16_t>, "65535", "65535"},
      {"uint16", Decode<uint16_t>, "65536", "refused"},
      {"int32", Decode<int32_t>, "2147483647", "2147483647"},
      {"int32", Decode<int32_t>, "-2147483648", "-2147483648"},
      {"int32", Decode<int32_t>, "2147483648", "refused"},
      {"int32", Decode<int32_t>, "-2147483649", "refused"},
      {"int32", Decode<int32_t>, "3.5", "refused"},
      {"int32", Decode<int32_t>, "-3.5", "refused"},
      {"int32", Decode<int32_t>, "2.0", "2"},
      {"int32", Decode<int32_t>, "1e9", "1000000000"},
      {"int32", Decode<int32_t>, "1e10", "refused"},
      {"int32", Decode<int32_t>, "1e-300", "refused"},
      {"uint32", Decode<uint32_t>, "4294967295", "4294967295"},
      {"uint32", Decode<uint32_t>, "4294967296", "refused"},
      {"uint32", Decode<uint32_t>, "-1", "refused"},
      {"int64", Decode<int64_t>, "9223372036854775807", "9223372036854775807"},
      {"int64", Decode<int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {"int64", Decode<int64_t>, "9223372036854775808", "refused"},
      // Integer texts beyond 64 bits reach the decoder as rounded floats.
      {"int64", Decode<int64_t>, "-9223372036854775809", "refused"},
      {"int64", Decode<int64_t>, "12345678901234567890123", "refused"},
      {"int64", Decode<int64_t>, "9223372036854775808.0", "refused"},
      {"int64", Decode<int64_t>, "9007199254740992.0", "9007199254740992"},
      {"int64", Decode<int64_t>, "9007199254740994.0", "refused"},
      {"int64", Decode<int64_t>, "1e18", "refused"},
      {"int64", Decode<int64_t>, "1e300", "refused"},
      {"int64", Decode<int64_t>, "-1e300", "refused"},
      {"uint64", Decode<uint64_t>, "18446744073709551615", "18446744073709551615"},
      {"uint64", Decode<uint64_t>, "18446744073709551616", "refused"},
      {"uint64", Decode<uint64_t>, "-1", "refused"},
      {"uint64", Decode<uint64_t>, "1e300", "refused"},
      {"long long", Decode<long long>, "-1e300", "refused"},
      {"unsigned long long", Decode<unsigned long long>, "-1", "refused"},
      {"char32_t", Decode<char32_t>, "-1", "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.number), c.want) << c.number << " into " << c.type;
  }
}

// Places integers of four widths directly in a record, in a vector and in a map, since the check
// must also reach those that the library decodes inside containers.
struct Counts {
  int32_t Small = 0;
  uint64_t Big = 0;
  std::vector<int8_t> List;
  std::map<std::string, uint16_t> Map;
};
// Each key is required here, so every text in the table below lists all four. A missing one would
// fail with a different error.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Counts, Small, Big, List, Map)

// Through a codec, a number that does not fit is an error naming the number and the type,
// wherever the integer sits in the record.
TEST(JsonNumbers, CodecsReturnAClearError) {
  const struct {
    const char* text;
    // The number appears as the library dumps it, not as it was typed: 1e300 is reported as
    // 1e+300.
    const char* want;  // empty: decodes
  } cases[] = {
      {R"({"Small":1,"Big":2,"List":[-1],"Map":{"a":3}})", ""},
      {R"({"Small":3.5,"Big":2,"List":[],"Map":{}})",
       "json: cannot unmarshal number 3.5 into value of type int32"},
      {R"({"Small":1,"Big":-1.0,"List":[],"Map":{}})",
       "json: cannot unmarshal number -1.0 into value of type uint64"},
      {R"({"Small":1,"Big":1e300,"List":[],"Map":{}})",
       "json: cannot unmarshal number 1e+300 into value of type uint64"},
      {R"({"Small":1,"Big":2,"List":[1,128],"Map":{}})",
       "json: cannot unmarshal number 128 into value of type int8"},
      {R"({"Small":1,"Big":2,"List":[],"Map":{"a":65536}})",
       "json: cannot unmarshal number 65536 into value of type uint16"},
  };
  for (const auto& c : cases) {
    Counts out;
    Error err = NewCodec()->Unmarshal(c.text, out);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    // Searches for the message instead of comparing the whole text, so the codec may put its own
    // words around it.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

TEST(JsonNumbers, OtherKindsKeepTheLibrarysRules) {
  int32_t v = 7;
  // A string is not converted even when it spells a number. DecodeInteger passes other kinds on to
  // nlohmann::from_json, which throws type_error.
  EXPECT_THROW(nlohmann::json("12").get_to(v), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json(nullptr).get_to(v), nlohmann::json::type_error);
  // Both failed conversions leave the target untouched.
  EXPECT_EQ(v, 7);
  double d = 0;
  // Floating-point types are not in the integer list, so the library decodes them with no range
  // check added.
  nlohmann::json(1e300).get_to(d);
  EXPECT_EQ(d, 1e300);
}

}  // namespace
}  // namespace orvex::codec
