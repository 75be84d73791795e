// The framework's structured error record: an identifier, a detail, an HTTP-style status text
// and code, with a fixed one-line JSON text form that crosses the RPC boundary.
//
// A record travels as an orvex::Error that carries it (the constructors below return one), so
// that callers and the gRPC server module recognise it with err.As<errors::Error>():
//
//   orvex::Error err = errors::BadRequest("greeter", "name {} is too long", name);
//   if (const errors::Error* rec = err.As<errors::Error>()) use(rec->Code);
//
// Concurrency: a record has no lock. A record inside an orvex::Error is immutable and may be read
// from any thread. A record held by value may be read by several threads at once; Reset,
// Unmarshal and UnmarshalJSON write it and need exclusive use.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "framework/base/error.h"

namespace orvex::errors {

class Error final : public orvex::ErrorValue {
 public:
  std::string ID;      // the failing party: a service name or topic
  std::string Detail;  // the error message
  std::string Status;  // HTTP status text matching Code ("Bad Request")
  int32_t Code = 0;    // HTTP-style status code (400)

  Error() = default;
  Error(std::string id, std::string detail, std::string status, int32_t code)
      : ID(std::move(id)), Detail(std::move(detail)), Status(std::move(status)), Code(code) {}

  // The error text: the record as valid, compact JSON with HTML-safe escaping. Whenever String()
  // is valid JSON this is String() with "<", ">", "&", U+2028 and U+2029 inside strings written
  // as \u003c, \u003e, \u0026, \u2028, \u2029. A field holding an apostrophe or a control
  // character makes String() invalid JSON; this text then writes the apostrophe unescaped and
  // control characters as JSON escapes (\n, \u0001), so the message is never lost.
  std::string Text() const override;

  // The text form, String(); never fails.
  std::string Marshal() const { return String(); }
  std::string MarshalJSON() const { return String(); }
  // Marks the record as acceptable where protobuf-message-like values are expected.
  void ProtoMessage() const {}
  // Empties every field and sets Code to 0.
  void Reset();

  // The text form, exactly {"Id":"%s","Detail":"%s","Status":"%s","Code":%d}. Each field is
  // read as UTF-8 (a byte that is not valid UTF-8 becomes U+FFFD) and only '"', '\'' and '\\'
  // get a backslash in front; everything else, control characters included, is written as is.
  std::string String() const;

