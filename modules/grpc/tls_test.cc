// TLS on both ends of the module: the framework's client against the module's server with
// certificates made by openssl in a temporary folder (tests/tls/make_certs.sh): the cases of
// trust, names, expiry and mutual TLS, the peer a handler sees, certificates renewed on disk
// while a stream stays open, and bearer tokens.
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/auth/peer.h"
#include "framework/auth/tokens.h"
#include "framework/base/io_errors.h"
#include "framework/errors/errors.h"
#include "framework/logger/logger_test_util.h"
#include "framework/metadata/metadata.h"
#include "framework/util/reflect/reflect.h"
#include "framework/voduz/wrapper/bearer/bearer.h"
#include "modules/grpc/client.h"
#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/tls.h"
#include "modules/grpc/server.h"
#include "modules/grpc/testing/echo_stream.h"
#include "tests/tls/test_certs.h"

namespace tlstest {

using google::protobuf::StringValue;

// Answers what the call knows of its caller: "SUBJECT|CN|SANS|ACCOUNT|AUTHORIZATION-HEADER".
class Who {
 public:
  // The four separators are written even when fields are empty: an unknown caller gets "||||", and
  // one known just by its token gets "|||ci-bot|". A prefix of "|||" therefore means no subject,
  // no common name and no alternative names.
  orvex::Error Ask(const orvex::Context& ctx, const StringValue&, StringValue* rsp) {
    const orvex::auth::Peer p = orvex::auth::PeerFromContext(ctx);
    std::string sans;
    // The order is DNS names, URIs, IPs, e-mail addresses, with a comma before each entry but the
    // first. This is why the expected text for client-a has its DNS name ahead of its URI.
    for (const auto* list : {&p.DNSNames, &p.URIs, &p.IPs, &p.Emails}) {
      for (const auto& s : *list) sans += (sans.empty() ? "" : ",") + s;
    }
    const orvex::auth::Account* acc = orvex::auth::AccountFromContext(ctx);
    auto [md, found] = orvex::metadata::FromIncomingContext(ctx);
    // The reply tells whether the header is there and not what it holds, so a token cannot end up
    // in a reply or in a failure message.
    const bool has_auth = found && md.Lookup("Authorization").has_value();
    rsp->set_value(p.Subject + "|" + p.CommonName + "|" + sans + "|" + (acc ? acc->ID : "") + "|" +
                   (has_auth ? "authorization" : ""));
    return {};
  }
  // Echoes each message with "!" until the caller closes its side.
  orvex::Error Chat(const orvex::Context&, std::shared_ptr<orvex::server::Stream> s) {
    return orvex::grpcserver::testing::EchoWithBang(s);
  }
};

}  // namespace tlstest

// Must come before the first reflect::ValueOf of a Who, since a template cannot be specialized
// after its instantiation.
template <>
struct orvex::reflect::Describe<tlstest::Who> {
  // Together with the entry names this forms the endpoints "Who.Ask" and "Who.Chat", which the
  // client requests and the token list below spell out.
  static constexpr std::string_view kName = "Who";
  static constexpr auto kMethods =
      reflect::Methods(reflect::Entry("Ask", &tlstest::Who::Ask), reflect::Entry("Chat", &tlstest::Who::Chat));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
namespace fs = std::filesystem;

// The certificates, made once for the whole binary.
class Certs : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite. If making the certificates fails, the
  // message shows the command.
  static void SetUpTestSuite() {
    certs_ = std::make_unique<tlstesting::CertDir>("orvex_tls");
    ASSERT_TRUE(certs_->ok()) << certs_->command();
  }
  // Destroys the folder object when the suite's last test is over, instead of leaving it to static
  // destruction.
  static void TearDownTestSuite() { certs_.reset(); }
  // Gives the path of `name` in the certificate folder. The file need not exist: the tests also
  // use it for files they are about to write and for one that is missing.
  static std::string F(const std::string& name) { return certs_->File(name); }
  // Shared by all tests of the suite, so a file one test changes stays changed for the next. Tests
  // that replace files work on copies under names of their own, such as live.pem.
  static inline std::unique_ptr<tlstesting::CertDir> certs_;
};

