# Progress of the demo's long steps; sourced by scripts/demo.sh, which
# defines note(). PROGRESS_EVERY (seconds, default 5) sets the pace.
progress_start=$SECONDS
progress_elapsed() { echo "$((SECONDS - progress_start)) s"; }

# run_with_progress WHAT LOG COMMAND...: runs COMMAND with its output in LOG
# and says every few seconds how far it has got (the build's last "[ NN%]"),
# so that a minute of installing and building is never silent. Returns the
# command's status.
run_with_progress() {
  local what=$1 log=$2 pid sleeper finished status done_part
  shift 2
  "$@" >"$log" 2>&1 &
  pid=$!
  for (( ; ; )); do
    sleep "${PROGRESS_EVERY:-5}" &
    sleeper=$!
    finished="" status=0
    # Whichever ends first: the step (then its status is the answer) or the pause.
    wait -n -p finished "$pid" "$sleeper" || status=$?
    if [ "$finished" = "$pid" ]; then
      kill "$sleeper" 2>/dev/null || true
      wait "$sleeper" 2>/dev/null || true
      return "$status"
    fi
    done_part=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ' || true)
    note "... $what${done_part:+: $done_part done} ($(progress_elapsed))"
  done
}
