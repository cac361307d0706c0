#!/usr/bin/env bash
# Creates the throwaway system users and groups that the tests run things as.
# Idempotent: what exists already is left as it is. Needs root.
#
#   group sapsys, users hxeadm and ndbadm (SAP HANA administrators of the
#   systems HXE and NDB, sharing sapsys)
#   groups oinstall and dba, user vlmoracle (an Oracle software owner)
#   group asmadmin, user vlmgrid (a Grid software owner of a role-separated
#   install: oinstall, asmadmin, and the users group every user may share)
#   user db2inst1 (a Db2 instance owner)
#   user vlmuser (a plain local user with no special rights)
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "create_test_users.sh: needs root" >&2; exit 1; }
# One run at a time: test binaries call this concurrently, and useradd fails
# when another holds the password file's lock.
exec 9>/run/lock/vlm-test-users.lock
flock 9

group() { getent group "$1" >/dev/null || groupadd --system "$1"; }
user() {  # user NAME PRIMARY_GROUP [SUPPLEMENTARY_GROUPS]
  local name=$1 primary=$2 extra=${3:-}
  if ! getent passwd "$name" >/dev/null; then
    useradd --system --create-home --home-dir "/home/$name" --shell /bin/bash \
      --gid "$primary" ${extra:+--groups "$extra"} "$name"
  fi
}

group sapsys
group oinstall
group dba
group vlmuser
group db2iadm1
group asmadmin
group users
user hxeadm sapsys
user ndbadm sapsys
user vlmoracle oinstall dba
user db2inst1 db2iadm1
user vlmuser vlmuser
user vlmgrid oinstall asmadmin,users
