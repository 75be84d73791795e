/*
 * Authenticates callers against a fixed list of accounts, tokens and endpoints parsed from text.
 * Inspect maps a token to its account, and Verify then looks that account up again by ID to decide
 * on an endpoint. Both rely on NewTokenSetAuth having refused duplicate tokens and accounts. The
 * context helpers at the end carry the account along with a call.
 */
#include "framework/auth/tokens.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex::auth {
namespace {

struct Entry {
  std::string account;
  std::string token;
  std::vector<std::string> endpoints;  // empty: everything
};

bool Allows(const std::vector<std::string>& endpoints, std::string_view endpoint) {
  if (endpoints.empty()) return true;
  for (const std::string& e : endpoints) {
    if (e == "*" || e == endpoint) return true;
    // Drops only the star and keeps the dot: "greeter.*" becomes the prefix "greeter.", which
    // matches "greeter.Hello" but not "greeter2.Hello".
    if (e.ends_with(".*") && endpoint.starts_with(std::string_view(e).substr(0, e.size() - 1))) return true;
  }
  return false;
}

// The entries are fixed at construction, while Init changes opts_ in place without a lock.
class TokenSetAuth final : public Auth {
 public:
  TokenSetAuth(std::vector<Entry> entries, auth::Options opts)
      : entries_(std::move(entries)), base_(NewAuth()), opts_(std::move(opts)) {}

  Result<Account> Generate(const std::string& id, const std::vector<GenerateOption>& opts) override {
    return base_->Generate(id, opts);
  }
  Error Grant(const Rule& rule) override { return base_->Grant(rule); }
  Error Init(const std::vector<Option>& opts) override {
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    return {};
  }

  Result<Account> Inspect(const std::string& token) override {
    // Every entry is compared, so the time taken does not tell which one matched.
    const Entry* found = nullptr;
    for (const Entry& e : entries_) {
      const bool eq = ConstantTimeEqual(token, e.token);
      // No break here: leaving early would make the time depend on the position of the match.
      if (eq && found == nullptr) found = &e;
    }
    if (found == nullptr || token.empty()) return ErrInvalidToken();
    Account a;
    a.ID = found->account;
    a.Type = "token";
    a.Issuer = opts_.Issuer;
    a.Scopes = found->endpoints;
    return a;
  }

  std::string Name() const override { return opts_.Name; }
  auth::Options Options() const override { return opts_; }
  Error Revoke(const Rule& rule) override { return base_->Revoke(rule); }
  Result<std::vector<Rule>> Rules(const std::vector<RulesOption>& opts) override { return base_->Rules(opts); }
  std::string String() const override { return "tokens"; }
  Result<auth::Token> Token(const std::vector<TokenOption>& opts) override { return base_->Token(opts); }

  // The account's rights come from the set itself, not from the record handed in.
  Error Verify(const Account* account, const Resource& resource, const std::vector<VerifyOption>&) override {
    if (account == nullptr) return ErrForbidden();
    for (const Entry& e : entries_) {
      // Accounts are unique, so the first match decides. Scopes in the record are ignored, and
      // editing them grants nothing.
      if (e.account == account->ID) return Allows(e.endpoints, resource.Endpoint) ? Error() : ErrForbidden();
    }
    return ErrForbidden();
  }

 private:
  const std::vector<Entry> entries_;
  const std::shared_ptr<Auth> base_;  // the default provider, for what a token set does not do
  auth::Options opts_;
};

struct AccountKey {};

}  // namespace

// The number of rounds depends on b alone, so Inspect passes the stored token there and the
// presented text second to none in length adds no rounds.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Walks all of `b`; bytes of `a` beyond its end read as 0, and a length difference counts.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    // OR keeps every earlier difference: "abc" against "abd" leaves 7 from the last byte, and no
    // later equal byte can clear it.
    diff |= static_cast<unsigned>(x ^ static_cast<unsigned char>(b[i]));
  }
  // Through a volatile, so the compiler cannot stop at the first difference.
  volatile unsigned result = diff;
  return result == 0;
}

// One account per line, fields split by whitespace: "client TOKEN greeter.*" limits the account to
// that prefix, and "client TOKEN" alone allows every endpoint.
Result<std::shared_ptr<Auth>> NewTokenSetAuth(std::string_view text, const std::vector<Option>& opts) {
  std::vector<Entry> entries;
  std::unordered_set<std::string> tokens;
  std::unordered_set<std::string> accounts;
  std::istringstream in{std::string(text)};
  std::string line;
  // Counts blank and comment lines too, so the number in an error is the line's place in the text.
  for (int n = 1; std::getline(in, line); ++n) {
    std::istringstream fields(line);
    Entry e;
    // A blank line yields no first field and is skipped. Only a '#' that starts the first field
    // marks a comment; later in a line it is read as part of a token or endpoint.
    if (!(fields >> e.account) || e.account.starts_with('#')) continue;
    if (!(fields >> e.token)) return Error::New(fmt::format("token file: line {}: an account without a token", n));
    for (std::string ep; fields >> ep;) e.endpoints.push_back(ep);
    // Two accounts sharing a token could not be told apart by Inspect. The message gives the line,
    // not the token.
    if (!tokens.insert(e.token).second) return Error::New(fmt::format("token file: line {}: a token listed twice", n));
    // Verify stops at the first entry of an account, so the endpoints of a second one would be
    // ignored.
    if (!accounts.insert(e.account).second) {
      return Error::New(fmt::format("token file: line {}: account {} listed twice", n, e.account));
    }
    entries.push_back(std::move(e));
  }
  // A text with only blanks and comments is an error here, rather than a provider that rejects
  // every token.
  if (entries.empty()) return Error::New("token file: no account");
  return std::shared_ptr<Auth>(std::make_shared<TokenSetAuth>(std::move(entries), auth::NewOptions(opts)));
}

Result<std::shared_ptr<Auth>> NewTokenFileAuth(const std::string& path, const std::vector<Option>& opts) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(fmt::format("token file {}: cannot be read", path));
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) return Error::New(fmt::format("token file {}: cannot be read", path));
  auto a = NewTokenSetAuth(text.str(), opts);
  // Puts the path in front of the parser's message, which knows only the line number.
  if (!a.ok()) return Error::New(fmt::format("{}: {}", path, a.error().Text()));
  return a;
}

// Null when the context is absent or holds no account; Verify answers a null account with
// ErrForbidden.
const Account* AccountFromContext(const orvex::Context& ctx) {
  if (ctx.IsAbsent()) return nullptr;
  return ctx.Value<AccountKey, Account>();
}

orvex::Context NewAccountContext(const orvex::Context& ctx, Account account) {
  // An absent context cannot be relied on as a parent, so the value then hangs on a background
  // one.
  return WithValue<AccountKey>(ctx.IsAbsent() ? Background() : ctx, std::move(account));
}

}  // namespace orvex::auth
