#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each fuzz target for a bounded time on a copy of its seed corpus, so the committed corpus
# never grows. Prints executions, coverage (cov: and ft: of libFuzzer's final line) and crashes
# per target; exits non-zero when any target crashed, hung, ran out of memory or failed.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets are the directory names under fuzz/corpus (request_proof, http2, ...); none means all.
# Crashing inputs of the last run are kept in build/fuzz/artifacts/<target>/; replay one with
#   build/fuzz/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi
if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

binaries=()
for t in "${targets[@]}"; do
  if [[ ! -d fuzz/corpus/$t ]]; then
    echo "unknown fuzz target: $t (no fuzz/corpus/$t)" >&2
    exit 2
  fi
  binaries+=("fuzz_$t")
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${binaries[@]}"

build=build/fuzz
work=$(mktemp -d "${TMPDIR:-/tmp}/corvanlink-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
results=()
for t in "${targets[@]}"; do
  corpus=$work/$t
  artifacts=$build/artifacts/$t
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$t"/* "$corpus"/
  log=$work/$t.log
  dict=()
  if [[ -f fuzz/dict/$t.dict ]]; then
    dict=(-dict=fuzz/dict/"$t".dict)
  fi
  echo "== $t: ${seconds}s"
  status=0
  "$build/fuzz/fuzz_$t" "$corpus" "${dict[@]}" -max_total_time="$seconds" -max_len=8192 -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 ||
    status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  # libFuzzer stops at the first crash, leak, hang or out-of-memory and keeps its input.
  crashes=$(find "$artifacts" -type f | wc -l)
  if ((status != 0)) && ((crashes == 0)); then
    crashes=1
  fi
  if ((crashes > 0)); then
    failed=1
    echo "-- $t failed (exit $status); last lines of its log:"
    tail -n 40 "$log"
    echo "-- inputs kept in $artifacts/"
  fi
  results+=("$(printf '%-22s %12s %8s %8s %8s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes")")
done

echo
printf '%-22s %12s %8s %8s %8s\n' target executions cov ft crashes
printf '%s\n' "${results[@]}"
exit "$failed"
