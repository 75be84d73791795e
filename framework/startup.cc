#include "framework/startup.h"

#include <mutex>

#include "framework/base/internal/timer.h"
#include "framework/base/runtime.h"
#include "framework/base/stdlog.h"
#include "framework/logger/logger.h"
#include "framework/tracer/tracer.h"
#include "framework/util/id/id.h"

namespace orvex {

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Log records of loggers made from here on carry the current span's ids.
    tracer::RegisterLogAttributes();
    // id::Must sits below the logging layer; its failures go to the default logger's fatal
    // level, which the do-nothing logger drops (the process goes on).
    id::SetMustReporter([](const Error& err) {
      logger::DefaultLogger()->Fatal(Background(), "id: random source failed", err);
    });
    (void)runtime::MemoryLimit();
    // Context deadlines need the timer thread: started now, before a task limit can refuse it.
    detail::TimerQueue::Start();
    stdlog::Print(runtime::ProcessorReport() + "; " + runtime::RaiseOpenFileLimit());
  });
}

uint64_t SoftMemoryLimit() { return runtime::MemoryLimit(); }

}  // namespace orvex
