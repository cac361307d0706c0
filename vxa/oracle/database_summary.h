// The running databases of the host as discovery passes them between its
// steps.
//
// oracle::DatabaseBasicSummary is what the process list tells of one running
// instance: its SID, the instance SID (ORACLE_SID of its pmon process) and
// the Oracle home (ORACLE_HOME of that process). oracle::DatabaseSummary is
// what the agent knows after a first query: the database name, the user and
// session mode its queries run as, and whether it is a cluster database.
// Plain values, copied freely.
#pragma once

#include <string>

#include "vxa/oracle/channel/oracle_enums.h"

namespace oracle {

struct DatabaseBasicSummary {
  DatabaseBasicSummary() = default;
  DatabaseBasicSummary(std::string sid_in, std::string instance_sid_in,
                       std::string oracle_home_in)
      : sid(std::move(sid_in)),
        instance_sid(std::move(instance_sid_in)),
        oracle_home(std::move(oracle_home_in)) {}

  std::string sid;
  std::string instance_sid;
  std::string oracle_home;
};

struct DatabaseSummary {
  DatabaseSummary() = default;
  DatabaseSummary(std::string name_in, std::string sid_in, std::string instance_sid_in,
                  std::string oracle_home_in, std::string as_user_in,
                  UserOperationMode user_mode_in, bool is_rac_in, bool is_rac_one_node_in)
      : name(std::move(name_in)),
        sid(std::move(sid_in)),
        instance_sid(std::move(instance_sid_in)),
        oracle_home(std::move(oracle_home_in)),
        as_user(std::move(as_user_in)),
        user_mode(user_mode_in),
        is_rac(is_rac_in),
        is_rac_one_node(is_rac_one_node_in) {}

  std::string name;
  std::string sid;  // for a RAC database the instance SID without its number
  std::string instance_sid;
  std::string oracle_home;
  std::string as_user;
  UserOperationMode user_mode;  // SYSDBA_MODE unless set
  bool is_rac = false;
  bool is_rac_one_node = false;
};

}  // namespace oracle
