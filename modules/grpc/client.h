// The framework's gRPC client: client::Client over the C++ gRPC library's generic calls (raw
// byte buffers), with the default client's measurement, hook slots, deadline, attempts, retries
// and back-off, route lookup and selection, except that an attempt really calls the address.
//
//   auto c = orvex::grpcclient::NewClient({orvex::client::Retries(2),
//                                          orvex::client::Retry(orvex::grpcclient::RetryOnUnavailable)});
//   greeter::HelloRequest req;  greeter::HelloReply rsp;
//   req.set_name("bob");
//   orvex::Error err = c->Call(ctx, c->NewRequest("greeter", "Greeter.Hello", req), rsp,
//                              {orvex::client::WithAddress({"127.0.0.1:50051"})});
//
// Paths: an endpoint "Service.Method" is called as "/PACKAGE.Service/Method", PACKAGE being the
// protobuf package of the request body (none: "/Service/Method", which the framework's server
// routes by service name); an endpoint that starts with "/" is the full path itself. A stream's
// request has no body to send, but the body given to NewRequest still names the package.
//
// Content types: the call option's, else the request's, else the client's ContentType, else
// "application/grpc". The codec is the one Options::Codecs holds for it (cut at ";"), else the
// module's own: protobuf for "application/grpc" and "application/grpc+proto", raw JSON for
// "application/json". Any type other than "application/grpc" also goes out as the
// "x-content-type" header, which the framework's server reads.
//
// Headers: the context's outgoing metadata, then the call options' RequestMetadata, with keys
// lower-cased; entries the library would refuse (and the library's own names: content-type, te,
// host, user-agent, grpc-*) are dropped with one log line. The current request's id (the
// request-id hook's context value, else the incoming "X-Request-Id") goes out as x-request-id
// unless the metadata carries one. The server's response headers (and trailers) are copied into
// the call options' ResponseMetadata when it is set.
//
// Deadline and cancellation: the call's deadline (see Attempts) is the gRPC deadline (saturated);
// the end of the context cancels the call. A context that ended, or a deadline that passed, gives
// the timeout record {"di.reror.uziror", 408, the context error's text, "Request Timeout"}.
//
// Errors: a status whose message is a framework error record (what the framework's server sends)
// comes back as that record, so errors::FromError gives the caller the handler's id, code, detail
// and status. Any other status becomes a record with the service name as id, the message as
// detail and the status's HTTP-style code (UNAVAILABLE 503, NOT_FOUND 404, INTERNAL 500, ...).
// Connection failures are UNAVAILABLE (503): the address is reported to the selector with that
// error (unless a handler's record came with it), and RetryOnUnavailable retries them; other
// outcomes are reported without an error. A request over MaxMsgSize is refused before it is sent
// (413), a reply over it fails the call (429), a reply the codec cannot decode is a 500 record.
//
// Streams: Stream connects to the chosen address first (within DialTimeout), so an address that is
// down fails the attempt and the retry policy may pick another. Recv returns io::ErrEndOfInput()
// once the server ended the stream well, else its status as above; Send returns
// io::ErrEndOfInput() once the stream is over (Recv then tells how). Close cancels a stream that
// is not over and returns the stream's error (none when it ended well or Close ended it); a stream
// destroyed unclosed is closed the same way. A StreamTimeout context lives until then.
// A stream has a deadline unless asked for none: the context's, else StreamTimeout from the
// stream's start, which NewClient sets to DefaultStreamTimeout (30 s) unless `opts` set one; a
// StreamTimeout (or WithStreamTimeout) of zero is the one way to a stream without a deadline,
// for streams meant to outlive any bound (watches) whose ends the caller owns.
//
// Channels: one per address, created on first use and shared by every call and stream to it; at
// most Options::PoolSize (the least recently used one is dropped beyond that; calls under way keep
// theirs), those unused for PoolTTL are dropped when a new one is made, and all are released with
// the client. Channels ignore the HTTP proxy environment variables. They keep HTTP/2 keepalive on
// while calls are under way (KeepAlive), so a peer that went away without a word fails them with
// UNAVAILABLE instead of holding them until their deadline.
//
// TLS: with Options::TLSConfig (client::TLSConfig) every channel is TLS: the server's certificate
// is checked against `ca_file` (else the system's roots) and must name `server_name` (else the
// dialled host); `cert_file`/`key_file` (or the PEM `cert_chain`/`private_key`) are the client's
// own certificate for mutual TLS. Files are read again every `refresh_interval`, so renewed ones
// reach new connections. A setting the client cannot honour (see net::TLSConfig) makes Init
// return the error, and every call and stream fail with it: nothing falls back to plain text.
// Without TLSConfig, channels are plain text.
//
// Bearer tokens: CallOptions::AuthToken (client::AuthToken, client::WithAuthToken) goes out as
// "authorization: Bearer TOKEN" on every call and stream, replacing an "authorization" entry of
// the metadata. It is sent over TLS only: a token on a plain-text client is an error at Init (for
// the client's token) or of the call (for a call's), as is one a header cannot carry. No log
// line, span or error text of the client holds it.
//
// Attempts run on the calling thread: the back-off pause and the call both end when the context
// ends or the call's deadline passes: the context's, else RequestTimeout from the call's start
// (StreamTimeout, when set, for a stream's context). For a unary call that deadline is kept as a
// time, not as a derived context, so lookup, back-off and retry functions see the caller's context.
// There is no pause before the first attempt unless a Backoff option asks for one.
//
// Publishing is the default client's: encoded with the client's codecs and handed to the broker.
//
// Thread-safety: Call, Stream, Publish, BatchPublish, NewRequest and NewMessage may be called from
// any thread at once; Init must not run concurrently with them. A stream's Send and Recv may run
// on two threads at once (one each); Close and CloseSend on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "framework/base/context.h"
#include "framework/base/error.h"
#include "framework/base/result.h"
#include "framework/client/client.h"

