// The gRPC library's credentials for a net::TLSConfig, on either end: what the module's server
// and client build their TLS from, and what other modules that speak gRPC (the etcd registry)
// reuse, so that one config means the same everywhere.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "framework/base/result.h"
#include "framework/util/net/net.h"

namespace orvex::grpcserver {

// The server credentials for `c` (null: plain text), after net::CheckTLS for a server. Files are
// read through the library's file-watching provider, so renewed files are used for new
// connections within `refresh_interval`.
Result<std::shared_ptr<::grpc::ServerCredentials>> ServerCredentialsFor(const net::TLSConfig* c);
// The channel credentials for `c` (null: plain text), after net::CheckTLS for a client; roots
// from `root_certs` or `ca_file`, else the system's; files watched as the server's are. The
// server's certificate must name the dialled host, or `server_name` once SetServerName put it
// in the channel's arguments.
Result<std::shared_ptr<::grpc::ChannelCredentials>> ChannelCredentialsFor(const net::TLSConfig* c);
// Makes a channel built with `args` check the server's certificate against `c->server_name`
// instead of the dialled host; nothing when `c` is null or names no server.
void SetServerName(const net::TLSConfig* c, ::grpc::ChannelArguments& args);

}  // namespace orvex::grpcserver
