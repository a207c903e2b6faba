#!/usr/bin/env bash
# Installs every Debian package the build, the tests (the openssl tool for the mutual-TLS test;
# nginx, the TLS front the upload tests and the fleet bench start on loopback),
# the package checks (CPack's dpkg-shlibdeps needs `file`; lintian; systemd-analyze from systemd;
# mmdebstrap and systemd-nspawn from systemd-container for the live systemd check) and the Windows
# cross-build and its MSI (wixl; msibuild and msiinfo from msitools) need (as root).
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libmagic-dev
  rapidjson-dev libcli11-dev libcpp-httplib-dev
  libgtest-dev googletest libbenchmark-dev
  clang libbpf-dev bpftool libelf-dev zlib1g-dev fuse3 libfuse3-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64
  file lintian systemd openssl nginx
  mmdebstrap systemd-container msitools wixl
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
