// A provider that knows a fixed set of bearer tokens, read from a file, and the context slot in
// which a server hook leaves the account a call authenticated as.
//
// Token file: one account per line, "ACCOUNT TOKEN [ENDPOINT ...]", fields separated by blanks;
// empty lines and lines starting with "#" are skipped. ENDPOINT is "Service.Method",
// "Service.*" or "*"; an account with none may call everything.
//
//   # ACCOUNT  TOKEN                      ENDPOINTS
//   ci-bot     4f3c...e1                  Greeter.Hello
//   admin      9a7d...02
//
// Inspect(token) finds the account of a token, comparing it with every token of the set in
// time that does not depend on where the texts differ; the account it returns carries no
// secret. Verify(account, resource) grants what the account's line lists for
// resource.Endpoint and fails with ErrForbidden() otherwise. No error text ever holds a token.
//
// Thread-safety: every operation may be called from any thread at once (the set is fixed when
// the provider is made); Init must not run concurrently with the others.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/auth/auth.h"
#include "framework/base/context.h"
#include "framework/base/result.h"

namespace orvex::auth {

// True when `a` and `b` are equal, in time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The provider for the token file at `path` ("tokens" is its String()). Fails when the file
// cannot be read, holds no account, a line is malformed (the error names its line number, not
// its text) or a token or account appears twice.
Result<std::shared_ptr<Auth>> NewTokenFileAuth(const std::string& path, const std::vector<Option>& opts = {});
// The same from the file's text (for tests and embedded sets).
Result<std::shared_ptr<Auth>> NewTokenSetAuth(std::string_view text, const std::vector<Option>& opts = {});

// The account a call authenticated as (null when none did). Any thread.
const Account* AccountFromContext(const orvex::Context& ctx);
orvex::Context NewAccountContext(const orvex::Context& ctx, Account account);

}  // namespace orvex::auth
