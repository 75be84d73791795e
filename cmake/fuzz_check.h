// FUZZ_CHECK(cond): a fuzz target's assertion. It holds in every build (NDEBUG included) and
// aborts with the failed condition's text, which both libFuzzer and the corpus runner report.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