// A served Who on 127.0.0.1:0 with `opts`.
struct WhoServer {
  // Errors of Init and Start are kept and not asserted, because some tests expect them. Start is
  // called even after a failed Init, which lets a test check that it repeats the same error.
  explicit WhoServer(std::vector<server::Option> opts) {
    opts.insert(opts.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(opts);
    init_error = srv->Init();
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<tlstest::Who>()))));
    start_error = srv->Start();
    // Read after Start, when the real port has taken the place of the 0 asked for.
    address = srv->Options().Address;
  }
  // Stop is expected to succeed even when the server never started.
  ~WhoServer() { EXPECT_FALSE(srv->Stop()); }
  std::shared_ptr<Server> srv;
  Error init_error;
  Error start_error;
  std::string address;
};

using tlstesting::ClientFiles;

// One Ask through a new framework client; the reply, or the error's text.
struct Asked {
  Error err;
  std::string reply;
};
// Makes a new client for each call, so no connection or credentials carry over from an earlier
// case. A null `tls` means plain text, an empty `token` means none is sent, and an error of Init
// is returned like one of the call.
Asked Ask(const std::string& address, std::shared_ptr<const net::TLSConfig> tls, const std::string& token = "") {
  std::vector<client::Option> opts = {client::RequestTimeout(5s)};
  if (tls) opts.push_back(client::TLSConfig(tls));
  if (!token.empty()) opts.push_back(client::AuthToken(token));
  auto c = grpcclient::NewClient(opts);
  if (Error err = c->Init({})) return {err, ""};
  StringValue req;
  StringValue rsp;
  Error err = c->Call(Background(), c->NewRequest("who", "Who.Ask", req), codec::AnyRef(rsp),
                      {client::WithAddress({address})});
  return {err, rsp.value()};
}

// Returns 0 when the error holds no errors::Error. Success gives 0 as well, which BearerTokens
// uses as its code for a call that went through.
int32_t CodeOf(const Error& err) {
  const Error rec = errors::FromError(err);
  const auto* r = rec.As<errors::Error>();
  return r ? r->Code : 0;
}

TEST_F(Certs, TableOfTrust) {
  struct Case {
    const char* name;
    std::vector<server::Option> server;
    std::shared_ptr<net::TLSConfig> client;  // null: plain text
    bool ok;
    const char* peer;  // the reply's start when ok
  };
  // Subject, common name and alternative names as Who::Ask joins them. The cases keep a pointer
  // into this string, so it must live as long as they do.
  const std::string kClientSubject = "O=orvex tests,CN=client-a|client-a|client-a.orvex,spiffe://orvex/client-a";
  // The two name cases mirror each other: named.pem fails for the plain address and passes once
  // the client expects "service.internal", while server.pem passes for the address and fails with
  // that override. In the last case the later option wins over the earlier one, so a client
  // without a certificate is let in.
  const std::vector<Case> cases = {
      {"tls to tls", {server::TLS(F("server.pem"), F("server.key"))}, ClientFiles(F("ca.pem")), true, "|||"},
      {"plain to tls", {server::TLS(F("server.pem"), F("server.key"))}, nullptr, false, ""},
      {"tls to plain", {}, ClientFiles(F("ca.pem")), false, ""},
      {"plain to plain has no peer", {}, nullptr, true, "|||"},
      {"wrong CA on the client", {server::TLS(F("server.pem"), F("server.key"))}, ClientFiles(F("other-ca.pem")),
       false, ""},
      {"server cert from another CA", {server::TLS(F("other-server.pem"), F("other-server.key"))},
       ClientFiles(F("ca.pem")), false, ""},
      {"expired server cert", {server::TLS(F("expired.pem"), F("expired.key"))}, ClientFiles(F("ca.pem")), false, ""},
      {"name mismatch", {server::TLS(F("named.pem"), F("named.key"))}, ClientFiles(F("ca.pem")), false, ""},
      {"name overridden", {server::TLS(F("named.pem"), F("named.key"))},
       ClientFiles(F("ca.pem"), "", "", "service.internal"), true, "|||"},
      {"override to a name the cert lacks", {server::TLS(F("server.pem"), F("server.key"))},
       ClientFiles(F("ca.pem"), "", "", "service.internal"), false, ""},
      {"mtls required, no client cert",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequired)},
       ClientFiles(F("ca.pem")), false, ""},
      {"mtls required, client cert",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequired)},
       ClientFiles(F("ca.pem"), F("client.pem"), F("client.key")), true, kClientSubject.c_str()},
      {"mtls required, client cert from another CA",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequired)},
       ClientFiles(F("ca.pem"), F("other-client.pem"), F("other-client.key")), false, ""},
      {"mtls requested, no client cert",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequested)},
       ClientFiles(F("ca.pem")), true, "|||"},
      {"mtls requested, client cert",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequested)},
       ClientFiles(F("ca.pem"), F("client.pem"), F("client.key")), true, kClientSubject.c_str()},
      {"client CA turned off again",
       {server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"), server::ClientAuth::kRequired),
        server::ClientCA("", server::ClientAuth::kOff)},
       ClientFiles(F("ca.pem")), true, "|||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the server is stopped before the next case starts its own.
    WhoServer s(c.server);
    ASSERT_FALSE(s.init_error) << s.init_error.Text();
    ASSERT_FALSE(s.start_error) << s.start_error.Text();
    Asked a = Ask(s.address, c.client);
    EXPECT_EQ(!a.err, c.ok) << a.err.Text();
    if (c.ok) {
      // Compares the start only, because the account and header fields follow the peer's.
      EXPECT_TRUE(a.reply.starts_with(c.peer)) << a.reply;
    } else {
      // A refused connection reaches the caller as 503, whichever end refused it and for whatever
      // reason.
      EXPECT_EQ(CodeOf(a.err), 503) << a.err.Text();
    }
  }
}

