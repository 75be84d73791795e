// The etcd registry over TLS against Debian's etcd serving https:// client URLs, with
// certificates made by openssl in a temporary folder (tests/tls/make_certs.sh): trust, names,
// mutual TLS (--client-cert-auth) with and without a client certificate, a watch stream over
// mutual TLS, and no fall-back to plain text.
#include <gtest/gtest.h>


#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/util/net/net.h"
#include "modules/etcd/etcd.h"
#include "modules/etcd/testing/etcd_server.h"
#include "tests/tls/test_certs.h"

namespace orvex::etcd {
namespace {

using namespace std::chrono_literals;
using etcdtesting::ClientTLS;
using etcdtesting::Cluster;
using tlstesting::CertDir;
using tlstesting::ClientFiles;
using tlstesting::ReadFile;

// A fresh "greeter" record with one node. The address is only data to the registry tests; nothing
// has to listen on it.
std::shared_ptr<registry::Service> Record(const std::string& node) {
  auto svc = std::make_shared<registry::Service>();
  svc->Name = "greeter";
  auto n = std::make_shared<registry::Node>();
  n->ID = node;
  n->Address = "127.0.0.1:1";
  svc->Nodes.push_back(n);
  return svc;
}

// One etcd serving TLS and one that also requires client certificates, for the binary.
class EtcdTLS : public ::testing::Test {
 protected:
  // Starts both clusters once for all tests of the suite, as each start takes a while. A failure
  // is not reported here: it leaves the pointers null, and SetUp then skips each test. certs_ must
  // be set first, because F reads it.
  static void SetUpTestSuite() {
    certs_ = std::make_unique<CertDir>("orvex_etcd_tls");
    if (!certs_->ok()) return;
    auto tls = Cluster::Start(1, ClientTLS{.cert_file = F("server.pem"), .key_file = F("server.key")});
    auto mutual = Cluster::Start(1, ClientTLS{.cert_file = F("server.pem"), .key_file = F("server.key"),
                                              .trusted_ca_file = F("ca.pem"), .client_cert_auth = true});
    // The clusters are kept only if both started. If one failed, the other is still held by its
    // local result and is stopped on return.
    if (!tls.ok() || !mutual.ok()) {
      why_ = !tls.ok() ? tls.error().Text() : mutual.error().Text();
      return;
    }
    tls_ = std::move(tls).value();
    mutual_ = std::move(mutual).value();
  }
  // The members are stopped before the holder of the certificate files they were started with is
  // released.
  static void TearDownTestSuite() {
    tls_.reset();
    mutual_.reset();
    certs_.reset();
  }
  void SetUp() override {
    if (!tls_ || !mutual_) GTEST_SKIP() << "no etcd or openssl: " << why_;
  }
  static std::string F(const std::string& name) { return certs_->File(name); }

