#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and benchmark.
# Idempotent: packages already present are left alone. Run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  thrift-compiler libthrift-dev python3 python3-thrift
  libboost-all-dev libssl-dev openssl
  zlib1g-dev liblz4-dev libzstd-dev libxxhash-dev lz4
  clang libclang-rt-14-dev
  libgoogle-glog-dev libgflags-dev libleveldb-dev libsnappy-dev
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  rapidjson-dev libinih-dev libcurl4-openssl-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  uuid-runtime util-linux procps iproute2 attr acl xfsprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
