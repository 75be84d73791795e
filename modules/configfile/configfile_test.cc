// Configuration from files and the environment: the order of the layers, YAML and JSON, nested
// records, lists and maps, errors that name file, line and field, reloads, and Watch.
#include "modules/configfile/configfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cftest {

// Checks that configuration loaded from files and the environment lands in plain records with the
// right precedence and exact error text. The records below are the targets; their Reflection
// tables give the loader names, defaults and environment names. The fixture gives each test its
// own directory, replaces files by rename and removes the environment variables it set. Tests
// build a config over a record, call Load, then compare fields; the watch test loads first, then
// reads changes through Next while the file is rewritten.
struct Db {
  std::string Host;
  int Port = 0;
  struct Reflection;
};
// Db is complete by this point, so kFields can take pointers to its members.
struct Db::Reflection {
  static constexpr auto kFields =
      orvex::reflect::Fields(orvex::reflect::Entry("Host", &Db::Host, R"(default:"localhost")"),
                             orvex::reflect::Entry("Port", &Db::Port, R"(default:"5432")"));
};

// One member for each kind of conversion. The zero initial values matter: a field that is not zero
// before the first Load counts as set by the command line.
struct Settings {
  std::string Name;
  int64_t MaxConns = 0;
  std::string Token;
  std::vector<std::string> Tags;
  std::map<std::string, int> Stock;
  std::chrono::milliseconds Timeout{0};
  bool Verbose = false;
  Db DB;
  struct Reflection;
};
// Defaults are text converted to the member's type, as "1s" becomes 1000 milliseconds. A field
// without a default, such as Verbose, falls back to its zero value. The env tag replaces the
// derived name but still takes the prefix, so Token is read from CFT_SECRET.
struct Settings::Reflection {
  static constexpr auto kFields = orvex::reflect::Fields(
      orvex::reflect::Entry("Name", &Settings::Name, R"(default:"app")"),
      orvex::reflect::Entry("MaxConns", &Settings::MaxConns, R"(default:"10")"),
      orvex::reflect::Entry("Token", &Settings::Token, R"(env:"SECRET" yaml:"secret")"),
      orvex::reflect::Entry("Tags", &Settings::Tags),
      orvex::reflect::Entry("Stock", &Settings::Stock),
      orvex::reflect::Entry("Timeout", &Settings::Timeout, R"(default:"1s")"),
      orvex::reflect::Entry("Verbose", &Settings::Verbose),
      orvex::reflect::Entry("DB", &Settings::DB));
};

}  // namespace cftest

namespace orvex::configfile {
namespace {

using cftest::Settings;
using namespace std::chrono_literals;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("configfile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Variables outlive a test within the process: a leftover CFT_MAX_CONNS would override the
    // file in the next test using that prefix.
    for (const auto& name : set_) ::unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    const auto tmp = dir_ / (name + ".tmp");
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename, and a watcher cannot read a half-written file.
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, path);  // as editors and config managers replace files
    return path.string();
  }
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // A name recorded twice is harmless, since unsetting an absent variable succeeds.
    set_.push_back(name);
  }

  std::filesystem::path dir_;
  std::vector<std::string> set_;
};

TEST_F(ConfigFileTest, LayersDefaultsFileEnvironmentCommandLine) {
  // Keys are given both in snake case (max_conns) and as the field's own name (Tags); both must
  // match.
  const std::string file = Write("a.yaml",
                                 "name: from-file\n"
                                 "max_conns: 20\n"
                                 "Tags: [x, y]\n"
                                 "Stock: {apple: 3, pear: 0}\n"
                                 "DB:\n"
                                 "  Host: db.file\n");
  Env("CFT_MAX_CONNS", "30");
  Env("CFT_SECRET", "s3cret");
  // A nested field's variable joins the record's name and its own: DB and Port give DB_PORT after
  // the prefix.
  Env("CFT_DB_PORT", "6543");
  Settings s;
  s.Name = "from-flag";  // set before the first Load: the command line's layer
  auto cfg = NewConfig({.File = file, .EnvPrefix = "CFT_"}, {config::Struct(s)});
  ASSERT_FALSE(cfg->Load(Background()));
  EXPECT_EQ(s.Name, "from-flag");
  EXPECT_EQ(s.MaxConns, 30);  // environment over file over default
  EXPECT_EQ(s.Token, "s3cret");
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Stock, (std::map<std::string, int>{{"apple", 3}, {"pear", 0}}));
  EXPECT_EQ(s.Timeout, 1s);  // the default
  EXPECT_EQ(s.DB.Host, "db.file");
  EXPECT_EQ(s.DB.Port, 6543);
  EXPECT_EQ(cfg->String(), "file");
}

