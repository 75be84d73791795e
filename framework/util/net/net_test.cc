/*
 * Checks the address helpers with tables of inputs and expected results, and the listeners with
 * real TCP connections over loopback. Listening tests bind port 0 and read the chosen port back
 * through Addr. Dial plays the client: the kernel completes its connection before Accept runs, so
 * one thread can connect first and accept afterwards. Where an Accept is meant to wait, it runs on
 * a second thread. The descriptor test lowers the limit of the whole process and must restore it.
 */
#include "framework/util/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "framework/base/io_errors.h"

namespace orvex::net {
namespace {

TEST(HostPort, TextAndIntegerPorts) {
  struct Case {
    std::string got, want;
  };
  // The literal 0 is an int, so the integer template matches it exactly and wins over the const
  // char* overload, which would take it as a null pointer. UINT64_MAX lies above INT64_MAX and is
  // printed as unsigned; cast to int64_t it would come out as "h:-1", like the case before it.
  const std::vector<Case> cases = {
      {HostPort("::1", "8080"), "[::1]:8080"},
      {HostPort("h", ""), "h"},
      {HostPort("::1", ""), "[::1]"},
      {HostPort("q", 0), "q"},
      {HostPort("10.0.0.1", 0), "10.0.0.1:0"},
      {HostPort("::1", 0), "[::1]:0"},
      {HostPort("example.com", 443), "example.com:443"},
      {HostPort("127.0.0.1", uint16_t{29999}), "127.0.0.1:29999"},
      {HostPort("h", int64_t{-1}), "h:-1"},
      {HostPort("h", UINT64_MAX), "h:18446744073709551615"},
      {HostPort("h", std::string("x")), "h:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SplitHostPort, Cases) {
  struct Case { const char* in; const char* host; const char* port; const char* err; };
  // A null err marks an input that must split; where err is set, host and port are null and never
  // read. Empty parts are valid, as ":" shows, while an empty input still lacks its port.
  const Case cases[] = {
      {"localhost:1234", "localhost", "1234", nullptr},
      {"127.0.0.1:0", "127.0.0.1", "0", nullptr},
      {"[::1]:9000", "::1", "9000", nullptr},
      {":8080", "", "8080", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      // Stray brackets anywhere but around the whole host.
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"h:8[0", nullptr, nullptr, "address h:8[0: unexpected '[' in address"},
      {"h:80]", nullptr, nullptr, "address h:80]: unexpected ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
      {"[::1]:8]0", nullptr, nullptr, "address [::1]:8]0: unexpected ']' in address"},
      {"[::1]:[80", nullptr, nullptr, "address [::1]:[80: unexpected '[' in address"},
      {"[a]]:80", nullptr, nullptr, "address [a]]:80: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"[]:80", "", "80", nullptr},
      {"[h]:", "h", "", nullptr},
      {":", "", "", nullptr},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "9000"), "[::1]:9000");
  EXPECT_EQ(JoinHostPort("10.0.0.5", "80"), "10.0.0.5:80");
}

// Connects to a dotted IPv4 "host:port" and returns the descriptor, which the caller must close,
// or -1 when connecting fails. Success needs only a listening socket, not a running Accept.
int Dial(const std::string& addr) {
  auto hp = SplitHostPort(addr).value();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Listen, PortZeroBindsAndAccepts) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::string addr = (*l)->Addr();
  EXPECT_NE(addr, "127.0.0.1:0");
  int c = Dial(addr);
  ASSERT_GE(c, 0);
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok());
  EXPECT_GE(conn->fd(), 0);
  EXPECT_EQ(conn->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  ::close(c);

  auto taken = Listen(addr);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Text().find("listen tcp " + addr + ": "), std::string::npos);
  EXPECT_FALSE(Listen("localhost").ok());
}

TEST(Listen, CloseWakesAcceptAndRefusesNewConnections) {
  auto l = Listen("127.0.0.1:0").value();
  std::string addr = l->Addr();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    auto r = l->Accept();
    EXPECT_FALSE(r.ok());
    returned = true;
  });
  // Close may run before the thread reaches Accept or while it is blocked there. Both orders must
  // end in an error; an Accept that never returned would hang the join.
  l->Close();
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(Dial(addr), 0) << "a closed listener must refuse connections";
  EXPECT_FALSE(l->Accept().ok());
}

// The process at its descriptor limit: the reserve gives its descriptors back when one more
// cannot be opened, and holds them again once enough are free; Accept fails with a transient
// EMFILE and works again once a descriptor is free. Nothing in between opens a descriptor (the
// sanitizers' own checks need a few, which the released reserve provides).
TEST(DescriptorReserve, KeepsDescriptorsSpareAtTheLimit) {
  auto l = Listen("127.0.0.1:0").value();
  const int client = Dial(l->Addr());
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  std::vector<int> fillers;
  fillers.reserve(64);
  rlimit low = saved;
  // RLIMIT_NOFILE bounds descriptor numbers, not their count: with 10 open the limit becomes 26,
  // and numbers 0 to 25 may be used. That leaves room for the reserve and some fillers.
  low.rlim_cur = open_now + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  DescriptorReserve reserve(4);
  // Results are only stored until the old limit is back: an ASSERT failing in between would return
  // early and leave the process short of descriptors for later tests.
  Error held = reserve.Hold();
  const int kept = reserve.Held();
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  Error at_limit = reserve.Check();   // releases the 4
  const int kept_at_limit = reserve.Held();
  Error refill = reserve.Hold();      // takes the 4 again, and the one more is not there
  ::close(fillers.back());
  fillers.pop_back();
  ::close(fillers.back());
  fillers.pop_back();
  Error refill_after_close = reserve.Hold();  // 4 held, 2 free
  reserve.Release();
  // The release left 6 free, the 4 held and the 2 spare; these four opens and the two below use
  // them up.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto emfile = l->Accept();          // no descriptor for the connection
  ::close(fillers.back());
  fillers.pop_back();
  // The failed Accept left the client in the backlog, so one freed descriptor is enough to take
  // it.
  auto accepted = l->Accept();
  for (int fd : fillers) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(client);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(held) << held.Text();
  EXPECT_EQ(kept, 4);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(kept_at_limit, 0);
  EXPECT_EQ(at_limit.Text(), "Too many open files (keeping 4 descriptors spare)");
  EXPECT_TRUE(IsTransientAcceptError(at_limit));
  EXPECT_EQ(AcceptErrorName(at_limit), "EMFILE");
  EXPECT_TRUE(refill);
  EXPECT_FALSE(refill_after_close) << refill_after_close.Text();
  ASSERT_FALSE(emfile.ok());
  EXPECT_TRUE(IsTransientAcceptError(emfile.error())) << emfile.error().Text();
  EXPECT_EQ(emfile.error().Text(), "accept tcp " + l->Addr() + ": Too many open files");
  EXPECT_TRUE(accepted.ok()) << accepted.error().Text();
}

TEST(AcceptErrors, OnlyResourceShortagesAreTransient) {
  struct Case {
    Error err;
    bool transient;
    std::string_view name;
  };
  // The errno decides, not the text: the plain error reads like EMFILE yet counts as "other", and
  // so does an empty Error.
  const std::vector<Case> cases = {
      {Error::Make<io::SystemError>(EMFILE, "x"), true, "EMFILE"},
      {Error::Make<io::SystemError>(ENFILE, "x"), true, "ENFILE"},
      {Error::Make<io::SystemError>(ENOBUFS, "x"), true, "ENOBUFS"},
      {Error::Make<io::SystemError>(ENOMEM, "x"), true, "ENOMEM"},
      {Error::Make<io::SystemError>(EBADF, "x"), false, "other"},
      {Error::New("accept tcp x: Too many open files"), false, "other"},
      {Error(), false, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransientAcceptError(c.err), c.transient) << c.err.Text();
    EXPECT_EQ(AcceptErrorName(c.err), c.name);
  }
}

TEST(LimitListener, HoldsAcceptWhileSlotsAreTaken) {
  auto l = LimitListener(Listen("127.0.0.1:0").value(), 1);
  int c1 = Dial(l->Addr());
  int c2 = Dial(l->Addr());  // completes in the kernel backlog
  auto first = l->Accept();
  ASSERT_TRUE(first.ok());
  std::atomic<bool> second_accepted{false};
  // With a limit of 1 and `first` alive, this Accept has to wait for the slot even though c2 is
  // already connected.
  std::thread t([&] {
    auto second = l->Accept();
    EXPECT_TRUE(second.ok());
    second_accepted = true;
  });
  // The pause gives a wrongly early accept time to show; a slowly starting thread cannot make a
  // correct listener fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_accepted) << "second connection accepted while the first holds the slot";
  { Conn drop = std::move(first).value(); }
  // The scope above destroyed the Conn moved out of `first`, and with it the last copy of the
  // slot; only then can the second Accept go on and the join return.
  t.join();
  EXPECT_TRUE(second_accepted);
  ::close(c1);
  ::close(c2);
  l->Close();
}

}  // namespace
}  // namespace orvex::net
