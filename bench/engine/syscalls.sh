#!/bin/bash
# System calls per compressed and per restored file: copies FILES header files of 8 to 200 KB
# from the corpus (modification times an hour back, so the minimum age lets them through), runs
# `vtool compress --level LEVEL` over them and then `vtool restore` under `strace -f -c`, and prints
# each call's count per file, the total per file, and the total without the pool's waiting
# (futex, sched_yield), which is the engine's own work besides the encoders.
#
# With --as-written the copies keep the times of their writing and the minimum age is 0: their
# status then last changed with their contents, as for most files a user has, and the emulation
# reads such a file's state with one call instead of two (a file whose status changed well after
# its contents most likely has attributes, so its state attribute is asked for first).
#
#   bench/engine/syscalls.sh [--vtool build/tools/vtool/vtool] [--corpus DIR] [--level 3]
#                            [--files 200] [--work /var/tmp] [--as-written]
set -euo pipefail
vtool=build/tools/vtool/vtool
corpus=/var/tmp/vortle-corpus/files
level=3
count=200
work=/var/tmp
as_written=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --vtool) vtool=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    --files) count=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --as-written) as_written=1; shift ;;
    *) echo "usage: syscalls.sh [--vtool PATH] [--corpus DIR] [--level N] [--files N] [--work DIR]" \
         "[--as-written]" >&2
       exit 2 ;;
  esac
done
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 1; }
dir=$(mktemp -d "$work/vortle-syscalls.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mapfile -t sources < <(find "$corpus" -type f -name '*.h' -size +8k -size -200k | LC_ALL=C sort | head -n "$count")
[[ ${#sources[@]} -gt 0 ]] || { echo "syscalls.sh: no header files under $corpus" >&2; exit 1; }
files=()
for i in "${!sources[@]}"; do
  f=$dir/$i.h
  cp "${sources[$i]}" "$f"
  ((as_written)) || touch -d '1 hour ago' "$f"
  files+=("$f")
done
n=${#files[@]}

# strace -c's table, as "name count" lines.
table() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$1"; }

report() {  # title, strace output, outcomes
  local title=$1 out=$2 done=$3
  echo "## $title: $n files, $done of them $title"
  table "$out" | sort -k2 -n -r | awk -v n="$n" '
    { per = $2 / n; total += per; if ($1 != "futex" && $1 != "sched_yield") own += per
      if (per >= 0.5) printf "| %s | %.1f |\n", $1, per }
    END { printf "| total | %.1f |\n| without futex, sched_yield | %.1f |\n", total, own }' |
    { echo "| call | per file |"; echo "|---|---|"; cat; }
}

age=()
((as_written)) && age=(--min-age 0)
strace -f -c -o "$dir/compress.strace" "$vtool" compress --level "$level" "${age[@]}" "${files[@]}" \
  >"$dir/compress.out"
report "compressed (level $level)" "$dir/compress.strace" "$(grep -c '"compressed"' "$dir/compress.out" || true)"
strace -f -c -o "$dir/restore.strace" "$vtool" restore "${files[@]}" >"$dir/restore.out"
report "restored" "$dir/restore.strace" "$(grep -vc '"error"' "$dir/restore.out" || true)"
