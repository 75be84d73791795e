// The framework's start-up sequence, run once at the top of main, before any other framework
// call and before the program starts threads of its own:
//   1. the process-wide defaults of every component package are built (lazily, on first use);
//   2. the context attribute functions of the logger's records are registered (trace ids,
//      request ids);
//   3. the soft memory limit is computed, the executor's size is fitted to the CPU quota and
//      the soft limit on open descriptors is raised to the hard limit, which writes one line
//      through the standard logger ("maxprocs: ...; nofile: ...").
// Calling it again does nothing. The presets' own start-up (default meter and tracer) runs
// after this, in voduz::Startup().
#pragma once

#include <cstdint>

namespace orvex {

void Startup();

// The soft memory limit computed at start-up, in bytes (0.9 of the cgroup limit, else of the
// machine's memory), for components that size buffers.
uint64_t SoftMemoryLimit();

}  // namespace orvex
