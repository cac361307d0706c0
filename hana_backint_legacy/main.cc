// hana_backint_legacy: the program SAP HANA runs once per backint call.
//
//   hana_backint_legacy -u <user> -f backup|restore|inquire|delete -p <paramfile>
//                       [-i <input>] [-o <output>] [-s <backup id>] [-c <count>]
//                       [-l COMPLETE|LOG]
//   hana_backint_legacy -v      prints the backint and program versions
//   --help, --helpfull, --version print their text (utils/program_usage.h)
//
// Without arguments it names itself and stops. Exit status: 0 on success,
// 255 for every failure it detects (nothing is written then), or the code of
// a failed mounting. SIGPIPE is ignored, so a SAP HANA pipe whose reader went
// away fails that one copy; children get the default disposition back.
#include <signal.h>

#include <gflags/gflags.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/program_log.h"
#include "hana_backint_legacy/backint_run.h"
#include "hana_backint_legacy/startup.h"
#include "hana_backint_legacy/time_util.h"
#include "utils/program_usage.h"

DEFINE_string(u, "", "User id");
DEFINE_string(f, "", "functions");
DEFINE_string(p, "", "Parameter file");
DEFINE_string(i, "", "In file");
DEFINE_string(o, "", "Out file");
DEFINE_string(s, "", "Database backup id");
DEFINE_int32(c, 0, "number of objects");
DEFINE_string(l, "", "Backup level");

int main(int argc, char** argv) {
  const utils::ProgramUsage usage{
      "hana_backint_legacy",
      "Usage: hana_backint_legacy -u <SID> -f backup|restore|inquire|delete -p <paramfile.ini> "
      "[-i <input>] [-o <output>] [-s <backup id>] [-c <count>] [-l COMPLETE|LOG]\n"
      "       hana_backint_legacy -v\n"
      "The backint program SAP HANA runs; keeps backups on the cluster's managed volumes.",
      {"/hana_backint_legacy/"},
      [] { return std::string(backint::kBackintVersion) + ", " + backint::kVersionBanner; }};
  if (utils::HandleHelpOrVersion(argc, argv, usage)) return 0;
  if (argc <= 1) {
    printf("Running velmor backint %s.\nNo command line options given.\n",
           backint::kVersionBanner);
    return 0;
  }
  if (strcmp(argv[1], "-v") == 0) {
    printf("\"%s\" \"%s\"\n", backint::kBackintVersion, backint::kVersionBanner);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  backint::CommandLine options;
  options.user = FLAGS_u;
  options.function = FLAGS_f;
  options.param_file = FLAGS_p;
  options.input_file = FLAGS_i;
  options.output_file = FLAGS_o;
  options.backup_id = FLAGS_s;
  options.count = FLAGS_c;
  options.level = FLAGS_l;
  options.start_time = utils::GetCurrentTimeMicros();

  backint::g_logger.Init(options.function, options.backup_id);
  PROGRAM_LOG(INFO) << "Running velmor backint " << backint::kVersionBanner;
  PROGRAM_LOG(INFO) << "FLAGS:u=" << options.user << "; f=" << options.function
                    << "; p=" << options.param_file << "; i=" << options.input_file
                    << "; o=" << options.output_file << "; s=" << options.backup_id
                    << "; c=" << options.count << "; l=" << options.level;
  if (options.param_file.empty()) {
    PROGRAM_LOG(ERROR) << "Parameter file not provided. Caused likely by not specifying "
                          "paramfile path in backint settings of SAP HANA. Check global.ini "
                          "file to confirm";
    return -1;
  }

  try {
    backint::RunContext context;
    bool finished = false;
    const int32_t rc = backint::RunStartupChecks(options, &context, &finished, std::cin);
    if (finished) return rc;
    return backint::RunBackint(options, &context);
  } catch (const std::exception& e) {
    PROGRAM_LOG(ERROR) << "Run ended by an unexpected error: " << e.what();
    return -1;
  }
}
