/*
 * Turns command-line arguments into client options in three steps. ParseClientSecurityFlag fills a
 * ClientSecurity one flag at a time, CheckClientSecurity refuses contradictory sets, and
 * ClientSecurityOptions builds the options. The check belongs before the build, which does not
 * repeat it.
 */
#include "examples/greeter/security.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "framework/util/net/net.h"

namespace greeter {

bool ParseClientSecurityFlag(int argc, char** argv, int* i, ClientSecurity* s, bool* bad) {
  const std::string_view arg = argv[*i];
  if (arg == "--tls") {
    s->tls = true;
    return true;
  }
  std::string ClientSecurity::*field = nullptr;
  if (arg == "--tls-ca") field = &ClientSecurity::tls_ca;
  if (arg == "--tls-cert") field = &ClientSecurity::tls_cert;
  if (arg == "--tls-key") field = &ClientSecurity::tls_key;
  if (arg == "--tls-server-name") field = &ClientSecurity::server_name;
  if (arg == "--token") field = &ClientSecurity::token;
  if (arg == "--token-file") field = &ClientSecurity::token_file;
  // False leaves *i untouched, so the caller can try the argument as one of its own flags.
  if (field == nullptr) return false;
  if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
    *bad = true;
    return true;
  }
  // Leaves *i on the value, for the caller's loop to step past: with "--token abc" at 1 and 2, *i
  // ends as 2.
  s->*field = argv[++*i];
  return true;
}

std::string CheckClientSecurity(const ClientSecurity& s) {
  if (s.tls_cert.empty() != s.tls_key.empty()) return "--tls-cert and --tls-key go together";
  if (!s.token.empty() && !s.token_file.empty()) return "--token and --token-file exclude each other";
  return {};
}

orvex::Result<std::vector<orvex::client::Option>> ClientSecurityOptions(const ClientSecurity& s) {
  namespace client = orvex::client;
  std::vector<client::Option> out;
  // Any of these settings turns TLS on without --tls. A key alone is not tested, as
  // CheckClientSecurity refuses it.
  if (s.tls || !s.tls_ca.empty() || !s.tls_cert.empty() || !s.server_name.empty()) {
    auto cfg = std::make_shared<orvex::net::TLSConfig>();
    cfg->ca_file = s.tls_ca;
    cfg->cert_file = s.tls_cert;
    cfg->key_file = s.tls_key;
    cfg->server_name = s.server_name;
    out.push_back(client::TLSConfig(std::move(cfg)));
  }
  std::string token = s.token;
  if (!s.token_file.empty()) {
    std::ifstream f(s.token_file, std::ios::binary);
    if (!f) return orvex::Error::New("token file " + s.token_file + " cannot be read");
    // Line ends after the token would become part of it, so "abc\r\n" is cut to "abc"; other
    // whitespace stays.
    token.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  }
  if (!token.empty()) out.push_back(client::AuthToken(std::move(token)));
  return out;
}

}  // namespace greeter
