// The common start routine.
#include "base/common.h"

#include <csignal>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "base/logging.h"
#include "base/start_lines.h"
#include "base/text_logging.h"

namespace base {

void InitVelmor(int* argc, char*** argv) {
  gflags::ParseCommandLineFlags(argc, argv, true);
  google::InitGoogleLogging((*argv)[0]);
  google::FlushLogFiles(google::GLOG_INFO);
  google::InstallFailureSignalHandler();
  InitJSONLoggingIfEnabled();
  InitTextLoggingIfEnabled();
  // A start that becomes a daemon: the lines from here to the fork belong
  // to the daemon's log too.
  gflags::CommandLineFlagInfo daemonize;
  if (gflags::GetCommandLineFlagInfo("daemonize", &daemonize) && daemonize.type == "bool" &&
      daemonize.current_value == "true") {
    KeepStartLines();
  }
  std::signal(SIGPIPE, SIG_IGN);
  LOG(INFO) << "Binary built on " << __DATE__ << " at " << __TIME__;
}

}  // namespace base
