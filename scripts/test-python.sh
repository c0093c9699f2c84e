#!/usr/bin/env bash
# Installs the module into a virtual environment per interpreter and runs the Python tests there.
# Interpreters: QUORVAL_PYTHONS (space-separated paths), or each CPython 3.9 to 3.13 that pyenv
# has, or else python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

find_pythons() {
  if [ -n "${QUORVAL_PYTHONS:-}" ]; then
    echo "$QUORVAL_PYTHONS"
    return
  fi
  local found=()
  if command -v pyenv >/dev/null 2>&1; then
    local pyenv_root
    pyenv_root=$(pyenv root)
    for minor in 9 10 11 12 13; do
      local version
      version=$(pyenv versions --bare 2>/dev/null | grep -E "^3\.${minor}\.[0-9]+$" | sort -V | tail -n 1 || true)
      [ -n "$version" ] && found+=("$pyenv_root/versions/$version/bin/python3")
    done
  fi
  ((${#found[@]} > 0)) || found=("$(command -v python3)")
  echo "${found[@]}"
}

failed=0
for python in $(find_pythons); do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="build/venv-$version"
  echo "== Python $version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q ".[test]"
  (cd tests/python && "../../$venv/bin/python" -m pytest -q -p no:cacheprovider .) || failed=1
done
exit "$failed"
