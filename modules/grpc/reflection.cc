/*
 * Answers gRPC server reflection requests under two protocol names from one implementation.
 * Requests and responses are read and written as protobuf wire bytes by small helpers here,
 * without generated message classes. ReflectionService keeps one Endpoint per name and requests a
 * stream on each; when a call arrives, Arrived asks for the next and registers the stream, which
 * then alternates between reading, Answer and writing. Serve must run before a stream is
 * requested, since it sets the route and the call counter that RequestStream uses. The service's
 * lock guards the list of names, the open streams and the ending flag.
 */
#include "modules/grpc/reflection.h"
#include "modules/grpc/internal/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "modules/grpc/internal/byte_buffer.h"
#include "modules/grpc/internal/dispatch.h"
#include "modules/grpc/internal/stream_reactor.h"

namespace orvex::grpcserver {
namespace {

using google::protobuf::internal::WireFormatLite;

struct ReflectionKey {};
struct ReflectionSetting {
  const google::protobuf::DescriptorPool* pool;
};

constexpr const char* kV1Alpha = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
constexpr const char* kV1 = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

// Status codes carried in an ErrorResponse (the gRPC code numbers).
constexpr int kNotFound = 5;
constexpr int kUnimplemented = 12;

// Protobuf wire encoding of the few field kinds the responses use.
void PutVarint(std::string* out, uint64_t v) {
  // Seven bits a byte, lowest first, with the high bit set on all but the last. 300 becomes 0xAC
  // 0x02: the cast keeps the low eight bits of 300 | 0x80, then 300 >> 7 leaves 2.
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}
// Writes the field even when `data` is empty, so an empty host or service list still appears.
// Field 1 with "ab" gives 0A 02 61 62.
void PutBytes(std::string* out, int field, std::string_view data) {
  PutVarint(out, WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  PutVarint(out, data.size());
  out->append(data);
}
void PutInt32(std::string* out, int field, int32_t v) {
  PutVarint(out, WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_VARINT));
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));  // negatives take ten bytes
}

// A parsed ServerReflectionRequest: the host and the one request of its oneof (the last given).
struct Request {
  // kNone remains when the request sets none of the fields 3 to 7, and is answered with an error.
  enum Kind { kNone, kFileByName, kFileContainingSymbol, kFileContainingExtension, kAllExtensionNumbers, kListServices };
  std::string host;
  Kind kind = kNone;
  std::string text;  // the file name, symbol or type name
  int32_t extension_number = 0;
};

// Reads the nested message of field 5 into `text` and `extension_number`. On false, `req` may be
// half filled; ParseRequest then drops it as a whole.
bool ParseExtensionRequest(const std::string& bytes, Request* req) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  // An earlier field of the request may have left values here, and fields missing from this
  // message must read as empty and zero.
  req->text.clear();
  req->extension_number = 0;
  for (;;) {
    // The end has to be tested first, because ReadTag returns 0 both at the end and for a bad tag.
    if (in.ExpectAtEnd()) return true;
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;  // not a tag
    bool ok;
    // The whole tag is compared, so a known number with another wire type is skipped like an
    // unknown field.
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
      ok = WireFormatLite::ReadString(&in, &req->text);
    } else if (tag == WireFormatLite::MakeTag(2, WireFormatLite::WIRETYPE_VARINT)) {
      ok = WireFormatLite::ReadPrimitive<int32_t, WireFormatLite::TYPE_INT32>(&in, &req->extension_number);
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) return false;
  }
}

// Returns nullopt for bytes that are not a well-formed message; an empty input is well formed and
// gives kNone.
std::optional<Request> ParseRequest(const std::string& bytes) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  Request req;
  for (;;) {
    if (in.ExpectAtEnd()) return req;
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return std::nullopt;  // not a tag
    const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    bool ok = true;
    if (delimited && field == 1) {
      ok = WireFormatLite::ReadString(&in, &req.host);
    } else if (delimited && field >= 3 && field <= 7) {
      std::string value;
      ok = WireFormatLite::ReadString(&in, &value);
      static constexpr Request::Kind kKinds[] = {Request::kFileByName, Request::kFileContainingSymbol,
                                                 Request::kFileContainingExtension,
                                                 Request::kAllExtensionNumbers, Request::kListServices};
      // Fields 3 to 7 index the table from 0: field 4 gives kKinds[1], kFileContainingSymbol. Each
      // later one overwrites the kind, text and number of the one before.
      req.kind = kKinds[field - 3];
      if (ok && req.kind == Request::kFileContainingExtension) {
        ok = ParseExtensionRequest(value, &req);
      } else {
        req.text = std::move(value);
        req.extension_number = 0;
      }
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) return std::nullopt;
  }
}

