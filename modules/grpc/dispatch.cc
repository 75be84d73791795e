#include "modules/grpc/dispatch.h"

#include <fmt/format.h>

#include <vector>

namespace orvex::grpcserver {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Quotes like a %q verb: double quotes, with backslash escapes for quotes, backslashes and
// control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Finishes at once with a status; holds its place in the wait group until the library is done.
class StatusReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  StatusReactor(::grpc::Status status, std::shared_ptr<sync::WaitGroup> wait)
      : wait_(std::move(wait)) {
    Finish(std::move(status));
  }
  void OnDone() override {
    auto wait = std::move(wait_);
    delete this;  // the library's reactor pattern: the reactor owns itself until OnDone
    if (wait) wait->Done();
  }

 private:
  std::shared_ptr<sync::WaitGroup> wait_;
};

}  // namespace

Result<ServiceMethod> SplitServiceMethod(std::string_view full) {
  auto malformed = [&] {
    return Error::New(fmt::format("malformed method name: {}", Quote(full)));
  };
  if (full.empty()) return malformed();
  if (full.front() == '/') {
    auto parts = Split(full, '/');
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return malformed();
    auto dotted = Split(parts[1], '.');
    return ServiceMethod{std::string(dotted.back()), std::string(parts[2])};
  }
  auto parts = Split(full, '.');
  if (parts.size() != 2) return malformed();
  return ServiceMethod{std::string(parts[0]), std::string(parts[1])};
}

::grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(::grpc::GenericCallbackServerContext* ctx) {
  auto sm = SplitServiceMethod(ctx->method());
  if (!sm.ok()) {
    return new StatusReactor(
        ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, sm.error().Text()), nullptr);
  }
  if (wait_) wait_->Add(1);
  // No handler objects are registered with this server yet, so every service is unknown.
  return new StatusReactor(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                                          fmt::format("unknown service {}", sm->service)),
                           wait_);
}

}  // namespace orvex::grpcserver
