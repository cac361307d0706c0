// The stop of a daemon by SIGTERM (a service manager's or `kill <pid>`) or
// SIGINT (a terminal's ^C).
//
// glog's failure handler, which the common start routine installs, treats
// SIGTERM as a crash: it prints "*** Aborted at ..." with a stack trace and
// the process dies by the signal. The daemons take both signals out of its
// hands:
//   BlockStopSignal()       blocks SIGTERM and SIGINT in the calling thread;
//                           call it first in main, before any thread is
//                           started, so every thread inherits the block
//                           (children get an empty mask from the suite's
//                           child set-up);
//   StartStopSignalWaiter() starts a thread that takes either in
//                           sigwaitinfo, logs one ERROR line naming the
//                           signal and its sender's pid ("Received SIGTERM
//                           from pid 12; exiting"), runs the stop hooks,
//                           flushes the logs and ends the process with
//                           status 0: no destructor, atexit handler or
//                           teardown runs (calls in flight are cut, as by
//                           any other end of the process). Start it after
//                           detaching: a fork keeps only the forking thread.
// A signal sent in between stays pending and is taken once the waiter runs.
// Every other signal keeps its handler.
//
// Stop hooks are what must be done before a clean stop ends the process
// (saving a list kept in memory). AddStopHook registers one and returns its
// id; RemoveStopHook(id) takes it out, waiting while the hooks run, so that
// a hook never runs on an object gone. At a stop the hooks run in the order
// added, on a thread of their own, and the process ends once they returned
// or kStopHooksTime after the signal, whichever comes first (a WARNING then
// says they did not end in time). A hook must not add or remove hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace utils {

// 0, or -1 after an ERROR line when the mask cannot be changed.
int BlockStopSignal();

// 0, or -1 after an ERROR line when the thread cannot be started (the
// signals then stay blocked and pending).
int StartStopSignalWaiter();

// The line StartStopSignalWaiter logs for SIGTERM begins with this text.
extern const char kStopSignalMessage[];

constexpr std::chrono::seconds kStopHooksTime{5};

uint64_t AddStopHook(std::function<void()> hook);
// No effect for 0 or an id not registered.
void RemoveStopHook(uint64_t id);

// Runs the hooks as a stop does and returns once they ended or after
// deadline; false when they did not end in time. For tests.
bool RunStopHooks(std::chrono::milliseconds deadline);

}  // namespace utils
