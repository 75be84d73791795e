// The library's credentials for a net::TLSConfig, on either end, and the verified peer of a
// call. Internal to the module: the server and the client build their credentials here.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "framework/auth/peer.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/util/net/net.h"

struct grpc_call;

namespace orvex::grpcserver {

// The checks are the net package's, shared with the other modules that speak TLS.
using net::CheckTLS;
using net::TLSEnd;

// The server credentials for `c` (null: plain text). Files are read through the library's
// file-watching provider, so renewed files are used for new connections.
Result<std::shared_ptr<::grpc::ServerCredentials>> ServerCredentialsFor(const net::TLSConfig* c);
// The channel credentials for `c` (null: plain text); roots from `root_certs` or `ca_file`, else
// the system's.
Result<std::shared_ptr<::grpc::ChannelCredentials>> ChannelCredentialsFor(const net::TLSConfig* c);

// The peer of `call` as its verified certificate shows it; empty unless TLS authenticated it.
auth::Peer VerifiedPeer(grpc_call* call);

}  // namespace orvex::grpcserver
