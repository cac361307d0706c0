// The log lines of a start that becomes a daemon (its flag --daemonize on):
// written before the fork, they belong to the daemon's log too.
//
// KeepStartLines, run by InitVelmor when the program's --daemonize is on,
// begins the keeping, which lasts until WriteStartLinesInDaemon or the
// process's exit:
//  - what the suite's sinks write on standard error (the JSON sink, the text
//    log's terminal sink) is written as ever and also kept (up to
//    kMaxStartLineBytes; more is dropped, and counted in one line);
//  - glog's log files (the text log with --log_dir or its default) get
//    nothing yet: their lines are held (the same bound), so the starting
//    process makes no log file named with its own pid.
// WriteStartLinesInDaemon, run in the daemon once its standard error is in
// place (utils::misc::Daemonize), writes the kept text again on standard
// error and hands the held lines to glog's file loggers, which then name
// their files with the daemon's pid. A process that exits while keeping
// (the start failed before the fork) hands the held lines to the files
// itself. Call both before any other thread exists.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <glog/logging.h>

namespace base {

constexpr size_t kMaxStartLineBytes = 256 * 1024;

void KeepStartLines();
void WriteStartLinesInDaemon();

// The sinks' hooks. KeepStartStderrText keeps text the caller has written
// on standard error; HoldStartFileLine keeps a line for logger and returns
// true while keeping, false when the caller writes it itself.
void KeepStartStderrText(const std::string& text);
bool HoldStartFileLine(google::base::Logger* logger, bool force_flush, time_t timestamp,
                       const std::string& text);

}  // namespace base
