// BootstrapService, the one RPC service of boot_agent, and the records only
// boot_agent carries. Through it the cluster installs and upgrades host_agent
// and its sibling programs, starts, stops and removes them, reads the agent's
// information and certificate, and records which cluster owns the host.
//
// boot_agent serves this service alone on its own port, framed and not
// multiplexed: every message carries the bare method name ("getApiVersion"),
// and a reply carries the name and sequence id of the call it answers. A call
// must fit one frame; deploy requests carry whole program files.
//
// Method order is binding: it is the slot order of BootstrapServiceIf, the
// order in which the processor fills its method map and the order of both
// clients. Every method takes one argument, field 1 `request`, and returns one
// record as field 0 `success`; none declares an exception and none is oneway.
//
// Records: fields are declared in text-form order with explicit ids; a field
// without `optional` is always written. Field 1 of every request is its
// context; field 1 of every response is its status, never set (code
// 268435455) until the handler fills it. No field here is masked in the text
// form: the deploy request's program contents print in full.
include "common.thrift"
include "agent_base.thrift"
include "agent_admin.thrift"
include "agent_file.thrift"

namespace cpp vxa
namespace py bootstrap

// What controlBackupAgent does with host_agent. Travels as i32 and keeps any
// number that arrives; the handler treats values outside 0 to 3 as INVALID.
enum BackupAgentControlOperationType {
  START = 0,
  STOP = 1,
  RESTART = 2,
  INVALID = 3,
}

// Argument of deployBackupAgent, deployBackupAgentV1 and
// deployNuvexBackupAgent. agent_binary is the whole host_agent program (used
// by the first deployment protocol only); fields 5 to 9 hold whole program
// files in the first protocol, and in the second (programs uploaded before
// through handleWrite) only say by being set which programs to install.
// Fields 2 and 5 to 9 all travel as length-prefixed bytes.
struct DeployBackupAgentRequest {
  1: agent_base.RequestContext context,
  2: binary agent_binary,
  3: string agent_version,
  4: optional string agent_parameters,
  5: optional string hana_agent_binary,
  6: optional string hana_bootstrap_binary,
  7: optional string oracle_binary,
  8: optional string hana_backint_binary,
  9: optional string hana_restore_binary,
}

// Argument of prepareDeployVxaPackage: the package and upgrader files are
// dest_temp_dir followed directly by their names (no separator added), with
// the given lengths reserved.
struct PrepareDeployVxaPackageRequest {
  1: agent_base.RequestContext context,
  2: string dest_temp_dir,
  3: string dest_package_name,
  4: i64 dest_package_len,
  5: string dest_upgrader_name,
  6: i64 dest_upgrader_len,
}

struct ControlBackupAgentRequest {
  1: agent_base.RequestContext context,
  2: BackupAgentControlOperationType operation_type,
}

// The outcome of the control operation is the status alone.
struct ControlBackupAgentResponse {
  1: common.Status status,
}

// remove_oracle_binary is acted on only when set and true.
struct RemoveAgentBinariesRequest {
  1: agent_base.RequestContext context,
  2: bool remove_backup_agent_binary,
  3: bool remove_sap_binaries,
  4: optional bool remove_oracle_binary,
}

// One entry per program the call set out to remove: its file name to the
// full path of its file; written as an empty map when there is none.
struct RemoveAgentBinariesResponse {
  1: common.Status status,
  2: map<string, string> removed_binaries_path_map,
}

struct GetApiVersionRequest {
  1: agent_base.RequestContext context,
}

// api_version: version of this interface (boot_agent answers 1).
struct GetApiVersionResponse {
  1: common.Status status,
  2: i32 api_version,
}

service BootstrapService {
  agent_admin.DeployBackupAgentResponse deployBackupAgent(
      1: DeployBackupAgentRequest request),
  agent_admin.PrepareDeployVxaPackageResponse prepareDeployVxaPackage(
      1: PrepareDeployVxaPackageRequest request),
  agent_admin.DeployBackupAgentResponse deployBackupAgentV1(
      1: DeployBackupAgentRequest request),
  agent_admin.AgentInfoResponse getAgentInfo(
      1: agent_admin.AgentInfoRequest request),
  agent_admin.DeployBackupAgentResponse deployNuvexBackupAgent(
      1: DeployBackupAgentRequest request),
  agent_admin.AgentInfoResponse getNuvexAgentInfo(
      1: agent_admin.AgentInfoRequest request),
  agent_file.WriteResponse handleWrite(
      1: agent_file.WriteRequest request),
  ControlBackupAgentResponse controlBackupAgent(
      1: ControlBackupAgentRequest request),
  RemoveAgentBinariesResponse removeAgentBinaries(
      1: RemoveAgentBinariesRequest request),
  agent_admin.GetCertificateResponse getCertificate(
      1: agent_admin.GetCertificateRequest request),
  agent_admin.DiscoverBasicResponse discover(
      1: agent_admin.DiscoverRequest request),
  agent_admin.SetCertificateInfoResponse setCertificateInfo(
      1: agent_admin.SetCertificateInfoRequest request),
  GetApiVersionResponse getApiVersion(
      1: GetApiVersionRequest request),
}
