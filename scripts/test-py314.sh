#!/usr/bin/env bash
# Builds the module and runs the Python tests with CPython 3.14, which this machine's distribution
# does not have, inside a Debian unstable root: Debian's python3.14 and its newer GCC and C
# library, the same pytest suite as scripts/test-python.sh.
#
#   bash scripts/test-py314.sh [pytest arguments]
#
# The root is made with debootstrap on first use, equipped with Python 3.14, g++, cmake and ninja,
# and reused by every later run; it is made in a temporary folder beside its place and renamed
# into place only when complete, so an interrupted run leaves nothing that passes for a root. Each
# run copies the source tree (less what builds leave in it) into the root, makes the sdist there,
# installs the module from it into a virtual environment and runs tests/python. Mounts (/proc,
# /dev) exist only inside a private mount namespace that ends with the run, so no exit path leaves
# one behind.
#
# Settings: QUORVAL_UNSTABLE_ROOT, the root's folder (default /var/cache/quorval/root-unstable,
# shared by every clone on the machine, where that can be made; else build/root-unstable);
# QUORVAL_DEBIAN_MIRROR (default: the Debian archive this machine's apt is configured with);
# QUORVAL_PY314_WHEEL_DIR, where set, also makes a manylinux wheel for 3.14, tests it and copies it
# there (scripts/build-wheels.sh does). What happens inside the root is scripts/lib/py314-in-root.sh.
#
# Where the root cannot be made (not run as root, no debootstrap to be had, the mirror out of
# reach, no mount namespaces), it says what it skips and why and exits 0; any other failure, a
# failing test above all, makes it fail.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# The root takes minutes to make and holds nothing of the source tree, so one made once on a
# machine serves each clone there, a fresh one above all.
shared_root=/var/cache/quorval/root-unstable
default_root() {
  if mkdir -p "$(dirname "$shared_root")" 2>/dev/null && [ -w "$(dirname "$shared_root")" ]; then
    echo "$shared_root"
  else
    echo build/root-unstable
  fi
}
root_dir=$(realpath -m "${QUORVAL_UNSTABLE_ROOT:-$(default_root)}")
# The machine's own Debian archive: the first URI of its apt sources that ends in /debian.
configured_mirror() {
  grep -hoE '^(URIs:|deb)[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]+/debian/?([[:space:]]|$)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
    2>/dev/null | grep -oE '[a-z]+://[^[:space:]]+' | head -n 1 | sed 's#/$##' || true
}
mirror=${QUORVAL_DEBIAN_MIRROR:-$(configured_mirror)}
# What the root holds beyond the minimal base; changing the list equips a reused root anew.
# g++-12 builds the 3.14 wheel with the compiler of the other wheels.
packages=(ca-certificates python3.14-dev python3.14-venv g++ g++-12 cmake ninja-build binutils)
marker="$root_dir/.quorval-root"
wheel_dir=${QUORVAL_PY314_WHEEL_DIR:+$(realpath -m "$QUORVAL_PY314_WHEEL_DIR")}
started=$SECONDS

skip() {
  echo "SKIPPED: the Python 3.14 tests in a Debian unstable root: $*"
  exit 0
}
phase() {
  echo "== $* ($((SECONDS - started)) s)"
}

root_is_complete() {
  [ -f "$marker" ]
}
root_is_equipped() {
  [ "$(cat "$marker" 2>/dev/null)" = "${packages[*]}" ]
}

mirror_reachable() {
  local url="$mirror/dists/unstable/Release"
  if command -v curl >/dev/null 2>&1; then
    curl -fsS --max-time 30 -o /dev/null "$url" 2>/dev/null
  elif command -v wget >/dev/null 2>&1; then
    wget -q -T 30 -O /dev/null "$url"
  else
    return 1
  fi
}

ensure_debootstrap() {
  command -v debootstrap >/dev/null 2>&1 && return 0
  echo "installing debootstrap"
  { apt-get -o Acquire::Retries=5 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=5 install -y -qq debootstrap; } \
    >/dev/null 2>&1 || return 1
  command -v debootstrap >/dev/null 2>&1
}

# Runs a command in a private mount namespace and process namespace whose processes all end with
# it, with the root's /proc and /dev mounted there.
in_root() {
  local root=$1
  shift
  unshare --mount --pid --kill-child --propagation private \
    bash -c 'set -e; root=$1; shift
             mount -t proc proc "$root/proc"
             mount --rbind /dev "$root/dev"
             exec chroot "$root" "$@"' in_root "$root" "$@"
}

# Where the mirror's Release file has expired (a mirror that lags, or a clock ahead of it), the
# update is tried once more without that date check, saying so; signatures are checked always.
root_apt_install() {
  local log="$1.apt.log"
  in_root "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    bash -c 'apt-get -qq -o Acquire::Retries=5 update || {
               echo "apt-get update failed: once more without checking the Release file dates"
               apt-get -qq -o Acquire::Retries=5 -o Acquire::Check-Valid-Until=false update
             } && apt-get -o Acquire::Retries=5 install -y -qq --no-install-recommends "$@"' apt "${packages[@]}" \
    >"$log" 2>&1 || {
    tail -n 30 "$log"
    echo "installing into the root failed; the log: $log" >&2
    exit 1
  }
  grep -h "once more" "$log" || true
  rm -f "$log"
}

