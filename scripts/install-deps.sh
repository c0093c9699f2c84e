#!/usr/bin/env bash
# Installs, from Debian's packages, what the C++ tests and fuzzers need, the compiler cache that
# the test run shares builds through, and the browser that the page tests drive, when missing.
set -euo pipefail

packages=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for package in libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev ccache chromium; do
  have "$package" || packages+=("$package")
done
if ((${#packages[@]} > 0)); then
  echo "installing: ${packages[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o Acquire::Retries=5 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o Acquire::Retries=5 install -y -qq "${packages[@]}"
fi
