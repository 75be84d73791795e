// greeter_client's TLS and bearer-token flags, turned into client options (greeter_server's are
// the common flags of voduz::App). Kept apart from the program's other flags.
#pragma once

#include <string>
#include <vector>

#include "framework/base/result.h"
#include "framework/client/client.h"

namespace greeter {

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
