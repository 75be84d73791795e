// greeter_client: calls greeter.Greeter through the framework's gRPC client and prints the replies.
//
//   greeter_client --address HOST:PORT [--address HOST:PORT ...] [--json] [--header KEY=VALUE ...]
//                  [--request-id ID] [--timeout MS] [--calls N] [--method NAME | --fail CODE:DETAIL]
//                  [--tls | --tls-ca FILE] [--tls-cert FILE --tls-key FILE] [--tls-server-name NAME]
//                  [--token TOKEN | --token-file FILE]
//                  NAME
//   greeter_client --registry etcd://HOST:PORT[,HOST:PORT...] [--service NAME] [options above] NAME
//
// By default it calls Hello (N times, default once) and then Watch, printing "Hello: TEXT" for
// each reply of Hello, "Watch: TEXT" for each message of Watch, and "request-id: ID" with the
// x-request-id the server answered with, when it did. --method calls that unary method with NAME
// instead ("METHOD: TEXT"); --fail calls Fail with the code and detail. --json sends JSON
// (application/json) instead of protobuf. With several addresses, calls go round them and a call
// that finds one down is retried at the next. --timeout bounds each call and the stream; without
// it a call ends after 5 s and the stream after 30 s (the client's defaults).
//
// A failed call prints "error: id=ID code=CODE status=STATUS detail=DETAIL" (the framework's error
// record as the client returns it) on standard output and makes the exit status 1. Bad arguments
// exit 2.
//
// TLS: --tls-ca trusts that CA (--tls alone: the system's roots), --tls-cert/--tls-key present a
// client certificate (mutual TLS), --tls-server-name checks that name in the server's
// certificate instead of the address's host. When the server answers with X-Peer-Subject (the
// subject it verified), it is printed as "peer-subject: SUBJECT". --token sends a bearer token
// (over TLS only; --token-file reads it from a file, out of sight of ps); it is never printed.
//
// With --registry the servers are found in that etcd under --service (default "greeter")
// instead of --address: calls go round every registered instance, and one that finds an instance
// gone is retried at the next.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/greeter/greeter.orvex_client.h"
#include "examples/greeter/security.h"
#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"
#include "framework/router/router.h"
#include "framework/selector/roundrobin/roundrobin.h"
#include "framework/voduz/service/registry.h"
#include "framework/voduz/wrapper/requestid/requestid.h"
#include "modules/grpc/client.h"

namespace {

struct Args {
  std::vector<std::string> addresses;
  std::string registry;
  std::string service = "greeter";
  bool json = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string request_id;
  std::optional<std::chrono::milliseconds> timeout;
  int calls = 1;
  std::string method;
  std::optional<std::pair<int32_t, std::string>> fail;
  std::string name;
  greeter::ClientSecurity security;
};

std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  bool have_name = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    bool bad = false;
    if (greeter::ParseClientSecurityFlag(argc, argv, &i, &a.security, &bad)) {
      if (bad) return std::nullopt;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--address" || arg == "--header" || arg == "--request-id" || arg == "--timeout" ||
               arg == "--calls" || arg == "--method" || arg == "--fail" || arg == "--registry" ||
               arg == "--service") {
      auto v = value();
      if (!v) return std::nullopt;
      if (arg == "--address") {
        a.addresses.push_back(*v);
      } else if (arg == "--registry") {
        a.registry = *v;
      } else if (arg == "--service") {
        if (v->empty()) return std::nullopt;
        a.service = *v;
      } else if (arg == "--header") {
        const size_t eq = v->find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        a.headers.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      } else if (arg == "--request-id") {
        a.request_id = *v;
      } else if (arg == "--timeout") {
        auto ms = ToInt(*v);
        if (!ms || *ms < 0) return std::nullopt;
        a.timeout = std::chrono::milliseconds(*ms);
      } else if (arg == "--calls") {
        auto n = ToInt(*v);
        if (!n || *n < 1 || *n > 1000000) return std::nullopt;
        a.calls = static_cast<int>(*n);
      } else if (arg == "--method") {
        a.method = *v;
      } else {
        const size_t colon = v->find(':');
        auto code = ToInt(v->substr(0, colon));
        if (colon == std::string::npos || !code || *code < INT32_MIN || *code > INT32_MAX) return std::nullopt;
        a.fail = std::make_pair(static_cast<int32_t>(*code), v->substr(colon + 1));
      }
    } else if (!arg.starts_with("--") && !have_name) {
      a.name = std::string(arg);
      have_name = true;
    } else {
      return std::nullopt;
    }
  }
  if (a.addresses.empty() == a.registry.empty() || !have_name || (a.fail && !a.method.empty())) return std::nullopt;
  if (const std::string fault = greeter::CheckClientSecurity(a.security); !fault.empty()) {
    std::fprintf(stderr, "greeter_client: %s\n", fault.c_str());
    return std::nullopt;
  }
  return a;
}