TEST_F(ConfigFileTest, JsonFilesAndReloadsTakeTheNewValues) {
  const std::string file = Write("a.json", R"({"Name": "one", "Timeout": "250ms", "Verbose": true})");
  Settings s;
  auto cfg = NewConfig({.File = file}, {config::Struct(s)});
  ASSERT_FALSE(cfg->Load(Background()));
  EXPECT_EQ(s.Name, "one");
  EXPECT_EQ(s.Timeout, 250ms);
  EXPECT_TRUE(s.Verbose);
  // Timeout and Verbose are left out on purpose: the reload must return them to 1s and false, not
  // keep 250ms and true.
  Write("a.json", R"({"Name": "two"})");
  ASSERT_FALSE(cfg->Load(Background()));
  EXPECT_EQ(s.Name, "two");  // the first load's values are not taken for the command line's
  EXPECT_EQ(s.Timeout, 1s);
  EXPECT_FALSE(s.Verbose);
}

TEST_F(ConfigFileTest, ErrorsNameTheFileTheLineAndTheField) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"name: ok\nMaxConns: lots\n", "a.yaml:2: field MaxConns: parsing \"lots\""},
      {"name: ok\n\nDB:\n  Port: 99999999999\n", "a.yaml:4: field DB.Port: parsing"},
      {"name: ok\nMaxCons: 3\n", "a.yaml:2: field MaxCons: cftest::Settings has no such field"},
      {"Tags: {a: 1}\n", "a.yaml:1: field Tags: a single value is expected"},
      {"name: [unclosed\n", "a.yaml:2:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = Write("a.yaml", c.text);
    // A fresh record per case, so no value from an earlier case counts as set beforehand.
    Settings s;
    Error err = NewConfig({.File = file}, {config::Struct(s)})->Load(Background());
    ASSERT_TRUE(err);
    // Cutting the six characters of "a.yaml" leaves the directory with its slash, so the full path
    // is checked. Every case must therefore use that file name.
    EXPECT_NE(err.Text().find(file.substr(0, file.size() - 6) + c.want), std::string::npos) << err.Text();
  }
  Env("CFT_MAX_CONNS", "many");
  Settings s;
  Error err = NewConfig({.EnvPrefix = "CFT_"}, {config::Struct(s)})->Load(Background());
  EXPECT_NE(err.Text().find("environment CFT_MAX_CONNS: field MaxConns: parsing \"many\""), std::string::npos)
      << err.Text();
  err = NewConfig({.File = (dir_ / "none.yaml").string()}, {config::Struct(s)})->Load(Background());
  EXPECT_NE(err.Text().find("open " + (dir_ / "none.yaml").string() + ": No such file"), std::string::npos)
      << err.Text();
}

TEST_F(ConfigFileTest, WatchSeesAChangeWithinASecondAndLeavesTheTargetAlone) {
  const std::string file = Write("w.yaml", "name: first\n");
  Settings s;
  auto cfg = NewConfig({.File = file}, {config::Struct(s)});
  ASSERT_FALSE(cfg->Load(Background()));
  // The deadline keeps a missed change from blocking Next, and the test, forever.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto w = cfg->Watch(ctx);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // Taken before the write, so the one-second limit covers the write as well as the detection.
  const auto written = std::chrono::steady_clock::now();
  Write("w.yaml", "name: second\nmax_conns: 7\n");
  auto next = (*w)->Next();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - written, 1s);
  EXPECT_EQ(std::any_cast<reflect::Value>(next->at("Name")).String(), "second");
  // Results are keyed by field name, MaxConns, although the file spells it max_conns.
  EXPECT_EQ(std::any_cast<reflect::Value>(next->at("MaxConns")).Int(), 7);
  EXPECT_EQ(s.Name, "first");

  // Into a record of the caller's, and a stop from another thread ends a waiting Next.
  Settings into;
  auto w2 = cfg->Watch(ctx, {config::WatchStruct(into)});
  ASSERT_TRUE(w2.ok());
  Write("w.yaml", "name: third\n");
  ASSERT_TRUE((*w2)->Next().ok());
  EXPECT_EQ(into.Name, "third");
  // Stop may run before or after Next begins to wait; either order must end in the same error.
  std::thread stopper([&] { EXPECT_FALSE((*w2)->Stop()); });
  auto stopped = (*w2)->Next();
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread terminates the process.
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Text(), "watcher stopped");
  cancel();
  // The file has changed to "third" since this watcher last returned, yet cancellation must win
  // over that change.
  auto ended = (*w)->Next();
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(Canceled()));
  // Without a file there is nothing to watch, and that error is expected even though ctx is
  // already cancelled.
  EXPECT_TRUE(NewConfig({}, {config::Struct(s)})->Watch(ctx).error().Is(config::ErrWatcherNotImplemented()));
}

// A capital starts a new word after a small letter or digit, and so does the last capital of a run
// when a small letter follows: HTTPPort splits before "Port", while DB stays whole.
TEST(Snake, Names) {
  EXPECT_EQ(UpperSnake("MaxConns"), "MAX_CONNS");
  EXPECT_EQ(UpperSnake("HTTPPort"), "HTTP_PORT");
  EXPECT_EQ(UpperSnake("DB"), "DB");
  EXPECT_EQ(UpperSnake("Addr2Host"), "ADDR2_HOST");
  EXPECT_EQ(LowerSnake("InventoryAddress"), "inventory_address");
}

}  // namespace
}  // namespace orvex::configfile
