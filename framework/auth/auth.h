// The authentication and authorisation contract, its records and options, and the default
// provider, which holds no rules and grants no access.
//
// The default provider ("noop") generates accounts from the options given, recognises no token
// (Inspect fails), grants nothing (Verify fails), hands out empty tokens and keeps no rules.
//
// Concurrency: the operations of an Auth may be called from any thread at once; Init changes
// the provider in place and must not run concurrently with other calls on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/logger/logger.h"
#include "framework/metadata/metadata.h"
#include "framework/meter/meter.h"
#include "framework/store/store.h"
#include "framework/tracer/tracer.h"

namespace orvex::auth {

// "invalid token provided": the default provider's answer to Inspect.
const Error& ErrInvalidToken();
// "resource forbidden": the default provider's answer to Verify.
const Error& ErrForbidden();

// An authenticated identity. JSON keys: "id", "type", "issuer", "metadata", "scopes", "secret".
struct Account {
  std::string ID;
  std::string Type;
  std::string Issuer;
  metadata::Metadata Metadata;
  std::vector<std::string> Scopes;
  std::string Secret;
};

// JSON keys: "access_token", "refresh_token", "created", "expiry"; the points in time are RFC 3339
// texts in UTC with nanoseconds where present ("2024-05-01T10:00:00.5Z").
struct Token {
  using Clock = std::chrono::system_clock;

  std::string AccessToken;
  std::string RefreshToken;
  Clock::time_point Created{};
  Clock::time_point Expiry{};

  // True when Expiry lies strictly before now, comparing whole seconds since the epoch.
  bool Expired() const;
};

// JSON keys: "name", "type", "endpoint".
struct Resource {
  std::string Name;
  std::string Type;
  std::string Endpoint;
};

// What a rule does with a matching request.
using Access = int;
inline constexpr Access AccessGranted = 0;
inline constexpr Access AccessDenied = 1;

struct Rule {
  std::string ID;
  std::string Scope;
  std::shared_ptr<auth::Resource> Resource;
  auth::Access Access = AccessGranted;
  int32_t Priority = 0;
};

void to_json(nlohmann::json& j, const Account& a);
void from_json(const nlohmann::json& j, Account& a);
// Fails (throws nlohmann's error) on a time text that is not RFC 3339.
void to_json(nlohmann::json& j, const Token& t);
void from_json(const nlohmann::json& j, Token& t);
void to_json(nlohmann::json& j, const Resource& r);
void from_json(const nlohmann::json& j, Resource& r);

// RFC 3339 text of a point in time in UTC, and its parser (any offset, optional fraction).
std::string FormatTime(Token::Clock::time_point t);
Result<Token::Clock::time_point> ParseTime(std::string_view text);

struct Options {
  std::string Name;
  std::string Issuer;
  std::string ID;
  std::string Secret;
  std::shared_ptr<auth::Token> Token;
  std::string PublicKey;
  std::string PrivateKey;
  std::string LoginURL;
  std::shared_ptr<store::Store> Store;
  std::vector<std::string> Addrs;
  std::shared_ptr<logger::Logger> Logger;
  std::shared_ptr<meter::Meter> Meter;
  std::shared_ptr<tracer::Tracer> Tracer;
  // Absent unless an option sets it.
  orvex::Context Context;
};

using Option = std::function<void(Options&)>;

// All fields empty (the context absent) except Logger, Meter and Tracer, which take the
// process-wide defaults at the time of the call; then `opts` in order.
Options NewOptions(const std::vector<Option>& opts = {});

Option Name(std::string name);
Option Issuer(std::string issuer);
// Sets ID and Secret, the provider's own credentials.
Option Credentials(std::string id, std::string secret);
Option ClientToken(std::shared_ptr<auth::Token> token);
Option PublicKey(std::string key);
Option PrivateKey(std::string key);
Option LoginURL(std::string url);
Option Store(std::shared_ptr<store::Store> s);
Option Addrs(std::vector<std::string> addrs);
Option Logger(std::shared_ptr<logger::Logger> l);
Option Meter(std::shared_ptr<meter::Meter> m);
Option Tracer(std::shared_ptr<tracer::Tracer> t);
Option Context(const orvex::Context& ctx);

struct GenerateOptions {
  metadata::Metadata Metadata;
  std::vector<std::string> Scopes;
  std::string Provider;
  std::string Type;
  std::string Secret;
  std::string Issuer;
};
using GenerateOption = std::function<void(GenerateOptions&)>;
GenerateOptions NewGenerateOptions(const std::vector<GenerateOption>& opts = {});

GenerateOption WithMetadata(metadata::Metadata md);
GenerateOption WithScopes(std::vector<std::string> scopes);
GenerateOption WithProvider(std::string provider);
GenerateOption WithType(std::string type);
GenerateOption WithSecret(std::string secret);
GenerateOption WithIssuer(std::string issuer);

struct TokenOptions {
  std::string ID;
  std::string Secret;
  std::string RefreshToken;
  std::chrono::nanoseconds Expiry{0};
  std::string Issuer;
};
using TokenOption = std::function<void(TokenOptions&)>;
TokenOptions NewTokenOptions(const std::vector<TokenOption>& opts = {});

// Sets ID and Secret: the account to issue a token for.
TokenOption WithCredentials(std::string id, std::string secret);
TokenOption WithToken(std::string refresh_token);
TokenOption WithExpiry(std::chrono::nanoseconds expiry);
TokenOption WithTokenIssuer(std::string issuer);

struct RulesOptions {
  orvex::Context Context;
  std::string Namespace;
};
using RulesOption = std::function<void(RulesOptions&)>;
RulesOptions NewRulesOptions(const std::vector<RulesOption>& opts = {});
RulesOption RulesContext(const orvex::Context& ctx);
RulesOption RulesNamespace(std::string ns);

struct VerifyOptions {
  orvex::Context Context;
  std::string Namespace;
};
using VerifyOption = std::function<void(VerifyOptions&)>;
VerifyOptions NewVerifyOptions(const std::vector<VerifyOption>& opts = {});
VerifyOption VerifyContext(const orvex::Context& ctx);
VerifyOption VerifyNamespace(std::string ns);

class Auth {
 public:
  virtual ~Auth() = default;

