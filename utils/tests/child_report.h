// What a runner's child inherited: a shell line that writes the shell's own
// open descriptors and its ignored and blocked signal masks to a file, and
// the parser of that file. Only external commands are redirected, so the
// shell's own descriptor table is not changed by the report itself.
#pragma once

#include <sstream>
#include <string>

#include "platform/common.h"

namespace child_report {

inline std::string Script(const std::string& report_file) {
  const std::string f = platform::ShellQuote(report_file);
  return "/bin/ls /proc/$$/fd > " + f + "; /bin/grep -E '^Sig(Ign|Blk)' /proc/$$/status >> " +
         f;
}

struct Report {
  std::string fds;  // "0 1 2"
  unsigned long long sig_ign = ~0ULL;
  unsigned long long sig_blk = ~0ULL;
  bool Clean() const { return fds == "0 1 2" && sig_ign == 0 && sig_blk == 0; }
};

inline std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "fds [" << r.fds << "] SigIgn " << std::hex << r.sig_ign << " SigBlk " << r.sig_blk
             << std::dec;
}

inline Report Parse(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      r.sig_ign = std::stoull(line.substr(7), nullptr, 16);
    } else if (line.rfind("SigBlk:", 0) == 0) {
      r.sig_blk = std::stoull(line.substr(7), nullptr, 16);
    } else if (!line.empty()) {
      r.fds += (r.fds.empty() ? "" : " ") + line;
    }
  }
  return r;
}

}  // namespace child_report
