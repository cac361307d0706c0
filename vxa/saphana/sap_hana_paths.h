// Paths of the SAP HANA backint set-up: the agent's program, system and
// database directories and parameter files under /usr/bin/velmor/sap_hana_v2/,
// and the backint link and configuration directory inside SAP HANA's own
// installation (/usr/sap/<sid>/SYS/global/hdb/opt/). Pure text joins: the
// inputs are not checked.
#pragma once

#include <string>

namespace saphana {

extern const char kVelmorSapHanaDir[];  // "/usr/bin/velmor/sap_hana_v2/"

// "/usr/sap/<sid>/SYS/global/hdb/opt/hdbbackint"
std::string GetHanaBackintPath(const std::string& sid);
// "/usr/sap/<sid>/SYS/global/hdb/opt/hdbconfig/"
std::string GetHanaConfigDir(const std::string& sid);
// "/usr/bin/velmor/sap_hana_v2/<sid>/"
std::string GetVelmorSystemConfigDir(const std::string& sid);
// "/usr/bin/velmor/sap_hana_v2/<sid>/<db_name>/"
std::string GetVelmorDbConfigDir(const std::string& sid, const std::string& db_name);
// "paramfile_<db_name>.ini"
std::string GetParamfileName(const std::string& db_name);

}  // namespace saphana
