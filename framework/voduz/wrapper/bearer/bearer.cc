/*
 * Lets a served call through only after its bearer token has been checked. The handler passes the
 * header to TokenOf, the token to Inspect and the resulting account to Verify; the first step that
 * fails returns its error record and next is not called.
 */
#include "framework/voduz/wrapper/bearer/bearer.h"

#include <cctype>
#include <string_view>
#include <utility>

#include "framework/auth/tokens.h"
#include "framework/errors/errors.h"
#include "framework/metadata/metadata.h"

namespace orvex::bearer {
namespace {

constexpr std::string_view kScheme = "bearer";

// The token of "Bearer TOKEN" (the scheme in any case, RFC 6750); empty for anything else.
std::string_view TokenOf(std::string_view header) {
  // The size test must come first so that header[6] exists. "Bearer" (6) and "Bearer " (7) both
  // stop here, since 7 <= 7.
  if (header.size() <= kScheme.size() + 1 || header[kScheme.size()] != ' ') return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  }
  // Extra blanks are dropped, so "Bearer  " (8) passes the size test yet gives an empty token,
  // which the caller rejects.
  std::string_view token = header.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return token;
}

Error Unauthenticated(std::string_view why) { return errors::New(kErrorID, std::string(why), 401); }

}  // namespace

server::HookHandler NewServerHandler(std::shared_ptr<auth::Auth> verifier) {
  return [verifier = std::move(verifier)](server::FuncHandler next) -> server::FuncHandler {
    return [verifier, next = std::move(next)](const Context& ctx, const std::shared_ptr<server::Request>& req,
                                              codec::AnyRef rsp) -> Error {
      if (!verifier) return Unauthenticated("no token verifier configured");
      auto [md, found] = metadata::FromIncomingContext(ctx);
      std::optional<std::string_view> header;
      if (found) header = md.Lookup("Authorization");
      if (!header) return Unauthenticated("missing bearer token");
      // The token is a view, not a copy, so it must not be read after the Del below.
      const std::string_view token = TokenOf(*header);
      if (token.empty()) return Unauthenticated("authorization is not a bearer token");
      auto account = verifier->Inspect(std::string(token));
      if (!account.ok()) return Unauthenticated("invalid bearer token");
      const auth::Resource resource{req->Service(), "service", req->Endpoint()};
      if (Error err = verifier->Verify(&*account, resource)) {
        return errors::New(kErrorID, fmt::format("account {} may not call {}", account->ID, req->Endpoint()), 403);
      }
      // The call's own map: the header goes before anything downstream can see it.
      md.Del("Authorization");
      // The account is moved out only here, after Verify and the 403 text have used it.
      return next(auth::NewAccountContext(ctx, std::move(account).value()), req, rsp);
    };
  };
}

}  // namespace orvex::bearer
