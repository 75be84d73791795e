// The greeter's TLS and bearer-token flags, turned into server and client options. Kept apart
// from the programs' other flags so each side reads at a glance.
#pragma once

#include <string>
#include <vector>

#include "framework/base/result.h"
#include "framework/client/client.h"
#include "framework/server/server.h"

namespace greeter {

struct ServerSecurity {
  std::string tls_cert;       // --tls-cert FILE
  std::string tls_key;        // --tls-key FILE
  std::string tls_client_ca;  // --tls-client-ca FILE: client certificates required
  std::string tokens;         // --tokens FILE: the bearer check, from a token file
};

// The flag names ServerSecurity reads, each "--NAME VALUE" or "--NAME=VALUE".
inline constexpr struct {
  const char* name;
  std::string ServerSecurity::*value;
} kServerSecurityFlags[] = {
    {"--tls-cert", &ServerSecurity::tls_cert},
    {"--tls-key", &ServerSecurity::tls_key},
    {"--tls-client-ca", &ServerSecurity::tls_client_ca},
    {"--tokens", &ServerSecurity::tokens},
};

// Why the flags do not go together (a key without a certificate, a client CA or tokens without
// TLS: a token over plain text could be read off the wire); empty when they do.
std::string CheckServerSecurity(const ServerSecurity& s);
// The server options for `s` (TLS, client CA, the bearer hook); fails when the token file cannot
// be read.
orvex::Result<std::vector<orvex::server::Option>> ServerSecurityOptions(const ServerSecurity& s);

struct ClientSecurity {
  bool tls = false;          // --tls: TLS with the system's roots
  std::string tls_ca;        // --tls-ca FILE
  std::string tls_cert;      // --tls-cert FILE (with --tls-key: mutual TLS)
  std::string tls_key;       // --tls-key FILE
  std::string server_name;   // --tls-server-name NAME
  std::string token;         // --token TOKEN
  std::string token_file;    // --token-file FILE: the token, from a file (not shown by ps)
};

// Consumes argv[*i] (and its value) when it is one of ClientSecurity's flags: true when it was,
// with *bad set when its value is missing.
bool ParseClientSecurityFlag(int argc, char** argv, int* i, ClientSecurity* s, bool* bad);
// Why the flags do not go together; empty when they do.
std::string CheckClientSecurity(const ClientSecurity& s);
// The client options for `s`; fails when the token file cannot be read.
orvex::Result<std::vector<orvex::client::Option>> ClientSecurityOptions(const ClientSecurity& s);

}  // namespace greeter
