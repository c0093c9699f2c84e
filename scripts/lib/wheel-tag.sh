# Sourced by the scripts that make wheels.
# The platform tag of the wheels: glibc 2.28, the C library of RHEL 8 and its rebuilds, which many
# compute clusters run.
wheel_platform=manylinux_2_28_x86_64

# show_wheel_tag WHEEL AUDITWHEEL prints `auditwheel show` for the wheel and fails unless the wheel
# is consistent with $wheel_platform.
show_wheel_tag() {
  local shown
  shown=$("$2" show "$1")
  echo "$shown"
  local wanted="consistent with the following platform tag: \"$wheel_platform\""
  if ! tr -s ' \n' ' ' <<<"$shown" | grep -qF "$wanted"; then
    echo "$(basename "$1") is not $wheel_platform" >&2
    return 1
  fi
}
