// nlohmann::json as the codecs use it: include this header, not <nlohmann/json.hpp> alone, in a
// translation unit that decodes from or encodes to nlohmann::json itself (to_json/from_json
// bodies, NLOHMANN_DEFINE_TYPE_* records). It adds the exact integer decoding of json_numbers.h,
// which every such translation unit must see (see there).
//
// Headers that only declare a type's JSON functions need no more than <nlohmann/json_fwd.hpp>.
#pragma once

#include <nlohmann/json.hpp>

#include "framework/codec/json_numbers.h"  // IWYU pragma: export
