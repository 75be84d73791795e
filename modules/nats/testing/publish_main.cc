// nats_publish_helper URL TOPIC CONTENT_TYPE HEXBODY [KEY=VALUE ...]: publishes one message as
// another process would, through the framework's default client and a NATS broker; the pairs
// travel as outgoing metadata. Exits 0 once published, 1 with the error on standard error.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "framework/client/client.h"
#include "framework/codec/codec.h"
#include "framework/metadata/metadata.h"
#include "modules/nats/nats.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: nats_publish_helper URL TOPIC CONTENT_TYPE HEXBODY [KEY=VALUE ...]\n");
    return 2;
  }
  const std::string hex = argv[4];
  orvex::codec::Frame frame;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) frame.Data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  orvex::metadata::Metadata::Map md;
  for (int i = 5; i < argc; ++i) {
    const std::string kv = argv[i];
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) md[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto b = orvex::nats::NewBroker({orvex::broker::Addrs({argv[1]})});
  if (orvex::Error err = b->Init(); err || (err = b->Connect(orvex::Background()))) {
    fmt::print(stderr, "connect: {}\n", err);
    return 1;
  }
  auto c = orvex::client::NewClient({orvex::client::Broker(b)});
  (void)c->Init();
  const orvex::Context ctx = orvex::metadata::NewOutgoingContext(orvex::Background(), orvex::metadata::Metadata(md));
  orvex::Error err = c->Publish(ctx, c->NewMessage(argv[2], &frame, {orvex::client::MessageContentType(argv[3])}));
  (void)b->Disconnect(orvex::Background());
  if (err) {
    fmt::print(stderr, "publish: {}\n", err);
    return 1;
  }
  return 0;
}
