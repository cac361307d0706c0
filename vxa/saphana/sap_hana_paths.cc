#include "vxa/saphana/sap_hana_paths.h"

namespace saphana {

const char kVelmorSapHanaDir[] = "/usr/bin/velmor/sap_hana_v2/";

namespace {
const char kHanaOptDir[] = "/SYS/global/hdb/opt/";
}  // namespace

std::string GetHanaBackintPath(const std::string& sid) {
  return "/usr/sap/" + sid + kHanaOptDir + "hdbbackint";
}

std::string GetHanaConfigDir(const std::string& sid) {
  return "/usr/sap/" + sid + kHanaOptDir + "hdbconfig/";
}

std::string GetVelmorSystemConfigDir(const std::string& sid) {
  return kVelmorSapHanaDir + sid + "/";
}

std::string GetVelmorDbConfigDir(const std::string& sid, const std::string& db_name) {
  return GetVelmorSystemConfigDir(sid) + db_name + "/";
}

std::string GetParamfileName(const std::string& db_name) {
  return "paramfile_" + db_name + ".ini";
}

}  // namespace saphana