using tlstesting::ReadFile;

TEST_F(Certs, PemTextsOnBothEnds) {
  auto srv = std::make_shared<net::TLSConfig>();
  srv->cert_chain = ReadFile(F("server.pem"));
  srv->private_key = ReadFile(F("server.key"));
  srv->client_ca = ReadFile(F("ca.pem"));
  // With client_ca set, this makes the server turn away a client that shows no certificate, as the
  // first Ask below expects.
  srv->require_client_cert = true;
  WhoServer s({server::TLSConfig(srv)});
  ASSERT_FALSE(s.start_error) << s.start_error.Text();
  auto cl = std::make_shared<net::TLSConfig>();
  cl->root_certs = ReadFile(F("ca.pem"));
  EXPECT_EQ(CodeOf(Ask(s.address, cl).err), 503);  // no client certificate
  // Changes the configuration already used above. That works because Ask builds a new client, and
  // with it new credentials, each time.
  cl->cert_chain = ReadFile(F("client.pem"));
  cl->private_key = ReadFile(F("client.key"));
  Asked a = Ask(s.address, cl);
  EXPECT_FALSE(a.err) << a.err.Text();
  EXPECT_TRUE(a.reply.starts_with("O=orvex tests,CN=client-a|client-a|")) << a.reply;
}

