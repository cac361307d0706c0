# Where `cmake --install` puts the suite: the paths the programs run from and
# look for one another at, relative to the install prefix. The prefix
# defaults to "/", so a plain `cmake --install <build>` lays the suite out on
# the host itself; `--prefix <dir>` (or DESTDIR) lays out the same tree under
# <dir>.
#
#   usr/bin/velmor/              host_agent, boot_agent, ora_helper (and the
#                                stand-in OCI library beside it)
#   usr/bin/velmor/sap_hana/     the first-generation SAP HANA programs:
#                                hana_backint_legacy
#   usr/bin/velmor/sap_hana_v2/  hana_backint
#   usr/lib/velmor/              libinject.so
#   etc/velmor/conf/, etc/velmor/jobs/, etc/velmor/keys/certs/, var/log/velmor/
#                                the agents' configuration, script job, key and
#                                log directories (empty)
#
# Included by every folder that installs a deliverable (the path variables are
# set in the including folder's scope).

# CMake's own default, /usr/local, is replaced by "/" in a new build tree and
# once in a tree configured before the suite had install rules (which holds
# that default in its cache, or was given /usr/local on its first configure);
# a prefix chosen after that is kept.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{VLM_INSTALL_PREFIX_CHECKED} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Install prefix of the agent suite" FORCE)
endif()
set(VLM_INSTALL_PREFIX_CHECKED ON CACHE INTERNAL "")

set(VLM_INSTALL_BIN_DIR usr/bin/velmor)
set(VLM_INSTALL_SAP_HANA_DIR usr/bin/velmor/sap_hana)
set(VLM_INSTALL_SAP_HANA_V2_DIR usr/bin/velmor/sap_hana_v2)
set(VLM_INSTALL_LIB_DIR usr/lib/velmor)
set(VLM_INSTALL_CONF_DIR etc/velmor/conf)
set(VLM_INSTALL_JOBS_DIR etc/velmor/jobs)
set(VLM_INSTALL_KEYS_DIR etc/velmor/keys)
set(VLM_INSTALL_LOG_DIR var/log/velmor)
