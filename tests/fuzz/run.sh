#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a bounded time on its seed corpus.
#   bash tests/fuzz/run.sh [build-folder] [seconds-per-target] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-30}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_hex_line fuzz_load_hex fuzz_rom fuzz_dialogue fuzz_settings)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_BUILD_FUZZ=ON -DKESTROVA_SANITIZE=address,undefined -DKESTROVA_BUILD_BENCH=OFF >/dev/null
# A target that does not build fails the run rather than being skipped.
status=0
built=()
for t in "${targets[@]}"; do
  if cmake --build "$build" --target "$t" >/dev/null 2>&1 || cmake --build "$build" --target "$t"; then
    built+=("$t")
  else
    echo "--- $t: does not build" >&2
    status=1
  fi
done

for t in "${built[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$root/tests/fuzz/corpus/$t" ] && dirs+=("$root/tests/fuzz/corpus/$t")
  echo "--- $t: ${seconds}s"
  # -rss_limit_mb covers the 512 MiB of reserved firmware arrays the loader may touch.
  if ! "$build/tests/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/$t-" "${dirs[@]}" 2>"$build/$t.log"; then
    status=1
    tail -40 "$build/$t.log"
  fi
  grep -E 'stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb' "$build/$t.log" | sed 's/^/    /'
done
exit $status
