// The common start routine of the suite's programs.
//
// base::InitVelmor runs once, first thing in main: it parses the command-line
// flags (removing them from argv; --flagfile included), starts glog with
// argv[0] as the program name, installs glog's failure signal handler, sets up
// JSON logging (base/logging.h) or, with it off, the text log
// (base/text_logging.h) from the flags, keeps the lines up to the fork for
// a program whose --daemonize is on (base/start_lines.h), ignores SIGPIPE
// and logs the build date at INFO. It reports no failure. A program that speaks Thrift then
// calls utils::thrift::RouteThriftOutputToLog (utils/thrift/transport.h);
// base itself does not touch Thrift, so a program that never speaks it
// (ora_helper) does not load the Thrift and OpenSSL libraries.
#pragma once

namespace base {

void InitVelmor(int* argc, char*** argv);

}  // namespace base
