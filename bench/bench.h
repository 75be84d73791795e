// dispatch_bench's pieces: the server modes (generated service, framework handler), the load
// clients, and the control protocol the benchmark speaks with each child process.
//
// Every child process is started by the benchmark with two pipes: it reads commands from file
// descriptor kCtlIn and writes its replies and reports to kCtlOut, one text line each (standard
// output stays free for whatever the framework or the library prints).
//   server: "port N" once serving; answers each "stats" with "stats CPU_NS ALLOCS THREADS"
//           (user+system CPU of the whole process, heap allocations counted so far, thread
//           count); end of input stops it. bench/goserver/main.go speaks the same protocol.
//   load:   "start" when the measured window opens, "stop" when it closes, then
//           "result CALLS MESSAGES ERRORS" followed by CALLS latencies in nanoseconds (int64).
//   burst:  "done OK ERRORS" once every stream ended.
#pragma once

#include <chrono>
#include <string>

namespace bench_dispatch {

inline constexpr int kCtlIn = 3;
inline constexpr int kCtlOut = 4;

// Serves `kind` ("generated": bench.Direct as a generated sync service on a library server of its
// own; "framework": bench.Framework as a handler object on the module's server with the presets'
// ServerOptions). With `count_allocs`, heap allocations are counted from the start.
int RunServer(const std::string& kind, bool count_allocs);

struct LoadSpec {
  std::string address;
  std::string service;  // "direct" or "framework": which copy of the methods to call
  std::string method;   // "hello" (unary) or "count" (server stream of `messages` replies)
  int clients = 1;      // concurrent callers, one channel (connection) each
  std::chrono::milliseconds warmup{500};
  std::chrono::milliseconds measure{3000};
  int messages = 1000;
};

// Calls `spec.method` from `spec.clients` threads; reports as described above. A call or stream
// counts in the window when it ends inside it; a stream's messages count as they arrive.
int RunLoad(const LoadSpec& spec);

// Opens `streams` concurrent Count streams that each wait `hold` in the server's handler before
// their one reply, waits for all of them, and reports "done OK ERRORS".
int RunBurst(const std::string& address, const std::string& service, int streams,
             std::chrono::milliseconds hold);

}  // namespace bench_dispatch
