// Feeds arbitrary bytes to the raw JSON codec's Unmarshal. The first byte picks the target: a
// protobuf message (JSON mapping), a record with an nlohmann::json form, or a broker message
// (envelope). Whatever decodes is encoded again, and a protobuf message's encoding must decode.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/broker/broker.h"
#include "framework/voduz/codec/rawjson/rawjson.h"
#include "framework/voduz/codec/rawjson/testdata/test.pb.h"

namespace {

struct Record {
  std::string Name;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, bool> Flags;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Record, Name, Count, Ratio, Tags, Flags)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto c = orvex::rawjson::NewCodec();
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      orvex::rawjson::test::Item m;
      if (c->Unmarshal(input, m)) return 0;
      auto out = c->Marshal(m);
      if (!out.ok()) return 0;  // e.g. a timestamp outside the mapping's range
      orvex::rawjson::test::Item back;
      if (c->Unmarshal(*out, back)) std::abort();
      break;
    }
    case 1: {
      Record r;
      if (c->Unmarshal(input, r)) return 0;
      (void)c->Marshal(r);
      break;
    }
    default: {
      orvex::broker::Message m;
      if (c->Unmarshal(input, m)) return 0;
      (void)c->Marshal(m);
      break;
    }
  }
  return 0;
}
