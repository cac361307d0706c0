// Settings of the SAP HANA backint runs started by the agent (inquire and
// delete): where their input and output files are made.
#include <gflags/gflags.h>

DEFINE_string(saphana_backint_input_file_dir, "/usr/bin/velmor/sap_hana/backint_input",
              "Location of directory to create SAP HANA backint input files");
DEFINE_string(saphana_backint_output_file_dir, "/usr/bin/velmor/sap_hana/backint_output",
              "Location of directory to create SAP HANA backint output files");
