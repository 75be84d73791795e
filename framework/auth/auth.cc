/*
 * Turns accounts, tokens and resources into JSON and back, builds option records, and supplies the
 * provider used when no other is set. Token times pass through FormatTime and ParseTime, which
 * work in UTC. Each option function returns a closure that writes its values into a record; Build
 * runs such closures in order over a record of defaults. NewAuth hands the finished Options to a
 * NoopAuth, and the process-wide provider lives in one slot, which DefaultAuth reads and
 * SetDefaultAuth replaces.
 */
#include "framework/auth/auth.h"
#include "framework/base/default_slot.h"

#include <fmt/format.h>
#include "framework/codec/json.h"

#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

namespace orvex::auth {

// The function-local static is built once, on the first call, even when threads race for it, so
// the returned reference stays valid for later callers.
const Error& ErrInvalidToken() {
  static const Error e = Error::New("invalid token provided");
  return e;
}

const Error& ErrForbidden() {
  static const Error e = Error::New("resource forbidden");
  return e;
}

bool Token::Expired() const {
  using std::chrono::floor;
  using std::chrono::seconds;
  // Both sides are floored to whole seconds, so a token expiring at 10.2 s is still good at 10.9 s
  // and expired at 11.0 s. An Expiry left at its default is the epoch, which counts as expired.
  return floor<seconds>(Expiry.time_since_epoch()) <
         floor<seconds>(Clock::now().time_since_epoch());
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to get the floor;
  // year -1 then falls in era -1 and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. *out is written only on
// success, and text that is too short fails before any character is read.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatTime(Token::Clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not truncation, keeps the time of day non-negative before 1970: one nanosecond before
  // the epoch becomes day -1 at 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (int64_t frac = tod.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000000 ns
    // becomes "005000000", then "005" once the trailing zeros go. As frac is not zero, a digit to
    // keep is always found.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<Token::Clock::time_point> ParseTime(std::string_view s) {
  const Error bad = Errorf("parsing time \"{}\": not RFC 3339", s);
  int year, month, day, hour, minute, second;
  // The length test must come before the indexed reads of the separators. Twenty characters is the
  // shortest accepted form, as in "2024-05-01T10:00:00Z".
  if (!ParseDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' ||
      !ParseDigits(s, 5, 2, &month) || s[7] != '-' || !ParseDigits(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, &hour) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, &minute) || s[16] != ':' || !ParseDigits(s, 17, 2, &second)) {
    return bad;
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute, so
  // 23:59:60 reads as 00:00:00 of the following day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad;
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer fractions are truncated to
      // nanoseconds and frac_ns stays below one billion.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, and eight
    // multiplications make it 500000000.
    for (size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, &om)) {
      return bad;
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // "10:00:00+02:00" has an offset of 7200 s and means 08:00:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return bad;
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_s;
  return Token::Clock::time_point(std::chrono::duration_cast<Token::Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns)));
}

void to_json(nlohmann::json& j, const Account& a) {
  nlohmann::json md = nlohmann::json::object();
  for (const auto& [k, v] : a.Metadata) md[k] = v;
  j = nlohmann::json{{"id", a.ID},     {"type", a.Type},     {"issuer", a.Issuer},
                     {"metadata", md}, {"scopes", a.Scopes}, {"secret", a.Secret}};
}

// An absent key yields an empty field, while a key that is present with the wrong type, null
// included, makes value() throw. Metadata is more lenient: if it is missing or not an object it is
// left empty, but a non-string value inside it still throws.
void from_json(const nlohmann::json& j, Account& a) {
  a.ID = j.value("id", std::string());
  a.Type = j.value("type", std::string());
  a.Issuer = j.value("issuer", std::string());
  // Cleared first so that entries already in the target account do not survive when the JSON
  // brings no metadata.
  a.Metadata = metadata::Metadata();
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    a.Metadata = metadata::New(it->size());
    for (const auto& [k, v] : it->items()) a.Metadata.Raw()[k] = v.get<std::string>();
  }
  a.Scopes = j.value("scopes", std::vector<std::string>());
  a.Secret = j.value("secret", std::string());
}

void to_json(nlohmann::json& j, const Token& t) {
  j = nlohmann::json{{"access_token", t.AccessToken},
                     {"refresh_token", t.RefreshToken},
                     {"created", FormatTime(t.Created)},
                     {"expiry", FormatTime(t.Expiry)}};
}

