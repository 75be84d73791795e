// Test-only TLS fixtures shared by the modules' TLS tests: the certificates of make_certs.sh in a
// temporary folder, a file's bytes, and a client TLS configuration from file names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/util/net/net.h"

namespace orvex::tlstesting {

// The certificates make_certs.sh makes (ca.pem, server.pem/.key, client.pem/.key, other-*,
// expired.*, named.*) in ::testing::TempDir()/PREFIX_PID; the folder is removed on destruction.
// Not for concurrent use; it must outlive every file name taken from it.
class CertDir {
 public:
  explicit CertDir(const std::string& prefix);
  ~CertDir();
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  // Whether make_certs.sh succeeded.
  bool ok() const { return ok_; }
  // The command that made (or failed to make) the certificates, for a failure message.
  const std::string& command() const { return command_; }
  // The path of NAME in the folder.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  std::string command_;
  bool ok_ = false;
};

// A client configuration that cannot be honoured, and the error Init and Connect must give.
struct UnusableClient {
  std::shared_ptr<const net::TLSConfig> tls;
  std::string error;
};

// The cases every TLS client rejects: a certificate file without its key, a CA file that is not
// there, a client CA (a server setting); each error begins with PREFIX (say "etcd: tls: ").
std::vector<UnusableClient> UnusableClientSettings(const CertDir& certs, const std::string& prefix);

// The whole content of PATH, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A client configuration trusting CA, presenting CERT/KEY when given, expecting NAME when given.
std::shared_ptr<net::TLSConfig> ClientFiles(std::string ca, std::string cert = "", std::string key = "",
                                            std::string name = "");

}  // namespace orvex::tlstesting
