/*
 * Turns a net::TLSConfig into gRPC credentials for the server or the client end, and reads the
 * identity of a call's peer back out of the connection. A null configuration means plain text; any
 * other goes through CheckTLS first, and its refusal is returned as an Error. Configurations that
 * name files get a provider that rereads them at the refresh interval, while PEM texts are fixed
 * once the credentials are built.
 */
#include "modules/grpc/internal/tls.h"

#include <fmt/format.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <string>

namespace orvex::grpcserver {
namespace {

unsigned RefreshSeconds(const net::TLSConfig& c) { return static_cast<unsigned>(c.refresh_interval.count()); }

// The order is key, certificate, root. All three are strings, so swapped paths would still
// compile.
std::shared_ptr<::grpc::experimental::FileWatcherCertificateProvider> FileProvider(const net::TLSConfig& c) {
  return std::make_shared<::grpc::experimental::FileWatcherCertificateProvider>(c.key_file, c.cert_file, c.ca_file,
                                                                              RefreshSeconds(c));
}

// Appends every value found under `name`, as a certificate can carry several alternative names.
// The explicit length copies the value exactly, without relying on a terminator.
void Collect(const grpc_auth_context* ctx, const char* name, std::vector<std::string>* out) {
  grpc_auth_property_iterator it = grpc_auth_context_find_properties_by_name(ctx, name);
  while (const grpc_auth_property* p = grpc_auth_property_iterator_next(&it)) out->emplace_back(p->value, p->value_length);
}

std::string First(const grpc_auth_context* ctx, const char* name) {
  std::vector<std::string> all;
  Collect(ctx, name, &all);
  return all.empty() ? std::string() : std::move(all.front());
}

}  // namespace

Result<std::shared_ptr<::grpc::ServerCredentials>> ServerCredentialsFor(const net::TLSConfig* c) {
  if (c == nullptr) return ::grpc::InsecureServerCredentials();
  if (Error err = CheckTLS(*c, TLSEnd::kServer)) return err;
  // A CA may come as PEM text or as a file; either one turns the checking of clients on.
  const bool verify_clients = !c->client_ca.empty() || !c->ca_file.empty();
  // With a CA and require_client_cert false, a client without a certificate is let in, but one
  // that it does show must verify.
  const grpc_ssl_client_certificate_request_type request =
      !verify_clients          ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
      : c->require_client_cert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                               : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
  if (!c->UsesFiles()) {
    ::grpc::SslServerCredentialsOptions ssl(request);
    ssl.pem_root_certs = c->client_ca;
    ssl.pem_key_cert_pairs.push_back({c->private_key, c->cert_chain});
    return ::grpc::SslServerCredentials(ssl);
  }
  ::grpc::experimental::TlsServerCredentialsOptions opts(FileProvider(*c));
  // The provider alone is not enough: the options use the identity and the roots only when told to
  // watch them.
  opts.watch_identity_key_cert_pairs();
  if (verify_clients) opts.watch_root_certs();
  opts.set_cert_request_type(request);
  auto creds = ::grpc::experimental::TlsServerCredentials(opts);
  if (!creds) return Error::New("tls: the library refused the server's TLS settings");
  return creds;
}

Result<std::shared_ptr<::grpc::ChannelCredentials>> ChannelCredentialsFor(const net::TLSConfig* c) {
  if (c == nullptr) return ::grpc::InsecureChannelCredentials();
  if (Error err = CheckTLS(*c, TLSEnd::kClient)) return err;
  ::grpc::experimental::TlsChannelCredentialsOptions opts;
  if (c->UsesFiles()) {
    opts.set_certificate_provider(FileProvider(*c));
    if (!c->ca_file.empty()) opts.watch_root_certs();  // else the system's roots
    if (!c->cert_file.empty()) opts.watch_identity_key_cert_pairs();
  } else if (!c->cert_chain.empty() || !c->root_certs.empty()) {
    std::vector<::grpc::experimental::IdentityKeyCertPair> pairs;
    if (!c->cert_chain.empty()) pairs.push_back({c->private_key, c->cert_chain});
    opts.set_certificate_provider(
        std::make_shared<::grpc::experimental::StaticDataCertificateProvider>(c->root_certs, pairs));
    if (!c->root_certs.empty()) opts.watch_root_certs();  // else the system's roots
    if (!pairs.empty()) opts.watch_identity_key_cert_pairs();
  }
  auto creds = ::grpc::experimental::TlsCredentials(opts);
  if (!creds) return Error::New("tls: the library refused the client's TLS settings");
  return creds;
}

void SetServerName(const net::TLSConfig* c, ::grpc::ChannelArguments& args) {
  // Replaces the name the server's certificate is checked against, for addresses the certificate
  // does not list.
  if (c != nullptr && !c->server_name.empty()) args.SetSslTargetNameOverride(c->server_name);
}

// Returns an empty Peer when there is no call, no auth context or no authenticated peer, so empty
// fields mean that nothing was proven.
auth::Peer VerifiedPeer(grpc_call* call) {
  auth::Peer peer;
  if (call == nullptr) return peer;
  grpc_auth_context* ctx = grpc_call_auth_context(call);
  if (ctx == nullptr) return peer;
  if (grpc_auth_context_peer_is_authenticated(ctx) != 0) {
    peer.Subject = First(ctx, GRPC_X509_SUBJECT_PROPERTY_NAME);
    peer.CommonName = First(ctx, GRPC_X509_CN_PROPERTY_NAME);
    Collect(ctx, GRPC_PEER_DNS_PROPERTY_NAME, &peer.DNSNames);
    Collect(ctx, GRPC_PEER_URI_PROPERTY_NAME, &peer.URIs);
    Collect(ctx, GRPC_PEER_IP_PROPERTY_NAME, &peer.IPs);
    Collect(ctx, GRPC_PEER_EMAIL_PROPERTY_NAME, &peer.Emails);
  }
  // The context obtained above is owned here and must be released once. The strings in `peer` are
  // copies, so they outlive it.
  grpc_auth_context_release(ctx);
  return peer;
}

}  // namespace orvex::grpcserver
