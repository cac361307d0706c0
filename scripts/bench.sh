#!/usr/bin/env bash
# Runs every benchmark of the suite in an optimised build of its own and
# prints one table: the machine's limits measured in the same run, then a row
# per benchmark (what is measured, our figure, the baseline's figure measured
# in the same run, the ratio ours / baseline, the target and whether it
# holds), with a line below each row whose baseline is composite (a serial
# bound) giving its parts. The header line gives the load averages when the
# runs start and when they end, so that a loaded run shows. The table is
# also written to <build>/bench-table.txt and each benchmark's whole output
# to <build>/bench-logs/.
#
# Usage: scripts/bench.sh [name-regex]   (only the benchmarks whose target
# name matches; the machine's limits always run)
#
# Environment:
#   VLM_BENCH_BYTES    data size of each benchmark (bytes, or with K, M, G,
#                      T), default 1G where the disk below the build
#                      directory has room for it (about 8 times the size
#                      free), else less
#   VLM_BENCH_FILES    files of the metadata walks, default 200000
#   VLM_METADATA_BENCH_ENTRIES
#                      entries of the legacy metadata file, default 50000
#   VLM_BENCH_RUNS     ora_helper statements per round, default 1000
#   VLM_BENCH_STATEMENTS
#                      statements through the stand-in helper per round,
#                      default 200
#   VLM_BENCH_ENFORCE  1: exit 1 when a row is short
#   VLM_BENCH_BUILD    build directory, default build/bench
#   VLM_BENCH_JOBS     build jobs, default all cores
#
# A benchmark is any target named *_bench_test (a GoogleTest file
# tests/<name>_bench_test.cc) or *_bench (a program of bench/); a row is one
# vlm_bench::Row or vlm_bench::CheckRow call (bench/row.h), collected from the
# "@bench|" lines the benchmark prints. Every benchmark but the machine's
# limits prints at least one row; one that prints none is listed as failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
filter=${1:-}

