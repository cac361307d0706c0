// What a runner's child inherited: a shell line that writes the open
// descriptors and the ignored and blocked signal masks of the process the
// runner started to a file, and the parser of that file. The runner's shell
// at once execs grep (a shell changes its own signal mask while it waits, so
// it cannot report itself): grep reports its own masks, which exec keeps,
// and the fdinfo entry of every descriptor the shell held when it expanded
// the name list. The shell's own transient descriptor of that listing is
// gone by the time grep looks, so only inherited descriptors are reported.
#pragma once

#include <sstream>
#include <string>

#include "platform/common.h"

namespace child_report {

inline std::string Script(const std::string& report_file) {
  const std::string f = platform::ShellQuote(report_file);
  return "exec /bin/grep -E '^(SigIgn|SigBlk|flags):' /proc/self/status /proc/self/fdinfo/* > " +
         f + " 2>/dev/null";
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
  const std::string fdinfo = "/proc/self/fdinfo/";
  while (std::getline(in, line)) {
    const size_t ign = line.find("SigIgn:");
    const size_t blk = line.find("SigBlk:");
    if (ign != std::string::npos) {
      r.sig_ign = std::stoull(line.substr(ign + 7), nullptr, 16);
    } else if (blk != std::string::npos) {
      r.sig_blk = std::stoull(line.substr(blk + 7), nullptr, 16);
    } else if (line.rfind(fdinfo, 0) == 0) {
      const size_t colon = line.find(':');
      r.fds += (r.fds.empty() ? "" : " ") + line.substr(fdinfo.size(), colon - fdinfo.size());
    }
  }
  return r;
}

}  // namespace child_report
