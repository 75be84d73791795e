// Signal delivery to queues, the C++ form of "notify this channel of SIGINT and SIGTERM".
//
// Notify installs, for each signal it is given, a handler that only writes the signal's number
// to a pipe, and starts one forwarder thread for the process that reads the pipe and offers the
// number to every subscribed queue without waiting (a full queue drops it). So a subscribed
// signal never ends the process, whichever thread the kernel delivers it to and whatever
// threads were started before, blocking it or not: there is no rule about the order of threads.
// A signal that arrives before its first Notify has its default action (SIGTERM ends the
// process). Subscriptions last for the rest of the process; system calls interrupted by the
// handler are restarted (SA_RESTART). All functions may be called from any thread.
//
// BlockTermination is kept for programs that want the signals pending rather than handled on
// their own threads; it is not needed for Notify.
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