bash scripts/install-deps.sh
build=${VLM_BENCH_BUILD:-build/bench}
jobs=${VLM_BENCH_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_BENCH=ON \
  -DVLM_BUILD_TESTS=ON -DVLM_SANITIZE=OFF -DVLM_BUILD_FUZZ=OFF >/dev/null
build=$(cd "$build" && pwd)

mapfile -t targets < <(cmake --build "$build" --target help |
  sed -n 's/^\([A-Za-z0-9_]*_bench\(_test\)\?\): .*/\1/p' | sort -u)
run=()
for t in "${targets[@]}"; do
  if [ "$t" = machine_limits_bench ] || [ -z "$filter" ] || [[ "$t" =~ $filter ]]; then
    run+=("$t")
  fi
done
cmake --build "$build" --parallel "$jobs" --target "${run[@]}"

tmp="$build/tmp"
logs="$build/bench-logs"
rm -rf "$tmp" "$logs"
mkdir -p "$tmp" "$logs"

gib=$((1 << 30))
if [ -z "${VLM_BENCH_BYTES:-}" ]; then
  free=$(df -B1 --output=avail "$tmp" | tail -1 | tr -d ' ')
  bytes=$gib
  if [ "$free" -lt $((8 * gib)) ]; then
    bytes=$(( free / 8 / (16 << 20) * (16 << 20) ))
    [ "$bytes" -ge $((64 << 20)) ] || { echo "bench: less than 512 MiB free below $tmp" >&2; exit 1; }
    echo "bench: $((free >> 20)) MiB free below $tmp: sizes of $((bytes >> 20)) MiB, not 1 GiB" >&2
  fi
  export VLM_BENCH_BYTES=$bytes
fi
# In bytes, as the benchmarks read it.
VLM_BENCH_BYTES=$(numfmt --from=iec "${VLM_BENCH_BYTES^^}")
export VLM_BENCH_BYTES
export VLM_BENCH_FILES=${VLM_BENCH_FILES:-200000}
# A metadata file of a volume in use for a while (about 14 MiB), where the
# parse is the time and not the append's one fsync.
export VLM_METADATA_BENCH_ENTRIES=${VLM_METADATA_BENCH_ENTRIES:-50000}
# Enough process starts that a few slow ones do not decide the Oracle rows.
export VLM_BENCH_RUNS=${VLM_BENCH_RUNS:-1000}
export VLM_BENCH_STATEMENTS=${VLM_BENCH_STATEMENTS:-200}
export VLM_FILESET_BENCH_MB=${VLM_FILESET_BENCH_MB:-16}
export TMPDIR=$tmp
enforce=${VLM_BENCH_ENFORCE:-}
# The benchmarks only report; this script decides on the rows.
unset VLM_BENCH_ENFORCE

# The load averages (1, 5 and 15 minutes) when the runs start and when they
# end, for the table's header: a loaded machine shows there.
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(loadavg)

# Machine limits first, then the benchmarks in name order, one at a time.
ordered=(machine_limits_bench)
for t in "${run[@]}"; do [ "$t" = machine_limits_bench ] || ordered+=("$t"); done
failed=()
for t in "${ordered[@]}"; do
  bin=$(find "$build" -name "$t" -type f -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    failed+=("$t (not built)")
    continue
  fi
  echo "bench: $t" >&2
  if ! (cd "$(dirname "$bin")" && timeout 3600 "$bin") >"$logs/$t.log" 2>&1; then
    failed+=("$t (see $logs/$t.log)")
  elif [ "$t" != machine_limits_bench ] && ! grep -q '^@bench|row|' "$logs/$t.log"; then
    failed+=("$t (printed no row, see $logs/$t.log)")
  fi
done

load_end=$(loadavg)

table="$build/bench-table.txt"
{
  echo "Benchmarks of $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")," \
    "$(date -u '+%Y-%m-%d %H:%M UTC'), data size $((VLM_BENCH_BYTES >> 20)) MiB," \
    "$VLM_BENCH_FILES files for the walks, load average $load_start at start, $load_end at end"
  cat "$logs"/machine_limits_bench.log
  for t in "${ordered[@]}"; do
    [ "$t" = machine_limits_bench ] || cat "$logs/$t.log" 2>/dev/null || true
  done
} | python3 -c '
import sys
lines = sys.stdin.read().splitlines()
print(lines[0])
limits = [l.split("|")[2:] for l in lines if l.startswith("@bench|limit|")]
rows = [l.split("|")[2:] for l in lines if l.startswith("@bench|row|")]
print()
print("Machine limits, measured in this run")
w = max([len(l[0]) for l in limits] + [0])
for what, figure, unit in limits:
    print(("  %-*s  %10s %s" % (w, what, figure, unit)).rstrip())
print()
head = ["measured", "ours", "baseline", "ratio", "target", "result"]
cells = [[r[0], r[1] + " " + r[3], r[2] + " " + r[3], r[4], r[5], r[6]] for r in rows]
# What a composite baseline is made of, printed below its row.
notes = [r[7] if len(r) > 7 else "" for r in rows]
widths = [max(len(c[i]) for c in cells + [head]) for i in range(len(head))]
def line(c):
    return "  ".join([c[0].ljust(widths[0])] + [c[i].rjust(widths[i]) for i in (1, 2, 3)]
                     + [c[4].ljust(widths[4]), c[5]]).rstrip()
print(line(head))
print(line(["-" * w for w in widths]))
for c, note in zip(cells, notes):
    print(line(c))
    if note:
        print("    " + note)
' >"$table"

cat "$table"
status=0
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'bench: failed: %s\n' "${failed[@]}" | tee -a "$table" >&2
  status=2
fi
short=$(grep -c '  short$' "$table" || true)
echo "bench: table in $table; $short short row(s)" >&2
if [ -n "$enforce" ] && [ "$enforce" != 0 ] && [ "$short" -gt 0 ] && [ "$status" -eq 0 ]; then
  status=1
fi
exit "$status"