# Partial roots of interrupted runs. --one-file-system keeps rm out of anything still mounted there.
remove_partial_roots() {
  local partial
  for partial in "$root_dir".partial.*; do
    [ -e "$partial" ] && rm -rf --one-file-system "$partial"
  done
  return 0
}

make_root() {
  remove_partial_roots
  local partial
  partial=$(mktemp -d "$root_dir.partial.XXXXXX")
  chmod 755 "$partial"
  phase "debootstrap unstable into $partial"
  unshare --mount --propagation private \
    debootstrap --variant=minbase unstable "$partial" "$mirror" >"$partial.log" 2>&1 || {
    tail -n 30 "$partial.log"
    echo "debootstrap failed; its log: $partial.log" >&2
    exit 1
  }
  phase "equipping the root: ${packages[*]}"
  root_apt_install "$partial"
  echo "${packages[*]}" >"$partial/.quorval-root"
  mv -T "$partial" "$root_dir"
  rm -f "$partial.log"
}

# pip inside the root reaches the package index with this machine's CA bundle and PIP_* settings;
# settings naming a path of this machine (a local index or wheel folder) mean nothing there.
ca_bundle() {
  local cert=${PIP_CERT:-}
  if [ -z "$cert" ] && command -v python3 >/dev/null 2>&1; then
    cert=$(python3 -m pip config get global.cert 2>/dev/null || true)
  fi
  [ -n "$cert" ] && [ -f "$cert" ] || cert=/etc/ssl/certs/ca-certificates.crt
  [ -f "$cert" ] && echo "$cert"
  return 0
}
pip_settings() {
  local name value
  for name in $(compgen -e | grep '^PIP_' || true); do
    value=${!name}
    [ "$name" = PIP_CERT ] && continue
    case "$value" in
      /* | file:*) echo "not carried into the root: $name=$value" >&2 ;;
      *) printf '%s=%s\n' "$name" "$value" ;;
    esac
  done
}

# Where the source tree is copied inside the root, relative to the root; the sdist, logs and wheels
# go beside it.
work_in_root=work
source_in_root=$work_in_root/quorval

copy_source_tree() {
  local target="$root_dir/$source_in_root"
  rm -rf --one-file-system "$target"
  mkdir -p "$target"
  tar -C "$repo" --anchored --exclude=./.git --exclude=./build --exclude='./build-*' \
    --exclude=./dist --exclude='./.venv*' --exclude=./bench/out --exclude=./fuzz/artifacts \
    --no-anchored --exclude=__pycache__ --exclude='*.so' -cf - . | tar -C "$target" -xf -
}

run_tests() {
  local cert settings=()
  cert=$(ca_bundle)
  if [ -n "$cert" ]; then
    cp "$cert" "$root_dir/etc/quorval-host-ca.crt"
    settings+=(PIP_CERT=/etc/quorval-host-ca.crt)
  fi
  mapfile -t -O "${#settings[@]}" settings < <(pip_settings)
  in_root "$root_dir" env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${settings[@]}" \
    QUORVAL_WHEEL="${wheel_dir:+1}" bash "/$source_in_root/scripts/lib/py314-in-root.sh" "$@" \
    </dev/null
}

[ "$(id -u)" -eq 0 ] || skip "making and entering a root needs root privileges"
command -v unshare >/dev/null 2>&1 && unshare --mount --pid --fork true 2>/dev/null ||
  skip "no mount and process namespaces can be made here"

mkdir -p "$(dirname "$root_dir")"
exec 9>"$root_dir.lock"
flock 9

if ! root_is_complete; then
  mirror_reachable || skip "the Debian mirror $mirror is out of reach"
  ensure_debootstrap || skip "debootstrap is not installed and could not be installed"
  make_root
elif ! root_is_equipped; then
  mirror_reachable || skip "the root lacks packages and the Debian mirror $mirror is out of reach"
  phase "equipping the reused root: ${packages[*]}"
  root_apt_install "$root_dir"
  echo "${packages[*]}" >"$marker"
fi

phase "copying the source tree into $root_dir"
copy_source_tree
status=0
run_tests "$@" || status=$?
if [ "$status" -eq 0 ] && [ -n "$wheel_dir" ]; then
  mkdir -p "$wheel_dir"
  cp "$root_dir/$work_in_root"/wheelhouse/quorval-*.whl "$wheel_dir/"
  echo "3.14 wheel: $(cd "$root_dir/$work_in_root/wheelhouse" && ls quorval-*.whl), copied to $wheel_dir"
fi
phase "done, exit status $status"
exit "$status"
