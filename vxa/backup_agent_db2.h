// vxa::BackupAgentDb2Handler: the handler of the "BackupAgentDb2" service.
// discoverDb2 finds the Db2 installation that serves the instance named by
// the request's user name, lists the instance's catalogued databases, tells
// for each whether this host holds its catalog partition, and reports this
// host's name and addresses and the hosts of the instance's partitions. The
// Db2 work is done by the helper's db2::Db2Agent, under one
// db2::DiscoveryBounds for the call (one deadline over all the tools it
// runs, flag db2_discovery_timeout_sec); a discovery that passes a bound
// fails with that failure. The handler keeps nothing between calls and
// takes no lock: any number of threads may call it.
//
// A database entry without a name is left out (with a WARNING); one whose
// catalog partition number is missing or not a number is kept as not the
// catalog node. When the host's identity cannot be read the host name and
// the address list stay empty, and no database counts as the catalog node.
#pragma once

#include <memory>

#include "BackupAgentDb2.h"

namespace vxa {

class BackupAgentHelper;

class BackupAgentDb2Handler : virtual public BackupAgentDb2If {
 public:
  explicit BackupAgentDb2Handler(std::shared_ptr<BackupAgentHelper> helper)
      : helper_(std::move(helper)) {}

  void discoverDb2(DiscoverDb2Response& response, const DiscoverDb2Request& request) override;

 private:
  std::shared_ptr<BackupAgentHelper> helper_;
};

}  // namespace vxa
