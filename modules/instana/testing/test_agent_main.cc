// instana_test_agent [--hang | --fail]: the test agent as a program, for end-to-end tests.
// Prints the port it listens on (127.0.0.1) as its first line, then one JSON line per span
// received; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "modules/instana/testing/test_agent.h"

int main(int argc, char** argv) {
  using orvex::instanatracer::testing::TestAgent;
  TestAgent::Mode mode = TestAgent::Mode::kRecord;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hang") == 0) {
      mode = TestAgent::Mode::kHang;
    } else if (std::strcmp(argv[i], "--fail") == 0) {
      mode = TestAgent::Mode::kFail;
    } else {
      std::fprintf(stderr, "usage: %s [--hang | --fail]\n", argv[0]);
      return 2;
    }
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::mutex out;
    TestAgent agent(mode, [&out](const nlohmann::json& span) {
      std::lock_guard lk(out);
      std::printf("%s\n",
                  span.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      std::fflush(stdout);
    });
    {
      std::lock_guard lk(out);
      std::printf("%u\n", static_cast<unsigned>(agent.port()));
      std::fflush(stdout);
    }
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "instana_test_agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
