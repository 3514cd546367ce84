#!/usr/bin/env bash
# Everything a fresh Debian 12 machine needs to build, run and test the client. Idempotent: a run
# that finds everything in place takes seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
  libuv1-dev libcurl4-openssl-dev libjsoncpp-dev libconfig++-dev liblog4cpp5-dev
  libprotobuf-dev protobuf-compiler libboost-system-dev libboost-thread-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl iproute2 iperf3 iputils-ping procps python3 curl
  dpkg-dev autoconf automake libtool patch
  xvfb xauth xcompmgr trayer xdotool imagemagick fonts-wqy-microhei python3-pil
  iso-codes python3-phonenumbers
  libisal-dev clang-14 libclang-rt-14-dev kcptun
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$here/build-wolfssl.sh" /opt/edge-client-deps
# The same library as it comes, for the tests' second access point.
bash "$here/build-wolfssl.sh" --stock /opt/edge-client-deps
