#include "framework/base/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::runtime {
namespace {

TEST(Runtime, ParsesCgroupFiles) {
  struct Case { const char* text; std::optional<double> want; };
  for (const Case& c : {Case{"max 100000\n", std::nullopt}, Case{"150000 100000\n", 1.5},
                        Case{"", std::nullopt}, Case{"abc 100000", std::nullopt},
                        Case{"100000 0", std::nullopt}}) {
    EXPECT_EQ(ParseCpuMax(c.text), c.want) << c.text;
  }
  EXPECT_EQ(ParseMemoryMax("max\n"), std::nullopt);
  EXPECT_EQ(ParseMemoryMax("1073741824\n"), 1073741824u);
  EXPECT_EQ(ParseMemoryMax("12x"), std::nullopt);
}

TEST(Runtime, ParsesCgroupV1Files) {
  EXPECT_EQ(ParseCfsQuota("250000\n", "100000\n"), 2.5);
  EXPECT_EQ(ParseCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(ParseCfsQuota("50000", "0"), std::nullopt);
  EXPECT_EQ(ParseCfsQuota("x", "100000"), std::nullopt);
  EXPECT_EQ(ParseMemoryLimitInBytes("536870912\n"), 536870912u);
  EXPECT_EQ(ParseMemoryLimitInBytes("9223372036854771712\n"), std::nullopt);
  EXPECT_EQ(ParseMemoryLimitInBytes("lots"), std::nullopt);
}

// A cgroup tree in a temporary directory: files by path relative to its root, and the
// process's /proc/self/cgroup text.
class CgroupTree {
 public:
  explicit CgroupTree(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("orvex-cgroup-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "root");
  }
  ~CgroupTree() { std::filesystem::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) {
    const auto p = dir_ / "root" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(dir_ / "root" / rel); }
  void Self(const std::string& text) { std::ofstream(dir_ / "self") << text; }
  CgroupLimits Read() const {
    return ReadCgroupLimits({(dir_ / "root").string(), (dir_ / "self").string()});
  }

 private:
  std::filesystem::path dir_;
};

TEST(Cgroup, V2ReadsTheProcesssOwnCgroupAndItsParents) {
  CgroupTree t("v2");
  t.Write("cgroup.controllers", "cpu memory\n");
  t.Write("cpu.max", "max 100000\n");
  t.Write("memory.max", "max\n");
  t.Write("kubepods/cpu.max", "400000 100000\n");
  t.Write("kubepods/memory.max", "1073741824\n");
  t.Write("kubepods/pod1/app/cpu.max", "150000 100000\n");
  t.Write("kubepods/pod1/app/memory.max", "max\n");  // the parent's limit binds
  t.Self("0::/kubepods/pod1/app\n");
  const CgroupLimits l = t.Read();
  EXPECT_EQ(l.cpu_quota, 1.5);
  EXPECT_EQ(l.memory, 1073741824u);
}

TEST(Cgroup, V2NamespacedContainerReadsTheRoot) {
  struct Case {
    std::string name, self;
  };
  // A container with its own cgroup namespace sees "0::/"; one without sees a host path that
  // its mount does not show; a path with ".." never leaves the mount.
  for (const Case& c : {Case{"ns", "0::/\n"}, Case{"hostpath", "0::/system.slice/docker-1.scope\n"},
                        Case{"dotdot", "0::/../../etc\n"}, Case{"none", ""}}) {
    SCOPED_TRACE(c.name);
    CgroupTree t("v2" + c.name);
    t.Write("cgroup.controllers", "cpu memory\n");
    t.Write("cpu.max", "200000 100000\n");
    t.Write("memory.max", "268435456\n");
    t.Self(c.self);
    const CgroupLimits l = t.Read();
    EXPECT_EQ(l.cpu_quota, 2.0);
    EXPECT_EQ(l.memory, 268435456u);
  }
}

TEST(Cgroup, V1ReadsEachControllersHierarchy) {
  CgroupTree t("v1");
  // cpu shares a hierarchy with cpuacct and is mounted under the joined name only.
  t.Write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  t.Write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  t.Write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "50000\n");
  t.Write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  t.Write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  t.Write("memory/docker/abc/memory.limit_in_bytes", "536870912\n");
  t.Dir("unified");
  t.Self("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n");
  const CgroupLimits l = t.Read();
  EXPECT_EQ(l.cpu_quota, 0.5);
  EXPECT_EQ(l.memory, 536870912u);
}

TEST(Cgroup, PidsMaxIsTheTightestOnThePath) {
  CgroupTree v2("v2pids");
  v2.Write("cgroup.controllers", "cpu memory pids\n");
  v2.Write("pids.max", "max\n");
  v2.Write("system.slice/pids.max", "300\n");
  v2.Write("system.slice/app.service/pids.max", "max\n");  // the parent's limit binds
  v2.Self("0::/system.slice/app.service\n");
  EXPECT_EQ(v2.Read().pids, 300u);

  CgroupTree v1("v1pids");
  v1.Write("pids/docker/abc/pids.max", "64\n");
  v1.Self("5:pids:/docker/abc\n");
  EXPECT_EQ(v1.Read().pids, 64u);

  CgroupTree none("v2nopids");
  none.Write("cgroup.controllers", "cpu\n");
  none.Self("0::/\n");
  EXPECT_EQ(none.Read().pids, std::nullopt);
}

TEST(Runtime, ExecutorBoundIsHalfTheTaskLimit) {
  struct Case {
    std::optional<uint64_t> limit;
    size_t bound;
  };
  for (const Case& c : {Case{std::nullopt, 100000}, Case{0, 1}, Case{1, 1}, Case{3, 1}, Case{200, 100},
                        Case{4194304, 100000}, Case{UINT64_MAX, 100000}}) {
    EXPECT_EQ(ExecutorBoundFrom(c.limit), c.bound) << (c.limit ? *c.limit : 0);
  }
  // The process's own limit is read, whatever it is.
  EXPECT_GE(ExecutorBoundFrom(TaskLimit()), 1u);
}

TEST(Cgroup, NoLimitsOrNoFilesGiveNone) {
  CgroupTree v1("v1none");
  v1.Write("cpu/cpu.cfs_quota_us", "-1\n");
  v1.Write("cpu/cpu.cfs_period_us", "100000\n");
  v1.Write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  v1.Self("3:cpu:/\n2:memory:/\n");
  EXPECT_EQ(v1.Read().cpu_quota, std::nullopt);
  EXPECT_EQ(v1.Read().memory, std::nullopt);

  CgroupTree empty("empty");  // no cgroup files and no /proc/self/cgroup
  EXPECT_EQ(empty.Read().cpu_quota, std::nullopt);
  EXPECT_EQ(empty.Read().memory, std::nullopt);
}

TEST(Runtime, LimitsArePositive) {
  EXPECT_GE(ProcessorCount(), 1u);
  EXPECT_GT(MemoryLimit(), 0u);
  EXPECT_NE(ProcessorReport().find("maxprocs: "), std::string::npos);
}

TEST(Runtime, ProcessorCountIsTheSmallestKnownBound) {
  struct Case {
    std::optional<double> quota;
    std::optional<size_t> affinity;
    size_t cores;
    size_t want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 15, 15},  // nothing known: the cores
      {std::nullopt, 6, 15, 6},              // pinned (taskset, cpuset), no quota
      {2.5, std::nullopt, 15, 3},            // a quota rounds up
      {2.5, 6, 15, 3},                       // the quota is tighter
      {8.0, 6, 15, 6},                       // the affinity set is tighter
      {0.1, 6, 15, 1},                       // a fraction of a CPU still needs one thread
      {std::nullopt, 0, 15, 15},             // an empty set is no bound
      {std::nullopt, std::nullopt, 0, 1},    // never below one
      {1e300, std::nullopt, 15, 1000000000}, // a huge quota does not overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessorCountFrom(c.quota, c.affinity, c.cores), c.want)
        << c.quota.value_or(-1) << " " << c.affinity.value_or(0) << " " << c.cores;
  }
}

// The CPUs this thread may run on now.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

TEST(Runtime, AffinityCountFollowsTheThreadsCpuSet) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(AffinityCount(), allowed.size());
  // Narrowed on a thread of its own, so the rest of the test binary keeps its CPUs.
  for (size_t want : {size_t{1}, size_t{2}}) {
    if (want > allowed.size()) continue;
    std::optional<size_t> got;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &set);
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
      got = AffinityCount();
    }).join();
    EXPECT_EQ(got, want);
  }
}

TEST(Runtime, ProcessorReportKeepsItsTwoForms) {
  const std::string report = ProcessorReport();
  const std::string n = std::to_string(ProcessorCount());
  EXPECT_TRUE(report == "maxprocs: Leaving processors=" + n + ": CPU quota undefined" ||
              report == "maxprocs: Updating processors=" + n + ": determined from CPU quota")
      << report;
}

}  // namespace
}  // namespace orvex::runtime