  static inline std::unique_ptr<CertDir> certs_;
  static inline std::string why_;
  static inline std::unique_ptr<Cluster> tls_, mutual_;
};

// Registers a node and finds it again; the first error on the way. A failing case is bounded by
// a short request timeout.
Error RegisterAndFind(const std::string& addr, std::shared_ptr<const net::TLSConfig> tls, bool expect_ok,
                      const std::string& domain) {
  // Success gets a long limit so that a slow machine does not fail the test; an expected failure
  // gets a short one, as it may have to run into it.
  std::vector<registry::Option> opts = {registry::Addrs({addr}), registry::Timeout(expect_ok ? 10s : 500ms)};
  // A null tls leaves the option out altogether, which is how the table reaches the cases of plain
  // text and of the system's roots.
  if (tls) opts.push_back(registry::TLSConfig(std::move(tls)));
  auto reg = etcd::NewRegister(opts);
  if (Error err = reg->Init()) return err;
  if (Error err = reg->Connect(Background())) return err;
  if (Error err = reg->RegisterService(Background(), *Record("n1"), {registry::RegisterDomain(domain)})) return err;
  auto found = reg->LookupService(Background(), "greeter", {registry::LookupDomain(domain)});
  if (!found.ok()) return found.error();
  // Exactly one service with one node is expected, which holds only if no other case writes to the
  // same domain.
  if (found->size() != 1 || (*found)[0]->Nodes.size() != 1) return Error::New("the node was not found");
  return reg->Deregister(Background(), *Record("n1"), {registry::DeregisterDomain(domain)});
}

TEST_F(EtcdTLS, TableOfTrust) {
  // The same kind of settings as ClientFiles gives, but holding the PEM texts themselves instead
  // of file names.
  auto pem = std::make_shared<net::TLSConfig>();
  pem->root_certs = ReadFile(F("ca.pem"));
  pem->cert_chain = ReadFile(F("client.pem"));
  pem->private_key = ReadFile(F("client.key"));
  const std::string tls = tls_->ClientAddr(0), mutual = mutual_->ClientAddr(0);
  struct Case {
    const char* name;
    std::string addr;
    std::shared_ptr<const net::TLSConfig> tls;
    bool ok;
    std::string reason = "";  // for a failure: a part of the error's text, where it is certain
  };
  const std::vector<Case> cases = {
      {"CA file, host:port", tls, ClientFiles(F("ca.pem")), true},
      {"CA file, https://", "https://" + tls, ClientFiles(F("ca.pem")), true},
      {"CA file, http:// still TLS", "http://" + tls, ClientFiles(F("ca.pem")), true},
      {"another CA", tls, ClientFiles(F("other-ca.pem")), false, "certificate verify failed"},
      {"https:// with the system's roots", "https://" + tls, nullptr, false, "certificate verify failed"},
      {"plain text to a TLS member", tls, nullptr, false},
      {"server name it carries", tls, ClientFiles(F("ca.pem"), "", "", "localhost"), true},
      {"server name it lacks", tls, ClientFiles(F("ca.pem"), "", "", "service.internal"), false,
       "Hostname Verification Check failed"},
      {"mutual: client certificate", mutual, ClientFiles(F("ca.pem"), F("client.pem"), F("client.key")), true},
      {"mutual: PEM texts", mutual, pem, true},
      {"mutual: no client certificate", mutual, ClientFiles(F("ca.pem")), false},
      {"mutual: certificate of another CA", mutual, ClientFiles(F("ca.pem"), F("other-client.pem"), F("other-client.key")),
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own domain (tls0, tls1 and so on), so a record left by a case that stopped
    // half-way cannot be found by a later one.
    const Error err = RegisterAndFind(c.addr, c.tls, c.ok, "tls" + std::to_string(i++));
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      // rfind from position 0 tests for a prefix. Errors of a request start with "etcd " and its
      // name, while unusable settings give "etcd: tls: ", so this also shows that the failure came
      // from talking to the member and not from Init.
      EXPECT_EQ(err.Text().rfind("etcd ", 0), 0u) << err.Text();
      EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
    }
  }
}

TEST_F(EtcdTLS, WatchOverMutualTLS) {
  auto tls = ClientFiles(F("ca.pem"), F("client.pem"), F("client.key"));
  auto reg = etcd::NewRegister({registry::Addrs({"https://" + mutual_->ClientAddr(0)}), registry::TLSConfig(tls)});
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(reg->Init());
  ASSERT_FALSE(reg->Connect(Background()));
  // The watch is opened before the node is registered, so that the registration arrives as an
  // event.
  auto w = reg->Watch(Background(), {registry::WatchDomain("watch"), registry::WatchService("greeter")});
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_FALSE(reg->RegisterService(Background(), *Record("w1"), {registry::RegisterDomain("watch")}));
  // Next blocks, so it runs on another thread, with its own copy of the watcher handle.
  auto f = std::async(std::launch::async, [w = *w] { return w->Next(); });
  // Without an event in 10 s, Stop is there to end the blocked Next; otherwise f.get() would hang
  // the whole test. The check of r.ok() below then reports the failure.
  if (f.wait_for(10s) != std::future_status::ready) (*w)->Stop();
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Action, "create");
  ASSERT_NE((*r)->Service, nullptr);
  ASSERT_EQ((*r)->Service->Nodes.size(), 1u);
  EXPECT_EQ((*r)->Service->Nodes[0]->ID, "w1");
  (*w)->Stop();
}

TEST_F(EtcdTLS, SettingsThatCannotBeHonouredFailInit) {
  for (const auto& c : tlstesting::UnusableClientSettings(*certs_, "etcd: tls: ")) {
    SCOPED_TRACE(c.error);
    // The address is that of a running member, so the settings are the only thing left to fail.
    auto reg = etcd::NewRegister({registry::Addrs({tls_->ClientAddr(0)}), registry::TLSConfig(c.tls)});
    EXPECT_EQ(reg->Init().Text(), c.error);
    // Connect after a failed Init must repeat the same error and not go on without the settings.
    EXPECT_EQ(reg->Connect(Background()).Text(), c.error);
  }
}

}  // namespace
}  // namespace orvex::etcd