  // A new account for `id`.
  virtual Result<Account> Generate(const std::string& id,
                                   const std::vector<GenerateOption>& opts = {}) = 0;
  virtual Error Grant(const Rule& rule) = 0;
  // Applies `opts` to the options; the default provider never fails.
  virtual Error Init(const std::vector<Option>& opts = {}) = 0;
  // The account a token text stands for.
  virtual Result<Account> Inspect(const std::string& token) = 0;
  virtual std::string Name() const = 0;
  // A copy of the options.
  virtual auth::Options Options() const = 0;
  virtual Error Revoke(const Rule& rule) = 0;
  virtual Result<std::vector<Rule>> Rules(const std::vector<RulesOption>& opts = {}) = 0;
  virtual std::string String() const = 0;
  virtual Result<auth::Token> Token(const std::vector<TokenOption>& opts = {}) = 0;
  // Succeeds when `account` (null: no account) may access `resource`.
  virtual Error Verify(const Account* account, const Resource& resource,
                       const std::vector<VerifyOption>& opts = {}) = 0;
};

// The default provider with NewOptions(opts).
std::shared_ptr<Auth> NewAuth(const std::vector<Option>& opts = {});

// The process-wide provider: a default provider built on first use. Thread-safe.
std::shared_ptr<Auth> DefaultAuth();
// Replaces the process-wide provider (start-up only; safe against concurrent DefaultAuth calls).
// A null provider restores a fresh default provider. Components built earlier keep theirs.
void SetDefaultAuth(std::shared_ptr<Auth> a);

}  // namespace orvex::auth