void from_json(const nlohmann::json& j, Token& t) {
  t.AccessToken = j.value("access_token", std::string());
  t.RefreshToken = j.value("refresh_token", std::string());
  // An absent or null time becomes the epoch, the same value a default Token holds. Text that does
  // not parse throws.
  auto time_of = [&](const char* key) -> Token::Clock::time_point {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    auto parsed = ParseTime(it->get<std::string>());
    if (!parsed.ok()) {
      // from_json has no return value to carry an Error, so the failure leaves as nlohmann's own
      // exception type, which callers that catch its errors already handle. Fields assigned before
      // the throw keep their new values.
      throw nlohmann::json::other_error::create(501, parsed.error().Text(), &j);
    }
    return *parsed;
  };
  t.Created = time_of("created");
  t.Expiry = time_of("expiry");
}

void to_json(nlohmann::json& j, const Resource& r) {
  j = nlohmann::json{{"name", r.Name}, {"type", r.Type}, {"endpoint", r.Endpoint}};
}

void from_json(const nlohmann::json& j, Resource& r) {
  r.Name = j.value("name", std::string());
  r.Type = j.value("type", std::string());
  r.Endpoint = j.value("endpoint", std::string());
}

namespace {
// Applies options in order to a record taken by value, so a later option overrides an earlier one
// on the same field. Empty functions are skipped, since calling one would throw
// std::bad_function_call.
template <typename O, typename F>
O Build(O o, const std::vector<F>& opts) {
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}
}  // namespace

Options NewOptions(const std::vector<Option>& opts) {
  Options o;
  // The defaults go in before the options run, so an option can replace any of them, even with
  // null.
  o.Logger = logger::DefaultLogger();
  o.Meter = meter::DefaultMeter();
  o.Tracer = tracer::DefaultTracer();
  return Build(std::move(o), opts);
}

// The closure owns its string and copies it out on each call instead of moving it, so one Option
// can be applied to several records. The option functions below follow the same pattern.
Option Name(std::string name) {
  return [name = std::move(name)](Options& o) { o.Name = name; };
}
Option Issuer(std::string issuer) {
  return [issuer = std::move(issuer)](Options& o) { o.Issuer = issuer; };
}
Option Credentials(std::string id, std::string secret) {
  return [id = std::move(id), secret = std::move(secret)](Options& o) {
    o.ID = id;
    o.Secret = secret;
  };
}
// Only the pointer is copied, so every Options record this is applied to shares the one token
// object.
Option ClientToken(std::shared_ptr<auth::Token> token) {
  return [token = std::move(token)](Options& o) { o.Token = token; };
}
Option PublicKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.PublicKey = key; };
}
Option PrivateKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.PrivateKey = key; };
}
Option LoginURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.LoginURL = url; };
}
Option Store(std::shared_ptr<store::Store> s) {
  return [s = std::move(s)](Options& o) { o.Store = s; };
}
Option Addrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](Options& o) { o.Addrs = addrs; };
}
Option Logger(std::shared_ptr<logger::Logger> l) {
  return [l = std::move(l)](Options& o) { o.Logger = l; };
}
Option Meter(std::shared_ptr<meter::Meter> m) {
  return [m = std::move(m)](Options& o) { o.Meter = m; };
}
Option Tracer(std::shared_ptr<tracer::Tracer> t) {
  return [t = std::move(t)](Options& o) { o.Tracer = t; };
}
Option Context(const orvex::Context& ctx) {
  return [ctx](Options& o) { o.Context = ctx; };
}

// Unlike NewOptions, this and the three builders below start from a value-initialised record and
// read no process-wide state.
GenerateOptions NewGenerateOptions(const std::vector<GenerateOption>& opts) {
  return Build(GenerateOptions{}, opts);
}
GenerateOption WithMetadata(metadata::Metadata md) {
  return [md = std::move(md)](GenerateOptions& o) { o.Metadata = md; };
}
GenerateOption WithScopes(std::vector<std::string> scopes) {
  return [scopes = std::move(scopes)](GenerateOptions& o) { o.Scopes = scopes; };
}
GenerateOption WithProvider(std::string provider) {
  return [provider = std::move(provider)](GenerateOptions& o) { o.Provider = provider; };
}
GenerateOption WithType(std::string type) {
  return [type = std::move(type)](GenerateOptions& o) { o.Type = type; };
}
GenerateOption WithSecret(std::string secret) {
  return [secret = std::move(secret)](GenerateOptions& o) { o.Secret = secret; };
}
GenerateOption WithIssuer(std::string issuer) {
  return [issuer = std::move(issuer)](GenerateOptions& o) { o.Issuer = issuer; };
}