TEST_F(Certs, SettingsThatCannotBeHonouredAreErrors) {
  struct Case {
    const char* name;
    net::TLSConfig cfg;
    const char* client_error;  // at the client's Init; null: accepted
  };
  // Builds a configuration inside an expression, so each case shows just the fields that differ
  // from the defaults.
  auto cfg = [](auto&& edit) {
    net::TLSConfig c;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"system roots only", cfg([](auto&) {}), nullptr},
      {"a certificate without its key", cfg([](auto& c) { c.cert_file = F("client.pem"); }),
       "grpc client: tls: a certificate file needs its key file"},
      {"a client CA on a client", cfg([](auto& c) { c.client_ca = "-----BEGIN CERTIFICATE-----"; }),
       "grpc client: tls: client_ca is a server setting (a client trusts ca_file)"},
      {"require_client_cert on a client", cfg([](auto& c) { c.require_client_cert = true; }),
       "grpc client: tls: require_client_cert is a server setting"},
      {"a CA file that is not there", cfg([](auto& c) { c.ca_file = F("missing.pem"); }),
       nullptr /* checked below: names the path */},
      {"a refresh interval of zero", cfg([](auto& c) {
         c.ca_file = F("ca.pem");
         c.refresh_interval = std::chrono::seconds(0);
       }),
       "grpc client: tls: the refresh interval is under one second"},
      {"files mixed with PEM texts", cfg([](auto& c) {
         c.ca_file = F("ca.pem");
         c.cert_chain = "x";
         c.private_key = "y";
       }),
       "grpc client: tls: files and PEM texts cannot be mixed in one configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = grpcclient::NewClient({client::TLSConfig(std::make_shared<net::TLSConfig>(c.cfg))});
    Error err = cl->Init({});
    // Its expected text contains a path known only at run time, which the table's literals cannot
    // hold. The name is wrapped in std::string because comparing two char pointers would compare
    // addresses.
    if (std::string(c.name) == "a CA file that is not there") {
      EXPECT_EQ(err.Text(), "grpc client: tls: CA file " + F("missing.pem") + " cannot be read");
    } else if (c.client_error) {
      EXPECT_EQ(err.Text(), c.client_error);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    if (err) {
      // Calls fail the same way rather than going out in plain text.
      StringValue req, rsp;
      // The call must report the error of Init and not a failed connection to this address. It is
      // searched for within the text, as the call may add words of its own.
      Error call = cl->Call(Background(), cl->NewRequest("who", "Who.Ask", req), codec::AnyRef(rsp),
                            {client::WithAddress({"127.0.0.1:1"})});
      EXPECT_NE(call.Text().find(err.Text()), std::string::npos) << call.Text();
    }
  }
  // A server without its certificate, or with a key file that holds no PEM, does not start.
  {
    auto bad = std::make_shared<net::TLSConfig>();
    // A CA file alone serves to check clients; it gives the server no identity to show, so Init
    // refuses it.
    bad->ca_file = F("ca.pem");
    WhoServer s({server::TLSConfig(bad)});
    EXPECT_EQ(s.init_error.Text(), "grpc server: tls: a server needs a certificate chain and its key");
    EXPECT_EQ(s.start_error.Text(), s.init_error.Text());
  }
  {
    auto bad = std::make_shared<net::TLSConfig>();
    bad->cert_file = F("server.pem");
    bad->key_file = F("server.key");
    // The certificate and key are good here, so the refusal is due to server_name alone.
    bad->server_name = "x";
    WhoServer s({server::TLSConfig(bad)});
    EXPECT_EQ(s.start_error.Text(), "grpc server: tls: server_name is a client setting");
  }
  {
    const std::string junk = F("junk.key");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(junk) << "not a key\n";
    WhoServer s({server::TLS(F("server.pem"), junk)});
    EXPECT_EQ(s.start_error.Text(), "grpc server: tls: key file " + junk + " holds no PEM block");
  }
}

// The common name of the certificate a new connection to `address` is shown.
std::string ServerCommonName(const std::string& address, const std::string& ca) {
  // The temporary configuration is gone after this statement. The credentials hold copies of its
  // paths and settings, so they do not depend on it.
  auto creds = ChannelCredentialsFor(ClientFiles(ca).get());
  if (!creds.ok()) return "creds: " + creds.error().Text();
  ::grpc::ChannelArguments args;
  // Without this, gRPC may let channels share a connection, and a shared one would go on showing
  // the certificate from its own handshake.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  auto channel = ::grpc::CreateCustomChannel(address, *creds, args);
  ::grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + 5s);
  StringValue req;
  ::grpc::ByteBuffer in = MakeBuffer(req.SerializeAsString());
  ::grpc::ByteBuffer out;
  // Who has no generated stub, so the path is written by hand and the serialized bytes are sent as
  // they are.
  const ::grpc::internal::RpcMethod method("/google.protobuf.Who/Ask", ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::Status st = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel.get(), method, &cctx, in, &out);
  // Failures come back as text that matches no expected common name. The polling loop below then
  // simply tries again, and a last failure appears in the test's message.
  if (!st.ok()) return "status: " + st.error_message();
  auto values = cctx.auth_context()->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
  // The value is a view into the auth context without a terminator, so it is copied by length
  // before the context goes away.
  return values.empty() ? "" : std::string(values.front().data(), values.front().size());
}

void Replace(const std::string& from, const std::string& to) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  const std::string tmp = to + ".tmp";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, to);  // a reader sees the old file or the new one, never half of one
}

