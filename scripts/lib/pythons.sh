# Sourced by the scripts that do something once per interpreter.
# find_pythons prints the interpreters to use: QUORVAL_PYTHONS (space-separated paths), or the
# newest of each CPython 3.9 to 3.13 that pyenv has, or else python3.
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
