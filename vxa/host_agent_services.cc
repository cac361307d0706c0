#include "vxa/host_agent_services.h"

#include "BackupAgent.h"
#include "BackupAgentDb2.h"
#include "BackupAgentFileset.h"
#include "BackupAgentMssql.h"
#include "BackupAgentOracle.h"
#include "BackupAgentSaphana.h"
#include "backup_agent_constants.h"
#include "backup_agent_db2_constants.h"
#include "backup_agent_fileset_constants.h"
#include "backup_agent_mssql_constants.h"
#include "backup_agent_oracle_constants.h"
#include "backup_agent_saphana_constants.h"
#include "vxa/backup_agent_db2.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_oracle.h"
#include "vxa/backup_agent_saphana.h"
#include "vxa/backup_agent_unimplemented_handler.h"

namespace vxa {

template <class Handler, class Interface, class Processor>
void HostAgentServices::Add(const std::string& name,
                            const std::shared_ptr<BackupAgentHelper>& helper) {
  std::shared_ptr<BackupAgentHelper> copy = helper;
  auto handler = std::make_shared<Handler>(std::move(copy));
  std::shared_ptr<Interface> iface = handler;
  ProcessorPtr processor = std::make_shared<Processor>(iface);
  services_.push_back(Service{name, handler, processor});
}

HostAgentServices::HostAgentServices(const std::shared_ptr<BackupAgentHelper>& helper) {
  Add<BackupAgentHandler, BackupAgentIf, BackupAgentProcessor>(
      g_backup_agent_constants.service_name, helper);
  Add<BackupAgentOracleHandler, BackupAgentOracleIf, BackupAgentOracleProcessor>(
      g_backup_agent_oracle_constants.service_name, helper);
  Add<BackupAgentSaphanaHandler, BackupAgentSaphanaIf, BackupAgentSaphanaProcessor>(
      g_backup_agent_saphana_constants.SERVICE_NAME, helper);
  Add<BackupAgentDb2Handler, BackupAgentDb2If, BackupAgentDb2Processor>(
      g_backup_agent_db2_constants.SERVICE_NAME, helper);
  Add<BackupAgentFilesetHandler, BackupAgentFilesetIf, BackupAgentFilesetProcessor>(
      g_backup_agent_fileset_constants.service_name, helper);
  Add<BackupAgentUnimplementedHandler, BackupAgentMssqlIf, BackupAgentMssqlProcessor>(
      g_backup_agent_mssql_constants.service_name, helper);
}

HostAgentServices::~HostAgentServices() {
  while (!services_.empty()) {
    services_.back().processor.reset();
    services_.back().handler.reset();
    services_.pop_back();
  }
}

std::vector<std::pair<std::string, HostAgentServices::ProcessorPtr>>
HostAgentServices::Processors() const {
  std::vector<std::pair<std::string, ProcessorPtr>> out;
  out.reserve(services_.size());
  for (const auto& s : services_) out.emplace_back(s.name, s.processor);
  return out;
}

}  // namespace vxa