TEST_F(Certs, RenewedCertificatesReachNewConnectionsOnly) {
  const std::string cert = F("live.pem");
  const std::string key = F("live.key");
  // Works on copies, so server.pem and server.key stay as they are for the other tests.
  Replace(F("server.pem"), cert);
  Replace(F("server.key"), key);
  WhoServer s({server::TLS(cert, key), server::TLSRefreshInterval(1s)});
  ASSERT_FALSE(s.start_error) << s.start_error.Text();
  // Establishes the starting point: without it, the later change of name would prove nothing.
  ASSERT_EQ(ServerCommonName(s.address, F("ca.pem")), "localhost");

  // A stream established with the old certificate.
  auto c = grpcclient::NewClient({client::TLSConfig(ClientFiles(F("ca.pem")))});
  ASSERT_FALSE(c->Init({}));
  StringValue body;
  auto stream = c->Stream(Background(), c->NewRequest("who", "Who.Chat", body, {client::StreamingRequest(true)}),
                          {client::WithAddress({s.address})});
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // Sends one message and returns the reply, or the error marked with the step that failed, so
  // that a failed comparison shows where the stream broke.
  auto round = [&](const std::string& text) {
    StringValue m;
    m.set_value(text);
    if (Error err = (*stream)->Send(codec::AnyConstRef(m))) return "send: " + err.Text();
    StringValue r;
    if (Error err = (*stream)->Recv(codec::AnyRef(r))) return "recv: " + err.Text();
    return r.value();
  };
  ASSERT_EQ(round("before"), "before!");

  // Key and certificate are replaced in two steps, and a refresh may fall between them and find a
  // pair that does not match. The wait below leaves time for later refreshes.
  Replace(F("renewed.key"), key);
  Replace(F("renewed.pem"), cert);
  // Within a few refresh intervals a new connection is shown the renewed certificate.
  std::string cn;
  // Fifteen times the one-second refresh interval, so a slow machine does not fail the test, while
  // a renewal that never arrives still ends the loop.
  const auto until = std::chrono::steady_clock::now() + 15s;
  // The name is fetched before the clock is looked at, so at least one connection is tried and
  // `cn` holds the latest answer for the check below.
  while ((cn = ServerCommonName(s.address, F("ca.pem"))) != "localhost-renewed" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);  // polling the library's file watcher, which has no event
  }
  EXPECT_EQ(cn, "localhost-renewed");
  // The established stream went on undisturbed.
  EXPECT_EQ(round("after"), "after!");
  // Ends the loop in EchoWithBang, whose Recv then reports the end of input and returns success.
  // The client sees that as the end of the stream, not as an error.
  EXPECT_FALSE((*stream)->CloseSend());
  StringValue last;
  EXPECT_EQ((*stream)->Recv(codec::AnyRef(last)), io::ErrEndOfInput());
  EXPECT_FALSE((*stream)->Close());
}

// The client's own certificate renewed on disk: a new connection of the same client shows the
// new one. With room for one channel, calls alternating between two names of the server's
// address open a new connection each time, with the client's one set of credentials.
TEST_F(Certs, RenewedClientCertificateReachesNewConnections) {
  const std::string cert = F("live-client.pem");
  const std::string key = F("live-client.key");
  Replace(F("client.pem"), cert);
  Replace(F("client.key"), key);
  WhoServer s({server::TLS(F("server.pem"), F("server.key")), server::ClientCA(F("ca.pem"))});
  ASSERT_FALSE(s.start_error) << s.start_error.Text();
  const std::string port = s.address.substr(s.address.rfind(':') + 1);
  // Both names lead to the same server but count as different addresses for the client's pool. The
  // server's certificate has to be valid for both.
  const std::string names[] = {"127.0.0.1:" + port, "localhost:" + port};
  auto tls = ClientFiles(F("ca.pem"), cert, key);
  // Set before the client is made, since the provider gets its interval when the credentials are
  // built.
  tls->refresh_interval = 1s;
  auto c = grpcclient::NewClient({client::TLSConfig(tls), [](client::Options& o) { o.PoolSize = 1; }});
  ASSERT_FALSE(c->Init({}));
  int turn = 0;
  // `turn` alternates 0, 1, 0, 1, so consecutive calls use different names. The result is the text
  // between the first and the second "|" of the reply, which is the common name; for "O=orvex
  // tests,CN=client-a|client-a|..." that is "client-a".
  auto common_name = [&] {
    StringValue req, rsp;
    Error err = c->Call(Background(), c->NewRequest("who", "Who.Ask", req), codec::AnyRef(rsp),
                        {client::WithAddress({names[turn++ % 2]})});
    if (err) return "error: " + err.Text();
    const std::string& v = rsp.value();
    const size_t a = v.find('|');
    return v.substr(a + 1, v.find('|', a + 1) - a - 1);
  };
  ASSERT_EQ(common_name(), "client-a");
  // As with the server's pair, a refresh may see the new key with the old certificate, so the loop
  // below keeps trying. A call that fails meanwhile returns an "error: " text and does not end it.
  Replace(F("client-b.key"), key);
  Replace(F("client-b.pem"), cert);
  std::string cn;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while ((cn = common_name()) != "client-b" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);  // polling the library's file watcher, which has no event
  }
  EXPECT_EQ(cn, "client-b");
}

