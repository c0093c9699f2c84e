# Sourced by the scripts that install packages for the tests.
#
# pip_retrying PYTHON ARGUMENT... runs `PYTHON -m pip ARGUMENT...`, and when it fails, runs it
# again from the start, up to three attempts in all. A download that the network cuts off can
# stall at the same byte however often pip resumes it (seen: six resumes of one wheel, each at
# 13.6 of 15.7 MB), while a new attempt opens a new connection. Each attempt's output goes to
# standard output and standard error as pip writes it.
pip_retrying() {
  local python=$1 attempt
  shift
  for attempt in 1 2 3; do
    "$python" -m pip --retries 10 "$@" && return 0
    if [ "$attempt" -lt 3 ]; then
      echo "pip failed (attempt $attempt of 3); trying again in $((attempt * 20)) s" >&2
      sleep $((attempt * 20))
    fi
  done
  echo "pip failed three times: pip $*" >&2
  return 1
}
