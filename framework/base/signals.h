// Signal delivery to queues, the C++ form of "notify this channel of SIGINT and SIGTERM".
//
// BlockTermination() must run on the main thread before any other thread starts: every thread
// inherits the mask, so the signals stay pending until a Notify forwarder takes them. Notify
// starts one forwarder thread for the process; for each signal it offers the number to every
// subscribed queue without waiting (a full queue drops it). Subscriptions last for the rest of
// the process. All functions may be called from any thread after BlockTermination.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "framework/base/chan.h"

namespace orvex::signals {

// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts later).
void BlockTermination();
// Unblocks them in the calling thread, restoring their default actions for the process as long
// as no Notify forwarder has taken them over.
void UnblockTermination();

void Notify(std::shared_ptr<Chan<int>> queue, std::initializer_list<int> signals);

// The conventional description: "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string Description(int sig);

}  // namespace orvex::signals
