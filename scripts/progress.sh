# Progress of the demo's long steps; sourced by scripts/demo.sh, which
# defines note(). PROGRESS_EVERY (seconds, default 5) sets the pace.
progress_start=$SECONDS
progress_elapsed() { echo "$((SECONDS - progress_start)) s"; }

# run_with_progress WHAT LOG COMMAND...: runs COMMAND with its output in LOG
# and says every few seconds how far it has got (the build's last "[ NN%]"),
# so that a minute of installing and building is never silent. Returns the
# command's status.
run_with_progress() {
  local what=$1 log=$2 pid status=0 done_part every_ms next now
  shift 2
  "$@" >"$log" 2>&1 &
  pid=$!
  every_ms=$(awk -v seconds="${PROGRESS_EVERY:-5}" 'BEGIN { printf "%d", seconds * 1000 }')
  next=$(($(date +%s%3N) + every_ms))
  # Looks often whether the step has ended rather than waiting for "the first
  # of two" to end: bash's wait -n can miss a child that ended just before it.
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.05
    now=$(date +%s%3N)
    [ "$now" -ge "$next" ] || continue
    next=$((now + every_ms))
    kill -0 "$pid" 2>/dev/null || break
    done_part=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ' || true)
    note "... $what${done_part:+: $done_part done} ($(progress_elapsed))"
  done
  wait "$pid" || status=$?
  return "$status"
}
