/*
 * Checks TLS settings and returns the first problem found as an error text, or an empty Error. The
 * settings are compared with one another first, and files are opened only once those checks pass,
 * so a contradictory configuration is refused without touching the disk. Later checks rely on what
 * earlier ones ruled out.
 */
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "framework/util/net/net.h"

namespace orvex::net {
namespace {

// No content of the file is quoted: it may be a private key.
Error CheckPemFile(const std::string& what, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(fmt::format("tls: {} {} cannot be read", what, path));
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The marker without a label fits certificates and keys alike, so one test serves each kind of
  // file.
  if (text.find("-----BEGIN ") == std::string::npos) {
    return Error::New(fmt::format("tls: {} {} holds no PEM block", what, path));
  }
  return {};
}

}  // namespace

Error CheckTLS(const TLSConfig& c, TLSEnd end) {
  const bool server = end == TLSEnd::kServer;
  const bool pem = !c.cert_chain.empty() || !c.private_key.empty() || !c.client_ca.empty() || !c.root_certs.empty();
  // UsesFiles counts ca_file too, so an identity given as PEM texts together with a CA file is
  // refused.
  if (pem && c.UsesFiles()) return Error::New("tls: files and PEM texts cannot be mixed in one configuration");
  if (c.cert_chain.empty() != c.private_key.empty()) return Error::New("tls: a certificate chain needs its private key");
  if (c.cert_file.empty() != c.key_file.empty()) return Error::New("tls: a certificate file needs its key file");
  if (c.refresh_interval < std::chrono::seconds(1)) return Error::New("tls: the refresh interval is under one second");
  if (server) {
    // Half pairs were refused above, so finding a certificate here means its key is set as well.
    if (c.cert_chain.empty() && c.cert_file.empty()) {
      return Error::New("tls: a server needs a certificate chain and its key");
    }
    if (!c.server_name.empty()) return Error::New("tls: server_name is a client setting");
    if (!c.root_certs.empty()) return Error::New("tls: root_certs is a client setting (a server trusts client_ca)");
    if (c.require_client_cert && c.client_ca.empty() && c.ca_file.empty()) {
      return Error::New("tls: requiring client certificates needs a client CA");
    }
  } else {
    if (!c.client_ca.empty()) return Error::New("tls: client_ca is a server setting (a client trusts ca_file)");
    if (c.require_client_cert) return Error::New("tls: require_client_cert is a server setting");
  }
  if (!c.cert_file.empty()) {
    if (Error err = CheckPemFile("certificate file", c.cert_file)) return err;
    // key_file cannot be empty here: the pair check above let through both names or neither.
    if (Error err = CheckPemFile("key file", c.key_file)) return err;
  }
  if (!c.ca_file.empty()) {
    if (Error err = CheckPemFile("CA file", c.ca_file)) return err;
  }
  return {};
}

}  // namespace orvex::net