void Println(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Prints a failed call's record on standard error, apart from the replies; returns the exit
// status for it.
int Report(const orvex::Error& err) {
  const orvex::Error rec = orvex::errors::FromError(err);
  const auto* r = rec.As<orvex::errors::Error>();
  std::fputs(fmt::format("error: id={} code={} status={} detail={}\n", r->ID, r->Code, r->Status, r->Detail).c_str(),
             stderr);
  std::fflush(stderr);
  return 1;
}

int Run(const Args& a) {
  namespace client = orvex::client;
  std::vector<client::Option> opts = {client::ContentType(a.json ? "application/json" : "application/grpc")};
  if (!a.registry.empty()) {
    auto reg = orvex::voduz::RegistryFromURL(a.registry);
    if (!reg.ok() || !*reg) {
      std::fprintf(stderr, "greeter_client: --registry: %s\n", reg.ok() ? "no registry" : reg.error().Text().c_str());
      return 2;
    }
    orvex::voduz::UseRegistry(*reg);  // the client's router: the registry's, with its watch
    opts.push_back(client::Selector(orvex::selector::roundrobin::NewSelector()));
    opts.push_back(client::Retries(2));
    opts.push_back(client::Retry(orvex::grpcclient::RetryOnUnavailable));
  } else if (a.addresses.size() > 1) {
    opts.push_back(client::Selector(orvex::selector::roundrobin::NewSelector()));
    opts.push_back(client::Retries(static_cast<int>(a.addresses.size()) - 1));
    opts.push_back(client::Retry(orvex::grpcclient::RetryOnUnavailable));
  }
  if (a.timeout) {
    opts.push_back(client::RequestTimeout(*a.timeout));
    opts.push_back(client::StreamTimeout(*a.timeout));
  }
  auto security = greeter::ClientSecurityOptions(a.security);
  if (!security.ok()) {
    std::fprintf(stderr, "greeter_client: %s\n", security.error().Text().c_str());
    return 2;
  }
  opts.insert(opts.end(), security->begin(), security->end());
  auto c = orvex::grpcclient::NewClient(opts);
  if (orvex::Error err = c->Init({})) {
    std::fprintf(stderr, "greeter_client: %s\n", err.Text().c_str());
    return 2;
  }

  orvex::Context ctx = orvex::Background();
  if (!a.headers.empty()) {
    auto md = orvex::metadata::New();
    for (const auto& [k, v] : a.headers) md.Set(k, v);
    ctx = orvex::metadata::NewOutgoingContext(ctx, md);
  }
  if (!a.request_id.empty()) ctx = orvex::WithValue<orvex::requestid::RequestIdKey>(ctx, a.request_id);
  auto response_md = std::make_shared<orvex::metadata::Metadata>();
  std::vector<client::CallOption> call_opts = {[response_md](client::CallOptions& o) {
    o.ResponseMetadata = response_md;
  }};
  if (!a.addresses.empty()) call_opts.push_back(client::WithAddress(a.addresses));
  const std::string& service = a.registry.empty() ? std::string("greeter") : a.service;
  greeter::HelloRequest req;
  req.set_name(a.name);
  const greeter::GreeterClient greeter(c, service);

  if (a.fail) {
    greeter::FailRequest fail;
    fail.set_code(a.fail->first);
    fail.set_detail(a.fail->second);
    auto rsp = greeter.Fail(ctx, fail, call_opts);
    if (!rsp.ok()) return Report(rsp.error());
    Println("Fail: " + rsp->message());
    return 0;
  }

  const std::string method = a.method.empty() ? "Hello" : a.method;
  for (int i = 0; i < a.calls; ++i) {
    // --method may name an rpc the .proto does not declare (to see the server's answer), so it
    // goes through the untyped call.
    orvex::Result<greeter::HelloReply> rsp = greeter::HelloReply();
    if (method == "Hello") {
      rsp = greeter.Hello(ctx, req, call_opts);
    } else if (orvex::Error err = c->Call(ctx, c->NewRequest(service, "Greeter." + method, req),
                                          orvex::codec::AnyRef(*rsp), call_opts)) {
      rsp = err;
    }
    if (!rsp.ok()) return Report(rsp.error());
    Println(method + ": " + rsp->message());
  }
  if (auto [id, found] = response_md->Get("X-Request-Id"); found) Println("request-id: " + id);
  if (auto [subject, found] = response_md->Get("X-Peer-Subject"); found) Println("peer-subject: " + subject);
  if (!a.method.empty()) return 0;

  auto stream = greeter.Watch(ctx, req, call_opts);
  if (!stream.ok()) return Report(stream.error());
  for (;;) {
    greeter::HelloReply rsp;
    orvex::Error err = stream->Recv(rsp);
    if (err == orvex::io::ErrEndOfInput()) break;
    if (err) return Report(err);
    Println("Watch: " + rsp.message());
  }
  if (orvex::Error err = stream->Close()) return Report(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = Parse(argc, argv);
  if (!args) {
    std::fputs(
        "usage: greeter_client (--address HOST:PORT [--address ...] | --registry etcd://HOST:PORT[,...] [--service NAME])\n"
        "                      [--json] [--header KEY=VALUE ...]\n"
        "                      [--request-id ID] [--timeout MS] [--calls N] [--method NAME | --fail CODE:DETAIL]\n"
        "                      [--tls | --tls-ca FILE] [--tls-cert FILE --tls-key FILE] [--tls-server-name NAME]\n"
        "                      [--token TOKEN | --token-file FILE] NAME\n",
        stderr);
    return 2;
  }
  const int rc = Run(*args);
  (void)orvex::router::DefaultRouter()->Close();  // its watch ends before the process does (never fails)
  return rc;
}
