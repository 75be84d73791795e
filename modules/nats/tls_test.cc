// The broker over TLS against Debian's nats-server configured with a TLS block, with
// certificates made by openssl in a temporary folder (tests/tls/make_certs.sh): trust, names,
// mutual TLS with and without a client certificate, and no fall-back to plain text.
#include <gtest/gtest.h>


#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/util/net/net.h"
#include "modules/nats/nats.h"
#include "modules/nats/testing/nats_server.h"
#include "tests/tls/test_certs.h"

namespace orvex::nats {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::ServerTLS;
using tlstesting::CertDir;
using tlstesting::ClientFiles;
using tlstesting::ReadFile;

// One TLS server, one that requires client certificates and one in plain text, for the binary.
class NatsTLS : public ::testing::Test {
 protected:
  // Runs once before the first test. An early return leaves ok_ false, and SetUp then skips each
  // test. The certificates come first because F reads certs_, and the && chain starts no further
  // server after one has failed.
  static void SetUpTestSuite() {
    if (NatsServer::Binary().empty()) return;
    certs_ = std::make_unique<CertDir>("orvex_nats_tls");
    if (!certs_->ok()) return;
    tls_ = std::make_unique<NatsServer>(ServerTLS{.cert_file = F("server.pem"), .key_file = F("server.key")});
    mutual_ = std::make_unique<NatsServer>(ServerTLS{.cert_file = F("server.pem"), .key_file = F("server.key"), .ca_file = F("ca.pem"), .verify = true});
    plain_ = std::make_unique<NatsServer>();
    ok_ = tls_->Start() && mutual_->Start() && plain_->Start();
  }
  static void TearDownTestSuite() {
    // The servers go before the certificate folder whose files they were given.
    tls_.reset();
    mutual_.reset();
    plain_.reset();
    certs_.reset();
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "nats-server or openssl is not installed, or a server did not start";
  }
  static std::string F(const std::string& name) { return certs_->File(name); }

  static inline std::unique_ptr<CertDir> certs_;
  static inline std::unique_ptr<NatsServer> tls_, mutual_, plain_;
  static inline bool ok_ = false;
};

// Connects, then sends one message to itself through the server; the first error on the way.
Error RoundTrip(const std::string& url, std::shared_ptr<const net::TLSConfig> tls) {
  std::vector<broker::Option> opts = {broker::Addrs({url}), CoreOnly()};
  if (tls) opts.push_back(nats::TLSConfig(std::move(tls)));
  auto b = nats::NewBroker(opts);
  if (Error err = b->Init()) return err;
  if (Error err = b->Connect(Background())) return err;
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  auto sub = b->Subscribe(Background(), "tls.echo", [&](const std::shared_ptr<broker::Event>& ev) {
    {
      std::lock_guard lk(mu);
      got = ev->Message()->Body.bytes();
    }
    cv.notify_all();
    return Error();
  });
  if (!sub.ok()) return sub.error();
  broker::Message m;
  m.Body = std::string("over tls");
  if (Error err = b->Publish(Background(), "tls.echo", &m)) return err;
  std::unique_lock lk(mu);
  // A non-empty `got` is the sign of arrival, so the body sent must not be empty. The predicate
  // also covers a delivery that came before the wait began.
  if (!cv.wait_for(lk, 10s, [&] { return !got.empty(); })) return Error::New("no delivery within 10 s");
  // Released before disconnecting, so that a handler still running can take the mutex.
  lk.unlock();
  return b->Disconnect(Background());
}

TEST_F(NatsTLS, TableOfTrust) {
  // These two configurations carry the certificates as text in memory, while the ClientFiles rows
  // name files; both forms have to give the same results.
  auto pem = std::make_shared<net::TLSConfig>();
  pem->root_certs = ReadFile(F("ca.pem"));
  auto mutual_pem = std::make_shared<net::TLSConfig>();
  mutual_pem->root_certs = pem->root_certs;
  mutual_pem->cert_chain = ReadFile(F("client.pem"));
  mutual_pem->private_key = ReadFile(F("client.key"));
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<const net::TLSConfig> tls;
    std::string error;  // empty: the round trip succeeds; else a part of the error's text
  };
  // Both rows against the plain server must fail rather than continue without encryption. "plain
  // to a TLS server" expects a certificate error although no TLS option is set: the connection is
  // upgraded anyway and then fails because the test CA is not among the default roots. The two
  // server name rows use the same CA and server, so only the name decides between success and
  // "hostname mismatch".
  const std::vector<Case> cases = {
      {"CA file, nats:// upgraded", tls_->URL(), ClientFiles(F("ca.pem")), ""},
      {"CA file, tls://", tls_->TLSURL(), ClientFiles(F("ca.pem")), ""},
      {"CA as PEM text", tls_->URL(), pem, ""},
      {"another CA", tls_->URL(), ClientFiles(F("other-ca.pem")), "unable to get local issuer certificate"},
      {"system roots only", tls_->TLSURL(), nullptr, "unable to get local issuer certificate"},
      {"server name it carries", tls_->URL(), ClientFiles(F("ca.pem"), "", "", "localhost"), ""},
      {"server name it lacks", tls_->URL(), ClientFiles(F("ca.pem"), "", "", "service.internal"), "hostname mismatch"},
      {"TLS to a plain server", plain_->URL(), ClientFiles(F("ca.pem")), "Secure Connection not available"},
      {"tls:// to a plain server", plain_->TLSURL(), nullptr, "Secure Connection not available"},
      {"plain to a TLS server", tls_->URL(), nullptr, "unable to get local issuer certificate"},
      {"mutual: client certificate", mutual_->URL(), ClientFiles(F("ca.pem"), F("client.pem"), F("client.key")), ""},
      {"mutual: PEM texts", mutual_->URL(), mutual_pem, ""},
      {"mutual: no client certificate", mutual_->URL(), ClientFiles(F("ca.pem")), "it may require a client certificate it trusts"},
      {"mutual: certificate of another CA", mutual_->URL(),
       ClientFiles(F("ca.pem"), F("other-client.pem"), F("other-client.key")), "it may require a client certificate it trusts"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    const Error err = RoundTrip(c.url, c.tls);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Stops the whole test when a row that should fail succeeds, because the text checks below
      // need an error.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // error begins with the broker's prefix.
      EXPECT_EQ(err.Text().rfind("nats: ", 0), 0u) << err.Text();
    }
  }
}

