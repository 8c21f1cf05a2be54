#!/usr/bin/env bash
# Builds and runs one libFuzzer target with ASan and UBSan.
#
#   fuzz/run.sh list                      the targets
#   fuzz/run.sh TARGET SECONDS [ARGS...]  build, then fuzz TARGET for SECONDS
#   fuzz/run.sh build                     build every target, run none
#
# A target is named after its source, fuzz/TARGET_fuzz.cpp (json_reader for
# json_reader_fuzz.cpp; the full name is taken too).
# ARGS go to libFuzzer as they are, after the script's own (e.g.
# -max_len=4096; -ignore_crashes=1 to go on past a crash; a crash file to
# replay, which then replaces the corpora). An input that runs for more than
# 30 seconds counts as a hang (-timeout=N to change it).
# The checked-in seeds (fuzz/corpus/TARGET) are read; what the fuzzer finds is
# kept in build/fuzz/corpus/TARGET, outside git, so that a campaign can run in
# several parts. Crashes land in build/fuzz/artifacts/TARGET.
#
# Environment:
#   FUZZ_JOBS   parallel fuzzing processes (default: the number of cores)
#   FUZZ_NICE   niceness of the fuzzing processes (default 19: idle CPU only)
#   JOBS        parallel compiler processes (default 2)
#   CXX         compiler (default clang++-16)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
cxx=${CXX:-clang++-16}
nice_level=${FUZZ_NICE:-19}

targets() {
  for source in "$root"/fuzz/*_fuzz.cpp; do basename "$source" _fuzz.cpp; done
}

usage() {
  echo "usage: $0 list | build | TARGET SECONDS [libFuzzer args...]" >&2
  exit 2
}

# clang and its runtime libraries (libFuzzer, the sanitizers) from Debian.
ensure_clang() {
  local missing=()
  command -v "$cxx" > /dev/null || missing+=(clang-16)
  dpkg -s libclang-rt-16-dev > /dev/null 2>&1 || missing+=(libclang-rt-16-dev)
  [ ${#missing[@]} -eq 0 ] && return
  echo "installing ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

configure_and_build() {
  ensure_clang
  if [ ! -f "$build/build.ninja" ]; then
    CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DMARLUNE_FUZZ=ON -DMARLUNE_BUILD_MODULE=OFF > /dev/null
  fi
  cmake --build "$build" -j "${JOBS:-2}" --target "${1:-fuzz_targets}"
}

[ $# -ge 1 ] || usage
case "$1" in
  list) targets; exit 0 ;;
  build) configure_and_build; exit 0 ;;
esac

[ $# -ge 2 ] || usage
target=${1%_fuzz}
seconds=$2
shift 2
[ -f "$root/fuzz/${target}_fuzz.cpp" ] || { echo "unknown target '$target' (see $0 list)" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

configure_and_build "${target}_fuzz"

work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
seeds=()
[ -d "$root/fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
dictionary=()
[ -f "$root/fuzz/$target.dict" ] && dictionary=(-dict="$root/fuzz/$target.dict")

corpora=("$work" "${seeds[@]}")

# UBSan stops at its first report (the build makes its checks fatal too), and
# ASan's leak check is on: every input must release what it took.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# A file among the arguments is a replay: run just that, in this process.
for arg in "$@"; do
  [[ "$arg" != -* ]] && exec "$build/fuzz/${target}_fuzz" "$@"
done

jobs=${FUZZ_JOBS:-$(nproc)}
logs="$build/logs/$target-$(date -u +%Y%m%dT%H%M%S)"
mkdir -p "$logs"

# `jobs` fuzzing processes side by side, each for the whole time, sharing the
# working corpus (each picks up what the others add). Every process writes
# its own log, fuzz-N.log, ending with its count of executions.
status=0
(cd "$logs" && nice -n "$nice_level" "$build/fuzz/${target}_fuzz" -jobs="$jobs" -workers="$jobs" \
  -max_total_time="$seconds" -artifact_prefix="$artifacts/" -timeout=30 -print_final_stats=1 \
  "${dictionary[@]}" "$@" "${corpora[@]}") || status=$?
tail -n 3 "$logs"/fuzz-*.log

# A process that was stopped before its final statistics counts by its last
# progress line.
executions=0
for log in "$logs"/fuzz-*.log; do
  n=$(grep -aoE '^stat::number_of_executed_units: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' ||
      grep -aoE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  executions=$((executions + ${n:-0}))
done
echo "$target: $executions executions in this run, $jobs processes (logs: $logs)"
exit "$status"