  // Reads a text form into this record, storing values as they stand (escapes are not undone).
  // Data of 40 bytes or fewer: the error "invalid data", nothing changed. Otherwise the data
  // without its first and last byte is split at every ',' and each piece at every ':' (empty
  // parts dropped, no quoting, so a value is cut at its first ':' or ','); keys "Id"/"id",
  // "Detail"/"detail", "Status"/"status" and "Code"/"code" (with their quotes) set the fields,
  // values with surrounding '"' trimmed; empty values and other keys are skipped. A code that
  // is not a base-10 32-bit integer returns `parsing "VALUE": invalid syntax` or
  // `... value out of range` at once, keeping the fields already set. Fields absent from the
  // data keep their values.
  orvex::Error Unmarshal(std::string_view data);
  orvex::Error UnmarshalJSON(std::string_view data) { return Unmarshal(data); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.ID == b.ID && a.Detail == b.Detail && a.Status == b.Status && a.Code == b.Code;
  }
};

// The standard HTTP reason phrase of `code` ("Not Found"); empty for a code that has none.
std::string_view StatusText(int32_t code);

// A record with Status = StatusText(code).
orvex::Error New(std::string id, std::string detail, int32_t code);

// Records for the status kinds a handler returns, each with its HTTP-style code and status text.
// Detail is `format` formatted with `args` (fmt syntax); ID names the failing party (the service).
// A handler returns one and the gRPC server sends the call's status below, with the record
// itself as the status message, so a framework client gets the record back whole (ID, Code,
// Status, Detail) whatever the status code.
//
//   | helper              | code | status                | gRPC status on the wire       |
//   |---------------------|------|-----------------------|-------------------------------|
//   | BadRequest          | 400  | Bad Request           | INVALID_ARGUMENT              |
//   | Unauthorized        | 401  | Unauthorized          | UNAUTHENTICATED               |
//   | Forbidden           | 403  | Forbidden             | PERMISSION_DENIED             |
//   | NotFound            | 404  | Not Found             | NOT_FOUND                     |
//   | MethodNotAllowed    | 405  | Method Not Allowed    | UNKNOWN                       |
//   | Timeout             | 408  | Request Timeout       | DEADLINE_EXCEEDED             |
//   | Conflict            | 409  | Conflict              | ALREADY_EXISTS                |
//   | PreconditionFailed  | 412  | Precondition Failed   | FAILED_PRECONDITION           |
//   | TooManyRequests     | 429  | Too Many Requests     | UNKNOWN (the record says 429) |
//   | InternalServerError | 500  | Internal Server Error | INTERNAL                      |
//   | NotImplemented      | 501  | Not Implemented       | UNIMPLEMENTED                 |
//   | BadGateway          | 502  | Bad Gateway           | UNKNOWN (the record says 502) |
//   | ServiceUnavailable  | 503  | Service Unavailable   | UNAVAILABLE                   |
//   | GatewayTimeout      | 504  | Gateway Timeout       | UNKNOWN (the record says 504) |
//
// The server's code table is fixed: a code it does not list goes out as UNKNOWN, and a peer that
// reads only the gRPC code (not the record) sees that. New(id, detail, code) makes any other code.
#define ORVEX_ERRORS_HELPER(NAME, STATUS, CODE)                                                   \
  template <typename... Args>                                                                     \
  orvex::Error NAME(std::string id, fmt::format_string<Args...> format, Args&&... args) {        \
    return orvex::Error::Make<Error>(std::move(id),                                               \
                                     fmt::format(format, std::forward<Args>(args)...), STATUS,   \
                                     CODE);                                                       \
  }
ORVEX_ERRORS_HELPER(BadRequest, "Bad Request", 400)
ORVEX_ERRORS_HELPER(Unauthorized, "Unauthorized", 401)
ORVEX_ERRORS_HELPER(Forbidden, "Forbidden", 403)
ORVEX_ERRORS_HELPER(NotFound, "Not Found", 404)
ORVEX_ERRORS_HELPER(MethodNotAllowed, "Method Not Allowed", 405)
ORVEX_ERRORS_HELPER(Timeout, "Request Timeout", 408)
ORVEX_ERRORS_HELPER(Conflict, "Conflict", 409)
ORVEX_ERRORS_HELPER(PreconditionFailed, "Precondition Failed", 412)
ORVEX_ERRORS_HELPER(TooManyRequests, "Too Many Requests", 429)
ORVEX_ERRORS_HELPER(InternalServerError, "Internal Server Error", 500)
ORVEX_ERRORS_HELPER(NotImplemented, "Not Implemented", 501)
ORVEX_ERRORS_HELPER(BadGateway, "Bad Gateway", 502)
ORVEX_ERRORS_HELPER(ServiceUnavailable, "Service Unavailable", 503)
ORVEX_ERRORS_HELPER(GatewayTimeout, "Gateway Timeout", 504)
#undef ORVEX_ERRORS_HELPER

// A new record read from `text`; never fails. The text must be one valid JSON value (JSON white
// space around it allowed; a byte-order mark, invalid UTF-8 and unpaired \u surrogate escapes
// are not valid) of more than 40 bytes; an object's fields are read as JSON, in the text's
// order, so a value keeps every character (colons, commas, escapes undone): "Id"/"id",
// "Detail"/"detail", "Status"/"status", and "Code"/"code", a base-10 32-bit integer, bare or
// quoted. Other keys and empty values are skipped; a value that is not an object has no fields.
// When the text is not such JSON, or the code is not such an integer, Detail is set to the whole
// `text` (fields read before a bad code stay).
Error Parse(std::string_view text);

// The record behind `err`: no error gives no error; an error whose own payload is a record (not
// one wrapped inside another error) is returned as it is, the same record; any other error gives
// a new error carrying Parse(err.Text()). A non-empty result always carries a record at its top.
orvex::Error FromError(const orvex::Error& err);

// JSON through nlohmann::json, for codecs. to_json gives the object of Text() (keys sorted by
// nlohmann). from_json reads an object's fields as Parse does (keys in nlohmann's order) and
// throws std::runtime_error with the error text when the value's compact dump has 40 bytes or
// fewer ("invalid data") or its code is not a 32-bit integer.
void to_json(nlohmann::json& j, const Error& e);
void from_json(const nlohmann::json& j, Error& e);

}  // namespace orvex::errors
