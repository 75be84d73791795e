// Builds a service with the framework's gRPC server, starts it on a free port, stops it.
#include <cstdio>

#include "framework/service.h"
#include "modules/grpc/server.h"

int main() {
  auto grpc = orvex::grpcserver::NewServer({orvex::server::Address("127.0.0.1:0")});
  auto svc = orvex::NewService({orvex::Server({grpc})});
  if (orvex::Error err = svc->Init()) return 1;
  auto* record = dynamic_cast<orvex::ServiceRecord*>(svc.get());
  if (!record || record->Start()) return 2;
  std::printf("served on %s\n", grpc->Options().Address.c_str());
  if (svc->Stop(orvex::Background())) return 3;
  std::printf("%s ok\n", svc->String().c_str());
  return 0;
}
