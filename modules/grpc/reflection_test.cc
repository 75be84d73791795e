// Server reflection: the answers to each kind of request, and over real gRPC calls the list of
// what a server serves and streams that do not hold its stop.
#include "modules/grpc/reflection.h"
#include "framework/util/reflect/reflect.h"
#include "modules/grpc/internal/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "modules/grpc/health.h"
#include "modules/grpc/server.h"
#include "testservice.grpc.pb.h"

namespace rtest {

// Alpha and Beta take their requests from protobuf's wrapper types, so the full names they are
// served under start with google.protobuf, the package of those types.
class Alpha {
 public:
  orvex::Error Get(const orvex::Context&, const google::protobuf::StringValue&, google::protobuf::StringValue*) { return {}; }
};
class Beta {
 public:
  orvex::Error Get(const orvex::Context&, const google::protobuf::Int32Value&, google::protobuf::Int32Value*) { return {}; }
};

}  // namespace rtest

template <>
struct orvex::reflect::Describe<rtest::Alpha> {
  static constexpr std::string_view kName = "Alpha";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Get", &rtest::Alpha::Get));
};
template <>
struct orvex::reflect::Describe<rtest::Beta> {
  static constexpr std::string_view kName = "Beta";
  static constexpr auto kMethods = reflect::Methods(reflect::Entry("Get", &rtest::Beta::Get));
};