TEST_F(Certs, BearerTokens) {
  // Each line holds an account, its token and the endpoint it may call. The second account is
  // there to be recognized and still refused for Who.Ask.
  auto tokens = auth::NewTokenSetAuth("ci-bot tok-ci-7f3a Who.Ask\nwatcher tok-watch-91bc Who.Chat\n");
  ASSERT_TRUE(tokens.ok());
  // Records from the lowest level up, so the search for tokens in the log further down also covers
  // the most detailed messages.
  auto log = logger::NewRecordingLogger({logger::WithLevel(logger::TraceLevel)});
  WhoServer s({server::TLS(F("server.pem"), F("server.key")), server::Logger(log),
               server::Hooks({bearer::NewServerHandler(*tokens)})});
  ASSERT_FALSE(s.start_error) << s.start_error.Text();
  const auto tls = ClientFiles(F("ca.pem"));
  struct Case {
    const char* name;
    const char* token;
    int32_t code;  // 0: success
    const char* detail;
  };
  // The wrong token differs from the right one in its last character, so a comparison of just the
  // beginning would be caught. A token nobody knows gives 401, while a known account without the
  // right to this endpoint gives 403.
  const Case cases[] = {
      {"absent", "", 401, "missing bearer token"},
      {"wrong", "tok-ci-7f3b", 401, "invalid bearer token"},
      {"right", "tok-ci-7f3a", 0, ""},
      {"right but refused", "tok-watch-91bc", 403, "account watcher may not call Who.Ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Asked a = Ask(s.address, tls, c.token);
    EXPECT_EQ(CodeOf(a.err), c.code) << a.err.Text();
    if (c.code != 0) {
      const Error rec = errors::FromError(a.err);
      EXPECT_EQ(rec.As<errors::Error>()->Detail, c.detail);
      // All tokens here start with "tok-", so one search covers them all, the wrong one included.
      EXPECT_EQ(a.err.Text().find("tok-"), std::string::npos) << a.err.Text();
    } else {
      // The handler knows the account, and the header never reached it.
      EXPECT_EQ(a.reply, "|||ci-bot|") << a.reply;
    }
  }
  // Looks at the message and the attached error of each record, as either could carry a token into
  // the log.
  for (const auto& r : log->Records()) {
    EXPECT_EQ(r.message.find("tok-"), std::string::npos) << r.message;
    EXPECT_TRUE(!r.error || r.error.Text().find("tok-") == std::string::npos) << r.error.Text();
  }
  // A token over plain text is refused before anything is sent.
  auto plain = grpcclient::NewClient({client::AuthToken("tok-ci-7f3a")});
  // Init already fails, so no connection is made that could carry the token.
  EXPECT_EQ(plain->Init({}).Text(), "grpc client: a bearer token is sent over TLS only");
  // TLS is configured here, so the line break in the token is the one reason left for the refusal.
  auto bad = grpcclient::NewClient({client::TLSConfig(tls), client::AuthToken("tok\nci")});
  EXPECT_EQ(bad->Init({}).Text(), "grpc client: the bearer token holds characters a header cannot carry");
}

}  // namespace
}  // namespace orvex::grpcserver
