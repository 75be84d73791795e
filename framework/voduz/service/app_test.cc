// The App's command line: the common flags, a flag per settings field, --help, bad input, and
// the order of the settings' layers (flag, environment, file, default).
#include "framework/voduz/service/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/util/reflect/reflect.h"

namespace apptest {

// Reflection is only declared inside and defined once the struct is complete, because its table
// takes pointers to these members.
struct Settings {
  std::string Inventory;
  int64_t MaxConns = 0;
  std::vector<std::string> Tags;
  std::string Greeting;
  struct Reflection;
};
struct Settings::Reflection {
  // The third argument of an entry carries the tags. Tags has its flag name set to "tag", so the
  // command line takes --tag, while MaxConns has no such tag and is reached as --max-conns.
  static constexpr auto kFields = orvex::reflect::Fields(
      orvex::reflect::Entry("Inventory", &Settings::Inventory, R"(default:"127.0.0.1:1")"),
      orvex::reflect::Entry("MaxConns", &Settings::MaxConns, R"(default:"4")"),
      orvex::reflect::Entry("Tags", &Settings::Tags, R"(flag:"tag")"),
      orvex::reflect::Entry("Greeting", &Settings::Greeting, R"(default:"hi")"));
};

}  // namespace apptest

namespace orvex::voduz {
namespace {

// argv for the App: the program's name, then `args`.
struct Argv {
  // The name goes in before any pointer is taken: inserting moves the strings, which would leave
  // earlier data() pointers dangling. The pointers refer to this object's own strings, so it must
  // outlive their use.
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "svc");
    for (auto& s : strings) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// The process id in the name keeps test processes running at once apart. The unnamed stream closes
// at the end of its statement, so the text is on disk before the path is returned; the caller
// removes the file.
std::string TempFile(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name);
  std::ofstream(path) << text;
  return path.string();
}

TEST(App, TheCommonFlagsBecomeServeOptions) {
  // Both spellings are covered: the value as the next argument and the value after "=".
  Argv a({"--address", "127.0.0.1:0", "--metrics-address=127.0.0.1:0", "--log-level", "debug", "--log-format",
          "json"});
  App app("svc", a.argc(), a.argv());
  ASSERT_FALSE(app.Exit());
  EXPECT_EQ(app.Options().Config.Name, "svc");
  EXPECT_EQ(app.Options().Config.Addr, "127.0.0.1:0");
  EXPECT_EQ(app.Options().MetricsAddress, "127.0.0.1:0");
  ASSERT_NE(app.Options().Logger, nullptr);
  // The two checks pin the threshold from both sides: debug is emitted, and trace, the finer
  // level, is not.
  EXPECT_TRUE(app.Options().Logger->V(logger::DebugLevel));
  EXPECT_FALSE(app.Options().Logger->V(logger::TraceLevel));
}

TEST(App, HelpAndBadInputEndTheProgram) {
  // A row holds the arguments after the program's name and the expected code: 0 for help, 2 for a
  // command line that can't be used, which includes a --config path that doesn't exist.
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"--help"}, 0},
      {{"--no-such-flag"}, 2},
      {{"--address"}, 2},
      {{"--log-level", "loud"}, 2},
      {{"--log-format", "xml"}, 2},
      {{"--tls-key", "k.pem"}, 2},
      {{"--tokens", "t.txt"}, 2},
      {{"--config", "/nonexistent/settings.yaml"}, 2},
      {{"--max-conns", "many"}, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Argv a(c.args);
    apptest::Settings s;
    App app("svc", a.argc(), a.argv(), s, "APPT_");
    ASSERT_TRUE(app.Exit());
    EXPECT_EQ(*app.Exit(), c.exit);
    // Serve returns the code already decided by the constructor, so the loop never blocks on a
    // running server.
    EXPECT_EQ(app.Serve(), c.exit);
  }
}

TEST(App, SettingsComeFromFlagsThenEnvironmentThenFileThenDefaults) {
  const std::string file = TempFile("app_settings.yaml", "inventory: 10.0.0.1:9\nmax_conns: 8\ngreeting: file\n");
  ::setenv("APPT_MAX_CONNS", "16", 1);
  ::setenv("APPT_GREETING", "env", 1);
  // One --tag with "a,b" yields two elements, split at the comma.
  Argv a({"--config", file, "--greeting", "flag", "--tag", "a,b"});
  apptest::Settings s;
  // The constructor fills the settings, so the variables can go right after it; the second App
  // below then sees only its own file.
  App app("svc", a.argc(), a.argv(), s, "APPT_");
  ::unsetenv("APPT_MAX_CONNS");
  ::unsetenv("APPT_GREETING");
  ASSERT_FALSE(app.Exit());
  EXPECT_EQ(s.Greeting, "flag");
  EXPECT_EQ(s.MaxConns, 16);
  EXPECT_EQ(s.Inventory, "10.0.0.1:9");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));

  // A bad value in the file: exit 1, nothing served.
  const std::string bad = TempFile("app_bad.yaml", "inventory: x\nmax_conns: lots\n");
  // This file can be read, but "lots" is no integer for MaxConns. That gives 1, whereas a missing
  // file gives 2.
  Argv b({"--config", bad});
  apptest::Settings t;
  App failing("svc", b.argc(), b.argv(), t, "APPT_");
  ASSERT_TRUE(failing.Exit());
  EXPECT_EQ(*failing.Exit(), 1);
  std::filesystem::remove(file);
  std::filesystem::remove(bad);
}

// A run of capitals stays one word and its last capital starts the next: TLSCert splits into TLS
// and Cert, not into single letters.
TEST(App, KebabNames) {
  EXPECT_EQ(KebabName("MaxConns"), "max-conns");
  EXPECT_EQ(KebabName("TLSCert"), "tls-cert");
}

}  // namespace
}  // namespace orvex::voduz
