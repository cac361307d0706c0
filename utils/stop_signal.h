// The stop of a daemon by SIGTERM (a service manager's or `kill <pid>`).
//
// glog's failure handler, which the common start routine installs, treats
// SIGTERM as a crash: it prints "*** Aborted at ..." with a stack trace and
// the process dies by the signal. The daemons take SIGTERM out of its hands:
//   BlockStopSignal()       blocks SIGTERM in the calling thread; call it
//                           first in main, before any thread is started, so
//                           every thread inherits the block (children get an
//                           empty mask from the suite's child set-up);
//   StartStopSignalWaiter() starts a thread that takes SIGTERM in sigwaitinfo,
//                           logs one ERROR line naming the signal and its
//                           sender's pid, flushes the logs and ends the
//                           process with status 0 at once: no destructor,
//                           atexit handler or teardown runs (calls in flight
//                           are cut, as by any other end of the process).
//                           Start it after detaching: a fork keeps only the
//                           forking thread.
// A SIGTERM sent in between stays pending and is taken once the waiter runs.
// Every other signal keeps its handler.
#pragma once

namespace utils {

// 0, or -1 after an ERROR line when the mask cannot be changed.
int BlockStopSignal();

// 0, or -1 after an ERROR line when the thread cannot be started (SIGTERM
// then stays blocked and pending).
int StartStopSignalWaiter();

// The line StartStopSignalWaiter logs begins with this text.
extern const char kStopSignalMessage[];

}  // namespace utils
