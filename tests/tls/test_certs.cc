/*
 * Runs a shell script that fills a per-process folder with certificates, and builds client TLS
 * configurations from the files in it, among them ones a client must refuse.
 */
#include "tests/tls/test_certs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvex::tlstesting {

// dir_ is declared before command_ in the class, so it is already set when command_ is built from
// it.
CertDir::CertDir(const std::string& prefix)
    : dir_(::testing::TempDir() + "/" + prefix + "_" + std::to_string(::getpid())),
      command_(std::string("bash ") + ORVEX_MAKE_CERTS + " " + dir_) {
  ok_ = std::system(command_.c_str()) == 0;
}

CertDir::~CertDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing; an exception leaving the
  // destructor would end the test program.
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::shared_ptr<net::TLSConfig> ClientFiles(std::string ca, std::string cert, std::string key, std::string name) {
  auto c = std::make_shared<net::TLSConfig>();
  c->ca_file = std::move(ca);
  c->cert_file = std::move(cert);
  c->key_file = std::move(key);
  c->server_name = std::move(name);
  return c;
}

std::vector<UnusableClient> UnusableClientSettings(const CertDir& certs, const std::string& prefix) {
  auto client_ca = std::make_shared<net::TLSConfig>();
  // client_ca is given the file's text, while ca_file below is given a path.
  client_ca->client_ca = ReadFile(certs.File("ca.pem"));
  return {
      {ClientFiles(certs.File("ca.pem"), certs.File("client.pem")), prefix + "a certificate file needs its key file"},
      {ClientFiles(certs.File("missing.pem")), prefix + "CA file " + certs.File("missing.pem") + " cannot be read"},
      {client_ca, prefix + "client_ca is a server setting (a client trusts ca_file)"},
  };
}

}  // namespace orvex::tlstesting
