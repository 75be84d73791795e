// What a server knows of the caller that TLS verified: the subject and subject alternative
// names of the certificate the caller showed, when the server checked it against its client CA.
//
//   Error Hello(const Context& ctx, const HelloRequest& req, HelloReply& rsp) {
//     const auth::Peer peer = auth::PeerFromContext(ctx);
//     if (peer.Empty()) ...  // plain text, or TLS without a (verified) client certificate
//     rsp.set_message("hello " + peer.CommonName);
//   }
//
// The gRPC server puts the peer into every handler's (and hook's) context; a caller that
// showed no certificate, or any call over plain text, gives an empty peer.
#pragma once

#include <string>
#include <vector>

#include "framework/base/context.h"

namespace orvex::auth {

struct Peer {
  std::string Subject;     // as the TLS library prints it (RFC 2253 order): "O=orvex,CN=client"
  std::string CommonName;  // the subject's CN
  std::vector<std::string> DNSNames;
  std::vector<std::string> URIs;  // e.g. SPIFFE ids
  std::vector<std::string> IPs;
  std::vector<std::string> Emails;

  bool Empty() const { return Subject.empty() && CommonName.empty() && DNSNames.empty() && URIs.empty() &&
                              IPs.empty() && Emails.empty(); }
};

// The verified peer of the call `ctx` belongs to; empty when there is none. Any thread.
Peer PeerFromContext(const orvex::Context& ctx);
// `ctx` with `peer` as the call's verified peer (for servers, and for tests of handlers).
orvex::Context NewPeerContext(const orvex::Context& ctx, Peer peer);

}  // namespace orvex::auth