// A FileDescriptorResponse: `file` first, then every file it imports, directly or not, once.
std::string FileResponse(const google::protobuf::FileDescriptor* file) {
  std::string out;
  // `seen` starts with the file itself and gains a file when it is queued, so a shared import goes
  // out once. If a imports b and c, which both import d, the order is a, b, c, d.
  std::set<const google::protobuf::FileDescriptor*> seen{file};
  std::deque<const google::protobuf::FileDescriptor*> queue{file};
  while (!queue.empty()) {
    const google::protobuf::FileDescriptor* f = queue.front();
    queue.pop_front();
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    PutBytes(&out, 1, proto.SerializeAsString());
    for (int i = 0; i < f->dependency_count(); ++i) {
      if (seen.insert(f->dependency(i)).second) queue.push_back(f->dependency(i));
    }
  }
  return out;
}

std::string ErrorResponse(int code, std::string_view message) {
  std::string out;
  PutInt32(&out, 1, code);
  PutBytes(&out, 2, message);
  return out;
}

// The descriptors of the two protocols this module serves itself (health and reflection, under
// both of its names), so that a client that describes every listed service finds them too. The
// program's own pool wins where it has them.
constexpr std::string_view kHealthFile = R"pb(
  name: "grpc/health/v1/health.proto"
  package: "grpc.health.v1"
  syntax: "proto3"
  message_type {
    name: "HealthCheckRequest"
    field { name: "service" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  }
  message_type {
    name: "HealthCheckResponse"
    field {
      name: "status" number: 1 label: LABEL_OPTIONAL type: TYPE_ENUM
      type_name: ".grpc.health.v1.HealthCheckResponse.ServingStatus"
    }
    enum_type {
      name: "ServingStatus"
      value { name: "UNKNOWN" number: 0 }
      value { name: "SERVING" number: 1 }
      value { name: "NOT_SERVING" number: 2 }
      value { name: "SERVICE_UNKNOWN" number: 3 }
    }
  }
  service {
    name: "Health"
    method {
      name: "Check"
      input_type: ".grpc.health.v1.HealthCheckRequest"
      output_type: ".grpc.health.v1.HealthCheckResponse"
    }
    method {
      name: "Watch"
      input_type: ".grpc.health.v1.HealthCheckRequest"
      output_type: ".grpc.health.v1.HealthCheckResponse"
      server_streaming: true
    }
  }
)pb";

