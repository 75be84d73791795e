// graceful_shutdown: a harness that shows a framework service finishing a call during its
// graceful stop. `graceful_shutdown server` serves TestService on localhost:1234 until SIGINT
// or SIGTERM; `graceful_shutdown client` calls DoWork once and reports the reply.
#include <csignal>
#include <string_view>

#include "framework/base/signals.h"
#include "framework/voduz/service/service.h"
#include "test_server/graceful_shutdown/harness.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the harness's
  // signal task ever sees these signals.
  orvex::signals::BlockTermination();
  orvex::voduz::Startup();

  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "client") {
    orvex::signals::UnblockTermination();  // the client keeps the default actions
    harness::TestClient();
  } else if (mode == "server") {
    harness::TestServer();
  }
  return 0;
}
