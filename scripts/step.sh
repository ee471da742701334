# Sourced by the scripts that print one line per step (run.sh, bench.sh):
# `step "summary" command...` runs the command quietly into $LOG and prints
# one line for it, or, when it fails, the line and the command's output, and
# ends the script. The sourcing script makes $LOG and removes it on exit.
step() {
  local what=$1 start=$SECONDS
  shift
  if "$@" >"$LOG" 2>&1; then
    echo "ok    $what ($((SECONDS - start)) s)"
  else
    echo "FAIL  $what; its output:"
    cat "$LOG"
    exit 1
  fi
}