TokenOptions NewTokenOptions(const std::vector<TokenOption>& opts) {
  return Build(TokenOptions{}, opts);
}
TokenOption WithCredentials(std::string id, std::string secret) {
  return [id = std::move(id), secret = std::move(secret)](TokenOptions& o) {
    o.ID = id;
    o.Secret = secret;
  };
}
TokenOption WithToken(std::string refresh_token) {
  return [rt = std::move(refresh_token)](TokenOptions& o) { o.RefreshToken = rt; };
}
TokenOption WithExpiry(std::chrono::nanoseconds expiry) {
  return [expiry](TokenOptions& o) { o.Expiry = expiry; };
}
TokenOption WithTokenIssuer(std::string issuer) {
  return [issuer = std::move(issuer)](TokenOptions& o) { o.Issuer = issuer; };
}

RulesOptions NewRulesOptions(const std::vector<RulesOption>& opts) {
  return Build(RulesOptions{}, opts);
}
RulesOption RulesContext(const orvex::Context& ctx) {
  return [ctx](RulesOptions& o) { o.Context = ctx; };
}
RulesOption RulesNamespace(std::string ns) {
  return [ns = std::move(ns)](RulesOptions& o) { o.Namespace = ns; };
}

VerifyOptions NewVerifyOptions(const std::vector<VerifyOption>& opts) {
  return Build(VerifyOptions{}, opts);
}
VerifyOption VerifyContext(const orvex::Context& ctx) {
  return [ctx](VerifyOptions& o) { o.Context = ctx; };
}
VerifyOption VerifyNamespace(std::string ns) {
  return [ns = std::move(ns)](VerifyOptions& o) { o.Namespace = ns; };
}

namespace {

// opts_ is the only state and has no lock: Init writes it while Generate, Name and Options read
// it, hence the rule that Init must not overlap other calls.
class NoopAuth : public Auth {
 public:
  explicit NoopAuth(auth::Options opts) : opts_(std::move(opts)) {}

  // Builds the account from the call's options and stores nothing, so Inspect can't find it later.
  // The issuer comes from the provider's own options.
  Result<Account> Generate(const std::string& id,
                           const std::vector<GenerateOption>& opts) override {
    GenerateOptions g = NewGenerateOptions(opts);
    Account a;
    a.ID = id;
    a.Secret = g.Secret;
    a.Metadata = g.Metadata;
    a.Scopes = g.Scopes;
    a.Issuer = opts_.Issuer;
    return a;
  }
  Error Grant(const Rule&) override { return {}; }
  Error Init(const std::vector<Option>& opts) override {
    // Options are laid over the current ones without a reset, so fields that no option touches
    // keep their values.
    for (const auto& fn : opts) {
      if (fn) fn(opts_);
    }
    return {};
  }
  Result<Account> Inspect(const std::string&) override { return ErrInvalidToken(); }
  std::string Name() const override { return opts_.Name; }
  auth::Options Options() const override { return opts_; }
  Error Revoke(const Rule&) override { return {}; }
  Result<std::vector<Rule>> Rules(const std::vector<RulesOption>&) override {
    return std::vector<Rule>{};
  }
  std::string String() const override { return "noop"; }
  // The token's Expiry is the epoch, so Expired() reports true for it at once.
  Result<auth::Token> Token(const std::vector<TokenOption>&) override { return auth::Token{}; }
  Error Verify(const Account*, const Resource&, const std::vector<VerifyOption>&) override {
    return ErrForbidden();
  }

 private:
  auth::Options opts_;
};

// The static is created on first use, which avoids depending on initialisation order between
// source files. The lambda is there because NewAuth takes a parameter, while the slot's factory is
// called without arguments.
orvex::DefaultSlot<Auth>& Slot() {
  static orvex::DefaultSlot<Auth> slot([]() -> std::shared_ptr<Auth> { return NewAuth(); });
  return slot;
}

}  // namespace

// The logger, meter and tracer are picked up here, once. Replacing a process-wide default later
// does not reach this provider, so set those defaults before the first call to DefaultAuth, or
// pass new ones through Init.
std::shared_ptr<Auth> NewAuth(const std::vector<Option>& opts) {
  return std::make_shared<NoopAuth>(NewOptions(opts));
}

std::shared_ptr<Auth> DefaultAuth() {
  return Slot().Get();
}

void SetDefaultAuth(std::shared_ptr<Auth> a) {
  Slot().Set(std::move(a));
}

}  // namespace orvex::auth
