// vxa::BootstrapAgentOptions: what boot_agent's handler and the agent program
// upgrade routines need of its command line, copied once at start-up.
//
// A plain record of five paths. Paths derived from conf_dir and bin_dir are
// joined as plain strings (conf_dir + "/" + name), with no normalisation; an
// empty directory therefore makes paths that begin at the root directory.
#pragma once

#include <string>

namespace vxa {

struct BootstrapAgentOptions {
  std::string ssl_pub_key;            // the agent's public certificate file
  std::string ssl_trusted_cert;       // the trusted certificate file
  std::string ssl_trusted_certs_dir;  // directory of the clusters' certificates
  std::string conf_dir;               // the agent's configuration directory
  std::string bin_dir;                // directory of the agent programs
};

}  // namespace vxa