// PKG stands for the package, grpc.reflection.v1alpha or grpc.reflection.v1.
constexpr std::string_view kReflectionFile = R"pb(
  package: "PKG"
  syntax: "proto3"
  message_type {
    name: "ServerReflectionRequest"
    field { name: "host" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "file_by_filename" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "file_containing_symbol" number: 4 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field {
      name: "file_containing_extension" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.ExtensionRequest" oneof_index: 0
    }
    field { name: "all_extension_numbers_of_type" number: 6 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "list_services" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    oneof_decl { name: "message_request" }
  }
  message_type {
    name: "ExtensionRequest"
    field { name: "containing_type" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "extension_number" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
  }
  message_type {
    name: "ServerReflectionResponse"
    field { name: "valid_host" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field {
      name: "original_request" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.ServerReflectionRequest"
    }
    field {
      name: "file_descriptor_response" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.FileDescriptorResponse" oneof_index: 0
    }
    field {
      name: "all_extension_numbers_response" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.ExtensionNumberResponse" oneof_index: 0
    }
    field {
      name: "list_services_response" number: 6 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.ListServiceResponse" oneof_index: 0
    }
    field {
      name: "error_response" number: 7 label: LABEL_OPTIONAL type: TYPE_MESSAGE
      type_name: ".PKG.ErrorResponse" oneof_index: 0
    }
    oneof_decl { name: "message_response" }
  }
  message_type {
    name: "FileDescriptorResponse"
    field { name: "file_descriptor_proto" number: 1 label: LABEL_REPEATED type: TYPE_BYTES }
  }
  message_type {
    name: "ExtensionNumberResponse"
    field { name: "base_type_name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "extension_number" number: 2 label: LABEL_REPEATED type: TYPE_INT32 }
  }
  message_type {
    name: "ListServiceResponse"
    field { name: "service" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".PKG.ServiceResponse" }
  }
  message_type {
    name: "ServiceResponse"
    field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
  }
  message_type {
    name: "ErrorResponse"
    field { name: "error_code" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "error_message" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
  }
  service {
    name: "ServerReflection"
    method {
      name: "ServerReflectionInfo"
      input_type: ".PKG.ServerReflectionRequest"
      output_type: ".PKG.ServerReflectionResponse"
      client_streaming: true
      server_streaming: true
    }
  }
)pb";

// Replaces each occurrence of `from`, which must not be empty or the scan would stand still. It
// resumes behind the match in the source, so inserted text is not searched again.
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t next = text.find(from, at);
    out.append(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out.append(to);
    at = next + from.size();
  }
}

// Built on first use and kept until the program ends, so the descriptors handed out stay valid.
// Initialization of the static local makes concurrent first callers wait for one another.
const google::protobuf::DescriptorPool& BuiltinPool() {
  struct Builtin {
    Builtin() {
      auto add = [this](const std::string& text, const std::string& name) {
        google::protobuf::FileDescriptorProto file;
        google::protobuf::TextFormat::ParseFromString(text, &file);
        // The reflection text has no name of its own, as it is built twice; the health text
        // already carries one.
        if (!name.empty()) file.set_name(name);
        pool.BuildFile(file);
      };
      add(std::string(kHealthFile), "");
      for (const char* version : {"v1alpha", "v1"}) {
        const std::string package = std::string("grpc.reflection.") + version;
        add(Replace(kReflectionFile, "PKG", package), "grpc/reflection/" + std::string(version) + "/reflection.proto");
      }
    }
    google::protobuf::DescriptorPool pool;
  };
  static const Builtin builtin;
  return builtin.pool;
}

}  // namespace

server::Option Reflection(const google::protobuf::DescriptorPool* pool) {
  if (pool == nullptr) pool = google::protobuf::DescriptorPool::generated_pool();
  return [pool](server::Options& o) {
    // Extends the context the options already hold, so that values put there by other options
    // remain.
    o.Context = WithValue<ReflectionKey>(o.Context.IsAbsent() ? Background() : o.Context, ReflectionSetting{pool});
  };
}

const google::protobuf::DescriptorPool* ReflectionPool(const Context& ctx) {
  const ReflectionSetting* s = ctx.Value<ReflectionKey, ReflectionSetting>();
  return s != nullptr ? s->pool : nullptr;
}

// One protocol name's library service, with its one bidirectional method (asynchronous, answered
// on the generic route's queue).
class ReflectionService::Endpoint final : public ::grpc::Service {
 public:
  explicit Endpoint(const char* path) {
    // The library's required pattern: the service owns the method.
    AddMethod(new ::grpc::internal::RpcServiceMethod(path, ::grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
  }
  template <typename Stream>
  void Request(Stream* s, ::grpc::ServerCompletionQueue* cq) {
    // Index 0 is the single method added in the constructor. The same queue takes both the arrival
    // and the call's later events.
    RequestAsyncBidiStreaming(0, s->Context(), s->LibraryStream(), cq, cq, s->RequestedKey());
  }
};

// One reflection stream: it reads a request, writes its answer, reads the next, until the
// client half-closes (OK), the call breaks (CANCELLED) or the service ends its streams
// (UNAVAILABLE, after the write in flight); see OwnedStream for the other reactions and the
// locking.
class ReflectionService::Stream final
    : public OwnedStream<Stream, ::grpc::ServerAsyncReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                         ReflectionService> {
 public:
  Stream(ReflectionService* owner, Endpoint* endpoint) : OwnedStream(owner), endpoint_(endpoint) {}

  Endpoint* Source() const { return endpoint_; }

  // `ok` is false when no further message came, by half-close or by a broken call; Next tells the
  // two apart by broken_.
  void OnReadDone(bool ok) override {
    std::optional<std::string> answer;
    if (ok) {
      try {
        // Runs outside the stream's mu_, since building an answer can take long and may take the
        // service's own lock. `in_` is free to read here: reading_ is still set, so no new read
        // starts.
        answer = owner_->Answer(BufferBytes(in_));
      } catch (const std::exception&) {
        // An exception counts as no answer, and the call ends like one with a malformed request.
        answer.reset();
      }
    }
    bool write = false;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      if (!ok) {
        half_closed_ = true;
      } else if (!answer) {
        malformed_ = true;
      } else if (!finished_ && !end_ && !broken_) {
        // Reached only while the call is still wanted. writing_ is set under the same lock as
        // out_, so a concurrent Next can neither finish nor read before the write starts.
        out_ = MakeBuffer(std::move(*answer));
        writing_ = write = true;
      }
    }
    if (write) StartWrite(&out_);
    Next();
  }

 private:
  friend OwnedStream;
  void Begin() { Step(); }
  // Decides under the lock and acts after releasing it, with at most one read or finish chosen.
  // finished_ and reading_ are set at the decision, so two threads cannot both choose the same
  // step.
  void Next() {
    bool read = false;
    std::optional<::grpc::Status> finish;
    {
      std::lock_guard lk(mu_);
      if (finished_ || writing_) return;
      // The order is the precedence of reasons: a broken call wins over a malformed request, that
      // over a stopping server, and a plain half-close comes last.
      if (broken_) {
        finish = ::grpc::Status::CANCELLED;
      } else if (malformed_) {
        finish = ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "malformed reflection request");
      } else if (end_) {
        finish = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server is stopping");
      } else if (half_closed_) {
        finish = ::grpc::Status::OK;
      } else if (!reading_) {
        reading_ = read = true;
      }
      if (finish) finished_ = true;  // a read still pending then fails, which ends nothing more
    }
    if (read) StartRead(&in_);
    if (finish) Finish(*finish);
  }

  Endpoint* const endpoint_;
  // Set from the decision to read until OnReadDone; `in_` belongs to the read meanwhile.
  bool reading_ = false;
  bool half_closed_ = false;
  bool malformed_ = false;
  ::grpc::ByteBuffer in_, out_;
};

ReflectionService::ReflectionService(const google::protobuf::DescriptorPool* pool)
    : pool_(pool != nullptr ? pool : google::protobuf::DescriptorPool::generated_pool()) {
  endpoints_.push_back(std::make_unique<Endpoint>(kV1Alpha));
  endpoints_.push_back(std::make_unique<Endpoint>(kV1));
}

// Defaulted after Endpoint is defined, because deleting the owned endpoints needs the complete
// type.
ReflectionService::~ReflectionService() = default;

std::vector<::grpc::Service*> ReflectionService::LibraryServices() const {
  std::vector<::grpc::Service*> out;
  for (const auto& e : endpoints_) out.push_back(e.get());
  return out;
}

void ReflectionService::SetServices(std::vector<std::string> names) {
  // unique removes only neighbours, so the names are sorted first: b.B, a.A, b.B becomes a.A, b.B.
  // The work is done on the argument, and the lock covers only the exchange.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::lock_guard lk(mu_);
  services_ = std::move(names);
}

void ReflectionService::Serve(Dispatcher* route) {
  route_ = route;
  calls_ = &route->ServiceCalls();
  for (const auto& e : endpoints_) RequestStream(e.get());
}

void ReflectionService::RequestStream(Endpoint* e) {
  route_->OnQueue([&](::grpc::ServerCompletionQueue* cq) {
    std::shared_ptr<Stream> s = Stream::New(this, e);
    // Counted before the request, because the stream could otherwise finish on another thread and
    // call Done first.
    calls_->Add();
    try {
      e->Request(s.get(), cq);
    } catch (...) {
      // Takes the count back and gives up the stream when the request itself fails, then lets the
      // caller see the exception.
      calls_->Done();
      s->Abandon();
      throw;
    }
  });
}

// Asks for the next stream so that another client can connect while this one is open. Insertion
// and the read of ending_ share one lock with EndStreams, so a stream is either in its snapshot or
// learns from the result that it must end.
bool ReflectionService::Arrived(Stream* s) {
  RequestStream(s->Source());
  std::lock_guard lk(mu_);
  streams_.insert(s);
  return ending_;
}

// A stream that never got a call was not inserted, but its count from RequestStream is taken back
// all the same.
void ReflectionService::Remove(Stream* s, bool arrived) {
  if (arrived) {
    std::lock_guard lk(mu_);
    streams_.erase(s);
  }
  calls_->Done();
}

// Shared pointers keep the streams alive after the lock is released. End runs outside it because a
// stream that finishes reaches Remove, which takes the same lock.
void ReflectionService::EndStreams() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    for (Stream* s : streams_) streams.push_back(s->shared_from_this());
  }
  for (const auto& s : streams) s->End();
}

// Builds the whole response: the host, the request echoed, then one of fields 4 to 7. Only an
// unparsable request gives nullopt; a name that is not found is an answer with an error in field
// 7.
std::optional<std::string> ReflectionService::Answer(const std::string& bytes) const {
  const std::optional<Request> req = ParseRequest(bytes);
  if (!req) return std::nullopt;
  std::string out;
  PutBytes(&out, 1, req->host);
  PutBytes(&out, 2, bytes);  // the request, as it came

  auto file_or_error = [&](const google::protobuf::FileDescriptor* f, std::string_view missing) {
    if (f != nullptr) {
      PutBytes(&out, 4, FileResponse(f));
    } else {
      PutBytes(&out, 7, ErrorResponse(kNotFound, missing));
    }
  };
  switch (req->kind) {
    case Request::kFileByName: {
      const google::protobuf::FileDescriptor* f = pool_->FindFileByName(req->text);
      file_or_error(f != nullptr ? f : BuiltinPool().FindFileByName(req->text), "file not found");
      break;
    }
    case Request::kFileContainingSymbol: {
      const google::protobuf::FileDescriptor* f = pool_->FindFileContainingSymbol(req->text);
      file_or_error(f != nullptr ? f : BuiltinPool().FindFileContainingSymbol(req->text), "symbol not found");
      break;
    }
    case Request::kFileContainingExtension: {
      // Extensions are looked up in the given pool alone. A missing type and a missing extension
      // give different messages but the same code.
      const google::protobuf::Descriptor* type = pool_->FindMessageTypeByName(req->text);
      const google::protobuf::FieldDescriptor* ext =
          type != nullptr ? pool_->FindExtensionByNumber(type, req->extension_number) : nullptr;
      file_or_error(ext != nullptr ? ext->file() : nullptr, type != nullptr ? "extension not found" : "type not found");
      break;
    }
    case Request::kAllExtensionNumbers: {
      const google::protobuf::Descriptor* type = pool_->FindMessageTypeByName(req->text);
      if (type == nullptr) {
        PutBytes(&out, 7, ErrorResponse(kNotFound, "type not found"));
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> exts;
      pool_->FindAllExtensions(type, &exts);
      std::vector<int32_t> numbers;
      for (const auto* e : exts) numbers.push_back(e->number());
      std::sort(numbers.begin(), numbers.end());
      std::string body;
      PutBytes(&body, 1, type->full_name());
      // One tag per number, the unpacked form, which protobuf parsers accept for repeated int32.
      // No extensions leave just the type name.
      for (int32_t n : numbers) PutInt32(&body, 2, n);
      PutBytes(&out, 5, body);
      break;
    }
    case Request::kListServices: {
      std::string body;
      {
        std::lock_guard lk(mu_);
        for (const auto& name : services_) {
          std::string service;
          PutBytes(&service, 1, name);
          PutBytes(&body, 1, service);
        }
      }
      PutBytes(&out, 6, body);
      break;
    }
    case Request::kNone:
      PutBytes(&out, 7, ErrorResponse(kUnimplemented, "unsupported reflection request"));
      break;
  }
  return out;
}

}  // namespace orvex::grpcserver
