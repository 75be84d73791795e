// The verified peer of a call, and the module's TLS checks and credentials (credentials.h,
// shared with other modules). Internal to the module.
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "framework/auth/peer.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/util/net/net.h"
#include "modules/grpc/credentials.h"

struct grpc_call;

namespace orvex::grpcserver {

// The checks are the net package's, shared with the other modules that speak TLS.
using net::CheckTLS;
using net::TLSEnd;

// The peer of `call` as its verified certificate shows it; empty unless TLS authenticated it.
auth::Peer VerifiedPeer(grpc_call* call);

}  // namespace orvex::grpcserver