// A TLS server that is not up yet is weather, as in plain text: Connect returns, the broker
// connects over TLS in the background, and what was published meanwhile is delivered.
TEST_F(NatsTLS, DownAtStartConnectsOverTLSWhenTheServerComesUp) {
  // Constructed but not started: its port is already chosen, so the broker can be given the URL
  // while nothing listens there.
  NatsServer later(ServerTLS{.cert_file = F("server.pem"), .key_file = F("server.key"), .ca_file = F("ca.pem"),
                             .verify = true});
  // The short reconnect wait gives the broker many attempts within the 10 seconds allowed for
  // delivery below.
  auto b = nats::NewBroker({broker::Addrs({later.URL()}), CoreOnly(), ReconnectWait(50ms),
                            nats::TLSConfig(ClientFiles(F("ca.pem"), F("client.pem"), F("client.key")))});
  ASSERT_FALSE(b->Init());
  ASSERT_FALSE(b->Connect(Background()));
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  auto sub = b->Subscribe(Background(), "tls.later", [&](const std::shared_ptr<broker::Event>&) {
    {
      std::lock_guard lk(mu);
      ++got;
    }
    cv.notify_all();
    return Error();
  });
  // Subscribing has to succeed while the server is still down, as does the publish that follows;
  // both take effect only after later.Start().
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  broker::Message m;
  m.Body = std::string("buffered");
  ASSERT_FALSE(b->Publish(Background(), "tls.later", &m));
  ASSERT_TRUE(later.Start());
  std::unique_lock lk(mu);
  // The count is compared with exactly 1, so a message delivered twice before the check fails the
  // test.
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return got == 1; }));
  lk.unlock();
  EXPECT_FALSE(b->Disconnect(Background()));
}

TEST_F(NatsTLS, SettingsThatCannotBeHonouredFailInitAndConnect) {
  auto server_side = ClientFiles(F("ca.pem"));
  // The CA file is usable by itself, so this flag is the one thing that makes the configuration
  // unacceptable for a client.
  server_side->require_client_cert = true;
  auto cases = tlstesting::UnusableClientSettings(*certs_, "nats: tls: ");
  // Puts the server-only setting in front of the shared list, whose expected texts are built with
  // the same "nats: tls: " prefix.
  cases.insert(cases.begin(), {server_side, "nats: tls: require_client_cert is a server setting"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto b = nats::NewBroker({broker::Addrs({tls_->URL()}), nats::TLSConfig(c.tls)});
    // The text is compared whole, not in part. Connect is called even though Init failed and must
    // report the same error, although the server at that address is running.
    EXPECT_EQ(b->Init().Text(), c.error);
    EXPECT_EQ(b->Connect(Background()).Text(), c.error);
  }
}

TEST_F(NatsTLS, PrivateKeyNeverInErrors) {
  // A key that the client cannot use: the error names the setting, never the key's text.
  auto bad = std::make_shared<net::TLSConfig>();
  bad->root_certs = ReadFile(F("ca.pem"));
  bad->cert_chain = ReadFile(F("client.pem"));
  // The key belongs to a different certificate than client.pem, so the two do not form a pair.
  bad->private_key = ReadFile(F("other-client.key"));
  auto b = nats::NewBroker({broker::Addrs({mutual_->URL()}), nats::TLSConfig(bad)});
  // Init accepts the mismatched pair; the error appears only in Connect.
  ASSERT_FALSE(b->Init());
  const Error err = b->Connect(Background());
  ASSERT_TRUE(err);
  // PEM key blocks carry these words in their first and last lines, so finding them would mean
  // that the key's text had been copied into the message.
  EXPECT_EQ(err.Text().find("PRIVATE KEY"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("nats: tls: cert_chain with private_key"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace orvex::nats
