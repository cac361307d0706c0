# Which OCI library ora_helper is built against: the suite's stand-in
# (VLM_ORACLE_OCI_STANDIN ON, the default), which answers from a fixture and
# reaches no database, or the Oracle client in VLM_ORACLE_CLIENT_DIR (OFF).
# Included by sql/oracle, which builds the OCI layer, and by the folders whose
# tests run ora_helper against the stand-in's fixtures (vxa, e2e), some of
# which are configured before sql/oracle.
include_guard(GLOBAL)

option(VLM_ORACLE_OCI_STANDIN "Use the stand-in OCI library instead of an Oracle client" ON)
set(VLM_ORACLE_CLIENT_DIR "" CACHE PATH
    "Oracle client directory (oci.h, libclntsh) used when VLM_ORACLE_OCI_STANDIN is OFF")