namespace orvex::grpcclient {

// The largest reply message the client accepts, in bytes (default codec::DefaultMaxMsgSize); a
// larger one fails the call with a 429 record. Also the largest request it sends.
client::Option MaxMsgSize(int bytes);

// The retry policy for transport failures: retries an attempt that failed with UNAVAILABLE
// (connection refused, reset or unresolvable, a server going away; records with code 503), never
// anything else. Never fails.
Result<bool> RetryOnUnavailable(const orvex::Context& ctx, const std::shared_ptr<client::Request>& req,
                                int attempt, const Error& err);

// What NewClient puts in StreamTimeout before `opts`: the longest a stream lives unless the
// caller sets another bound, or zero for none. A plain variable, replaced only during start-up.
inline constinit std::chrono::nanoseconds DefaultStreamTimeout = std::chrono::seconds(30);

// HTTP/2 keepalive on the client's channels while calls or streams are under way: a PING after
// `time` without reads from the peer, the connection closed (its calls UNAVAILABLE) when the PING
// is not answered within `timeout`. A `time` of zero or less turns it off. Defaults
// DefaultKeepAliveTime and DefaultKeepAliveTimeout, taken when the client is built. Servers on
// the library's defaults count a PING without data sooner than 5 minutes after the last one as
// a strike (GOAWAY after the third); the library spaces its keepalive PINGs on a quiet
// connection to stay clear of that (a stream quiet for ten keepalive periods goes on: see
// KeepaliveOnAQuietStreamIsNoPingFlood in client_test.cc).
inline constinit std::chrono::nanoseconds DefaultKeepAliveTime = std::chrono::seconds(30);
inline constinit std::chrono::nanoseconds DefaultKeepAliveTimeout = std::chrono::seconds(10);
client::Option KeepAlive(std::chrono::nanoseconds time, std::chrono::nanoseconds timeout);

// A back-off with no pause before the first attempt and `inner`'s pause before each retry: the
// client's default, over client::DefaultBackoff().
client::BackoffFunc RetryBackoff(client::BackoffFunc inner);

// A client with client::NewOptions: Backoff RetryBackoff(client::DefaultBackoff()) and
// StreamTimeout DefaultStreamTimeout unless `opts` set them, then `opts` in order. Hooks are applied by Init, as for the default client.
// String() is "grpc".
std::shared_ptr<client::Client> NewClient(const std::vector<client::Option>& opts = {});

}  // namespace orvex::grpcclient
