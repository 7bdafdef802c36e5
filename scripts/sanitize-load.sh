#!/usr/bin/env bash
# The whole server under load with ThreadSanitizer, then with AddressSanitizer and
# UndefinedBehaviorSanitizer: builds corvanlink-server in the tsan and asan presets, runs the load
# generator (release build) against each for both stores and a few scenarios, for a bounded time
# each, and fails when the server's standard error holds any sanitizer report. Prints, per run,
# the seconds taken, the requests made and the reports found.
#
#   scripts/sanitize-load.sh
#   SANITIZERS=tsan STORES=json SCENARIOS=join SECONDS_PER_RUN=10 scripts/sanitize-load.sh
#
# A run's server stderr is kept under $KEEP (default: a temporary directory removed at the end)
# when it holds reports.
set -euo pipefail
cd "$(dirname "$0")/.."

SANITIZERS="${SANITIZERS:-tsan asan}"
STORES="${STORES:-sqlite json}"
# join and session write to the store; peers200 reads it and signs tickets; the last one runs
# HTTP/1.1 instead of HTTP/2.
SCENARIOS="${SCENARIOS:-join session peers200 peers304/http1}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-15}"
DEVICES="${DEVICES:-60}"
CONCURRENCY="${CONCURRENCY:-8}"
KEEP="${KEEP:-}"

bash scripts/setup.sh
echo "sanitize-load: building the load generator (release) and the sanitizer servers" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-api-load >/dev/null
for san in $SANITIZERS; do
  cmake --preset "$san" >/dev/null
  cmake --build --preset "$san" --target corvanlink-server >/dev/null
done

work="$(mktemp -d /tmp/corvanlink-sanitize-XXXXXX)"
trap 'rm -rf "$work"' EXIT
keep_dir="${KEEP:-$work}"
mkdir -p "$keep_dir"

# Reports go to the server's stderr; the run goes on after a ThreadSanitizer report so that one
# run finds them all, while AddressSanitizer and UBSan stop the server at the first.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1"
report_pattern='WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:'

failed=0
summary=()
for san in $SANITIZERS; do
  server_bin="build/$san/bin/corvanlink-server"
  for store in $STORES; do
    for sc in $SCENARIOS; do
      scenario="${sc%/*}"
      extra=()
      if [ "$sc" != "$scenario" ]; then extra=(-http1); fi
      name="$san-$store-${sc//\//-}"
      err="$work/$name.stderr"
      start=$(date +%s)
      set +e
      out="$(build/release/bin/corvanlink-api-load -server "$server_bin" -store "$store" \
        -scenario "$scenario" -devices "$DEVICES" -network-size 20 \
        -concurrency "$CONCURRENCY" -seconds "$SECONDS_PER_RUN" -server-stderr "$err" \
        "${extra[@]}" 2>"$work/$name.load")"
      status=$?
      set -e
      took=$(($(date +%s) - start))
      requests="$(sed -n 's/^ *requests=\([0-9]*\).*/\1/p' <<<"$out")"
      errors="$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$out")"
      server_exit="$(sed -n 's/^server_exit=\(-\?[0-9]*\)/\1/p' <<<"$out")"
      reports=0
      if [ -f "$err" ]; then
        reports="$(grep -cE "$report_pattern" "$err" || true)"
      fi
      line="$name: ${took}s requests=${requests:-0} errors=${errors:-?} server_exit=${server_exit:-?} reports=$reports"
      summary+=("$line")
      echo "$line" >&2
      if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "${server_exit:-1}" != 0 ]; then
        failed=1
        echo "--- $name: load generator status $status" >&2
        tail -n 5 "$work/$name.load" >&2 || true
        if [ -f "$err" ]; then
          grep -E -A 30 "$report_pattern" "$err" | head -n 80 >&2 || true
          if [ "$keep_dir" != "$work" ]; then cp "$err" "$keep_dir/"; fi
        fi
      fi
    done
  done
done

echo "sanitize-load summary (${SECONDS_PER_RUN}s of load per run, $DEVICES devices):"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "sanitize-load: FAILED" >&2
  exit 1
fi
echo "sanitize-load: no sanitizer reports"
