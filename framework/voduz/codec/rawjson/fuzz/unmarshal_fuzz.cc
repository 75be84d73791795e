// Feeds arbitrary bytes to the raw JSON codec's Unmarshal. The first byte picks the target: a
// protobuf message (JSON mapping), a record with an nlohmann::json form, a broker message
// (envelope), or a record of integers of every width with embedded raw JSON. Whatever decodes is
// encoded again; a protobuf message's encoding must decode, and the last record's encoding must
// carry the raw JSON byte for byte and decode to an equal record.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framework/broker/broker.h"
#include "framework/codec/json.h"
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

struct Typed {
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int16_t I16 = 0;
  uint16_t U16 = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  std::vector<int32_t> List;
  orvex::codec::Frame Payload{"null"};
  orvex::codec::RawMessage Raw;
  friend bool operator==(const Typed&, const Typed&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Typed, I8, U8, I16, U16, I32, U32, I64, U64, List,
                                                Payload, Raw)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto c = orvex::rawjson::NewCodec();
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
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
    case 2: {
      orvex::broker::Message m;
      if (c->Unmarshal(input, m)) return 0;
      (void)c->Marshal(m);
      break;
    }
    default: {
      Typed t;
      if (c->Unmarshal(input, t)) return 0;
      auto out = c->Marshal(t);
      if (!out.ok()) std::abort();
      if (out->find(t.Payload.Data) == std::string::npos) std::abort();
      if (out->find(t.Raw.MarshalJSON()) == std::string::npos) std::abort();
      // An absent RawMessage encodes as null, which decodes to the text null.
      if (t.Raw.empty()) t.Raw = orvex::codec::RawMessage("null");
      Typed back;
      if (c->Unmarshal(*out, back) || !(back == t)) std::abort();
      break;
    }
  }
  return 0;
}
