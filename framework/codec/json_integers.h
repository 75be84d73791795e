// The integer types that nlohmann::json decodes through its arithmetic conversion, listed once:
// ORVEX_CODEC_FOR_EACH_JSON_INTEGER(X) applies X to every standard integer and character type
// but bool, for the declarations and definitions that must cover all of them (json_numbers.h,
// any_ref.h, any_ref.cc).
#pragma once

#define ORVEX_CODEC_FOR_EACH_JSON_INTEGER(X) \
  X(char)                                    \
  X(signed char)                             \
  X(unsigned char)                           \
  X(short)                                   \
  X(unsigned short)                          \
  X(int)                                     \
  X(unsigned int)                            \
  X(long)                                    \
  X(unsigned long)                           \
  X(long long)                               \
  X(unsigned long long)                      \
  X(wchar_t)                                 \
  X(char8_t)                                 \
  X(char16_t)                                \
  X(char32_t)