namespace orvex::grpcserver {
namespace {

using namespace std::chrono_literals;

// The fields of a protobuf message, by number, in order (varints as their decimal text).
std::multimap<int, std::string> Fields(const std::string& data) {
  // A multimap keeps equal keys in the order of insertion, so repeated fields come out as they
  // were sent.
  std::multimap<int, std::string> out;
  size_t i = 0;
  auto varint = [&] {
    uint64_t n = 0;
    // Each byte adds seven bits above the last: AC 02 gives 0x2C + (2 << 7) = 300. Truncated data
    // ends the loop with what was read.
    for (int shift = 0; i < data.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(data[i++]);
      n |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    return n;
  };
  while (i < data.size()) {
    const uint64_t key = varint();
    const int number = static_cast<int>(key >> 3);
    // Wire type 0 is a varint; the other branch reads a length and bytes, the only other kind
    // these responses contain.
    if ((key & 7) == 0) {
      out.emplace(number, std::to_string(static_cast<int64_t>(varint())));
    } else {
      const size_t len = varint();
      out.emplace(number, data.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::vector<std::string> All(const std::multimap<int, std::string>& fields, int number) {
  std::vector<std::string> out;
  for (auto [it, end] = fields.equal_range(number); it != end; ++it) out.push_back(it->second);
  return out;
}

// Encodes one length-delimited field with a single byte each for tag and length, so the number
// must be at most 15 and the value at most 127 bytes. Field(4, "ab") gives 22 02 61 62.
std::string Field(int number, const std::string& value) {
  return std::string{static_cast<char>(number << 3 | 2), static_cast<char>(value.size())} + value;
}

// The services of a list_services answer.
std::vector<std::string> ListedIn(const std::string& response) {
  std::vector<std::string> names;
  auto list = All(Fields(response), 6);
  // The marker makes an error answer or a repeated list show up as a plain mismatch.
  if (list.size() != 1) return {"<no list>"};
  for (const auto& service : All(Fields(list[0]), 1)) names.push_back(Fields(service).find(1)->second);
  return names;
}

// The files of a file_descriptor_response, by name in the order sent; an error's code when it
// is one.
std::vector<std::string> FilesIn(const std::string& response) {
  const auto fields = Fields(response);
  // An error is returned as text such as "error 5", so one expected list covers both outcomes.
  if (auto err = All(fields, 7); !err.empty()) return {"error " + Fields(err[0]).find(1)->second};
  std::vector<std::string> names;
  for (const auto& fd : All(fields, 4)) {
    for (const auto& bytes : All(Fields(fd), 1)) {
      google::protobuf::FileDescriptorProto proto;
      if (!proto.ParseFromString(bytes)) return {"<not a file>"};
      names.push_back(proto.name());
    }
  }
  return names;
}

TEST(Reflection, AnswersEachKindOfRequest) {
  ReflectionService r(nullptr);  // the linked descriptors
  // Unsorted and with a duplicate, to be listed below as a.A, b.B.
  r.SetServices({"b.B", "a.A", "b.B"});
  // Read from the descriptors, so the test does not depend on the path the proto was compiled
  // under.
  const std::string testservice = handler::WorkResponse::descriptor()->file()->name();
  const std::string empty = google::protobuf::Empty::descriptor()->file()->name();
  struct Case {
    std::string request;
    std::vector<std::string> files;  // file_descriptor_response; or "error CODE"
  };
  // The row for a missing extension appends raw bytes: \x10 is the tag of field 2 as a varint (2
  // << 3 | 0), \x07 its value, extension number 7.
  const Case cases[] = {
      {Field(4, "handler.WorkResponse"), {testservice, empty}},  // the file, then its imports
      {Field(4, "handler.TestService"), {testservice, empty}},
      {Field(4, "handler.TestService.DoWork"), {testservice, empty}},
      {Field(4, "handler.WorkResponse.message"), {testservice, empty}},
      {Field(3, testservice), {testservice, empty}},
      {Field(3, empty), {empty}},
      // The protocols served beside them, built in.
      {Field(4, "grpc.health.v1.Health"), {"grpc/health/v1/health.proto"}},
      {Field(4, "grpc.health.v1.HealthCheckResponse.ServingStatus"), {"grpc/health/v1/health.proto"}},
      {Field(3, "grpc/health/v1/health.proto"), {"grpc/health/v1/health.proto"}},
      {Field(4, "grpc.reflection.v1.ServerReflection"), {"grpc/reflection/v1/reflection.proto"}},
      {Field(4, "grpc.reflection.v1alpha.ErrorResponse"), {"grpc/reflection/v1alpha/reflection.proto"}},
      {Field(4, "handler.Nope"), {"error 5"}},
      {Field(3, "nope.proto"), {"error 5"}},
      {Field(5, Field(1, "handler.WorkResponse") + "\x10\x07"), {"error 5"}},  // no such extension
      {Field(5, Field(1, "nope.Nope")), {"error 5"}},
      {Field(6, "nope.Nope"), {"error 5"}},
      {"", {"error 12"}},  // no request at all
      {Field(1, "host") + Field(7, "") + Field(4, "handler.TestService"), {testservice, empty}},  // the last one counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<std::string> answer = r.Answer(c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(FilesIn(*answer), c.files);
    const auto fields = Fields(*answer);
    EXPECT_EQ(All(fields, 2), std::vector<std::string>{c.request}) << "the request, echoed";
  }

  const auto listed = r.Answer(Field(1, "h") + Field(7, ""));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ListedIn(*listed), (std::vector<std::string>{"a.A", "b.B"}));
  EXPECT_EQ(All(Fields(*listed), 1), std::vector<std::string>{"h"}) << "valid_host";

  // The type exists but has no extensions, so the answer is a body with its name and no numbers,
  // not an error.
  const auto numbers = r.Answer(Field(6, "handler.WorkResponse"));
  ASSERT_TRUE(numbers);
  const auto body = All(Fields(*numbers), 5);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(Fields(body[0]), (std::multimap<int, std::string>{{1, "handler.WorkResponse"}}));

  // Three malformed requests: field 4 announcing five bytes with two present, a tag cut off in
  // mid-varint, and a whole field 5 whose nested message is unreadable. The first literal is split
  // so that "ab" is not taken into the hex escape.
  for (const std::string bad : {"\x22\x05" "ab", "\xff", "\x2a\x02\xff\xff"}) EXPECT_FALSE(r.Answer(bad)) << bad;
}

TEST(Reflection, DescriptorsFromTheGivenPool) {
  google::protobuf::DescriptorPool pool;
  google::protobuf::FileDescriptorProto file;
  file.set_name("custom/c.proto");
  file.set_package("custom");
  file.add_message_type()->set_name("M");
  ASSERT_NE(pool.BuildFile(file), nullptr);
  ReflectionService r(&pool);
  EXPECT_EQ(FilesIn(*r.Answer(Field(4, "custom.M"))), std::vector<std::string>{"custom/c.proto"});
  // A type linked into the program is not found: a given pool replaces the linked descriptors and
  // is not merged with them.
  EXPECT_EQ(FilesIn(*r.Answer(Field(4, "handler.WorkResponse"))), std::vector<std::string>{"error 5"});
}

// A reflection stream over a real server: requests answered in order until the client
// half-closes.
struct Stream {
  Stream(::grpc::GenericStub& stub, const std::string& path) {
    // Makes a silent server fail the test instead of blocking it for good.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    call = stub.PrepareCall(&ctx, path, &cq);
    call->StartCall(Tag(1));
    Wait();
  }
  std::optional<std::string> Ask(const std::string& request) {
    ::grpc::Slice slice(request);
    ::grpc::ByteBuffer in(&slice, 1), out;
    call->Write(in, Tag(2));
    if (!Wait()) return std::nullopt;
    call->Read(&out, Tag(3));
    if (!Wait()) return std::nullopt;
    std::vector<::grpc::Slice> slices;
    std::string body;
    (void)out.Dump(&slices);
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return body;
  }
  ::grpc::Status Close() {
    // Half-closes, checks that nothing more arrives, and only then asks for the final status.
    call->WritesDone(Tag(4));
    Wait();
    ::grpc::ByteBuffer out;
    call->Read(&out, Tag(5));
    EXPECT_FALSE(Wait()) << "no answer without a request";
    ::grpc::Status st;
    call->Finish(&st, Tag(6));
    Wait();
    return st;
  }
  // Wait does not look at the tags, which works because at most one operation is pending.
  static void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  bool Wait() {
    void* tag;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  }
  ::grpc::ClientContext ctx;
  ::grpc::CompletionQueue cq;
  // Declared last, so it is destroyed before the context and the queue it uses.
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call;
};

// Overrides nothing: only its registration matters, as the tests list it and never call its
// methods.
class Direct final : public handler::TestService::Service {};

// A running server with two handler objects and one directly registered service, plus a client
// stub for it. Errors convert to true, so EXPECT_FALSE on each step means that it succeeded.
struct Served {
  explicit Served(std::vector<server::Option> opts) {
    // Put first, before the caller's options. Port 0 lets the system pick a free port, so the stub
    // reads the address from the server's options after Start.
    opts.insert(opts.begin(), server::Address("127.0.0.1:0"));
    srv = grpcserver::NewServer(opts);
    EXPECT_FALSE(srv->Init());
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<rtest::Alpha>()))));
    EXPECT_FALSE(srv->Handle(srv->NewHandler(reflect::ValueOf(std::make_shared<rtest::Beta>()))));
    EXPECT_FALSE(srv->GRPCServer()->RegisterService(std::make_shared<Direct>()));
    EXPECT_FALSE(srv->Start());
    ::grpc::ChannelArguments args;
    // Keeps a proxy set in the environment from catching the loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    stub = std::make_unique<::grpc::GenericStub>(
        ::grpc::CreateCustomChannel(srv->Options().Address, ::grpc::InsecureChannelCredentials(), args));
  }
  // Also runs after a test has stopped the server itself, so a second Stop must succeed too.
  ~Served() { EXPECT_FALSE(srv->Stop()); }
  std::shared_ptr<grpcserver::Server> srv;
  std::unique_ptr<::grpc::GenericStub> stub;
};

TEST(Reflection, ListsEveryServedServiceUnderBothProtocolNames) {
  Served s({Reflection(), Health()});
  const std::vector<std::string> want = {
      "google.protobuf.Alpha", "google.protobuf.Beta",  // handler objects, all of them
      "grpc.health.v1.Health",
      "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection",
      "handler.TestService",  // registered directly
  };
  for (const char* path : {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                           "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    SCOPED_TRACE(path);
    Stream st(*s.stub, path);
    auto listed = st.Ask(Field(7, ""));
    ASSERT_TRUE(listed);
    EXPECT_EQ(ListedIn(*listed), want);
    auto files = st.Ask(Field(4, "handler.TestService"));  // a second request on the same stream
    ASSERT_TRUE(files);
    EXPECT_EQ(FilesIn(*files).at(0), handler::WorkResponse::descriptor()->file()->name());
    EXPECT_TRUE(st.Close().ok());
  }
}

TEST(Reflection, OffUnlessAskedAndAStreamDoesNotHoldTheStop) {
  {
    // Without the option the path is not served, so the call fails and Ask returns nothing.
    Served off({});
    Stream st(*off.stub, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
    EXPECT_FALSE(st.Ask(Field(7, "")));
  }
  // The graceful limit of an hour is far above the 60 seconds waited below, so Stop can return in
  // time only if the stream is ended, not because the limit ran out.
  Served s({Reflection(), [](server::Options& o) { o.GracefulTimeout = std::chrono::hours(1); }});
  Stream open(*s.stub, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo");
  // An answered request shows that the stream is established before Stop begins.
  ASSERT_TRUE(open.Ask(Field(7, "")));
  auto stopped = std::async(std::launch::async, [&] { return s.srv->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "an open stream holds the stop";
  EXPECT_FALSE(stopped.get());
  ::grpc::ByteBuffer out;
  open.call->Read(&out, Stream::Tag(5));
  EXPECT_FALSE(open.Wait());
  ::grpc::Status st;
  open.call->Finish(&st, Stream::Tag(6));
  open.Wait();
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace orvex::grpcserver
