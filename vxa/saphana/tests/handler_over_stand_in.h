// Test kit: the SAP HANA request handler over the agent, with the SQLite
// stand-in (hana_stand_in.h) as the database of system HXE, instance 90, and
// a driver file in the test's own directory.
//
// A fixture derives from HandlerOverStandInTest, makes what its tests need
// at the system's fixed paths, then builds the handler over the file system
// the agent is to use:
//
//   ASSERT_NO_FATAL_FAILURE(MakeHandler());
//
// Props() is SystemConnection() through that driver.
#pragma once

// The service header comes first: the ODBC headers define BOOL.
#include "vxa/backup_agent_saphana.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"
#include "utils/filesystem_impl.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/saphana/file_copy_util_impl.h"
#include "vxa/saphana/sap_hana_agent.h"
#include "vxa/saphana/tests/hana_stand_in.h"

namespace saphana_testing {

class HandlerOverStandInTest : public ::testing::Test {
 protected:
  // Writes the driver, makes the stand-in system HXE and builds handler_
  // over an agent that works through fs.
  void MakeHandler(std::shared_ptr<utils::filesystem::FileSystemInterface> fs =
                       utils::filesystem::FileSystemInterface::GetDefault()) {
    driver_ = tmp_.File("libodbcHDB.so");
    ASSERT_TRUE(testing_kit::WriteWholeFile(driver_, "driver"));
    stand_in_.SetSystemOverview("HXE", "90", "2.00.056.00");
    options_.conf_dir = tmp_.File("conf");
    helper_ = std::make_shared<vxa::BackupAgentHelper>(options_, fs);
    factory_ = std::make_shared<StandInFactory>(&stand_in_, driver_);
    helper_->sap_hana_agent = std::make_unique<saphana::SapHanaAgent>(
        factory_, fs, std::make_shared<saphana::FileCopyUtilImpl>(fs));
    handler_ = std::make_unique<vxa::BackupAgentSaphanaHandler>(helper_);
  }

  vxa::SapHanaConnectionProperties Props() const { return SystemConnection(driver_); }

  testing_kit::TempDir tmp_;
  HanaStandIn stand_in_;
  std::string driver_;
  vxa::BackupAgentOptions options_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<StandInFactory> factory_;
  std::unique_ptr<vxa::BackupAgentSaphanaHandler> handler_;
};

}  // namespace saphana_testing
