// Bearer tokens for served requests: a server hook that lets a call through only when its
// "authorization: Bearer TOKEN" header names an account the given auth provider knows and
// allows to call the endpoint.
//
//   auto tokens = auth::NewTokenFileAuth("/etc/greeter/tokens").value();
//   opts.ServerOptions.push_back(server::Hooks({bearer::NewServerHandler(tokens)}));
//
// For each call: no header, another scheme, or a token that Inspect does not recognise ->
// UNAUTHENTICATED (a record with code 401 whose detail names no token); an account that Verify
// refuses for auth::Resource{server name, "service", "Service.Method"} -> PERMISSION_DENIED
// (403, naming the account and the endpoint). Otherwise the handler runs with the account in its
// context (auth::AccountFromContext) and without the "Authorization" header in its incoming
// metadata, so nothing downstream logs or forwards the token.
//
// The hook wraps the framework's handler objects; services registered directly on the gRPC
// library server (health, reflection, generated services) are not behind it. It holds no state
// of its own: any number of calls may run it at once, so the provider must allow that too.
#pragma once

#include <memory>
#include <string>

#include "framework/auth/auth.h"
#include "framework/server/server.h"

namespace orvex::bearer {

// The id of the records the hook answers with.
inline constexpr char kErrorID[] = "orvex.auth.bearer";

server::HookHandler NewServerHandler(std::shared_ptr<auth::Auth> verifier);

}  // namespace orvex::bearer
