#!/bin/bash
# Rebuilds the seed files of the LZ4 and compressed-file reader targets in fuzz/seeds/ from what
# the engine writes: chunks of `vtool encode` and files compressed by `vtool compress`.
# Usage: fuzz/make_seeds.sh [VTOOL] (default build/tools/vtool/vtool). Needs python3 and a
# folder with user attributes for its temporary files.
set -euo pipefail
cd "$(dirname "$0")/.."
vtool=$(realpath "${1:-build/tools/vtool/vtool}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds=fuzz/seeds
rm -rf "$seeds/fuzz_lz4" "$seeds/fuzz_decmpfs_reader"
mkdir -p "$seeds/fuzz_lz4" "$seeds/fuzz_decmpfs_reader"

# Two inputs: text a little over one chunk (a full and a short chunk) and a small file.
python3 - "$work" <<'PY'
import random, sys
random.seed(7)
words = "alpha beta gamma delta quick brown fox lazy dog vortle chunk table form".split()
text = " ".join(random.choice(words) for _ in range(20000)).encode()
open(sys.argv[1] + "/two-chunks", "wb").write(text[:66000])
open(sys.argv[1] + "/small", "wb").write(text[:2000])
PY

for algo in Lz4 "VemraLz4(9)" Lzvn Stored; do
  for input in two-chunks small; do
    "$vtool" encode "$algo" "$work/$input" "$work/enc-$algo-$input" >/dev/null
  done
done
for f in "$work"/enc-Lz4-two-chunks/* "$work"/enc-VemraLz4\(9\)-small/*; do
  cp "$f" "$seeds/fuzz_lz4/$(basename "$(dirname "$f")" | tr -d '()')-$(basename "$f")"
done

# Files the engine compressed, at levels whose forms differ (zlib, LZFSE, LZBITMAP).
for level in 0 1 9; do
  for input in two-chunks small; do
    cp "$work/$input" "$work/level$level-$input"
    touch -d '2 hours ago' "$work/level$level-$input"
    "$vtool" compress "$work/level$level-$input" --level "$level" --min-age 0 --min-size 0 >/dev/null
  done
done

# Seed layout of the reader target: switches (bit 0: a fork), 16-bit attribute length, the
# attribute, the fork.
python3 - "$work" "$seeds/fuzz_decmpfs_reader" <<'PY'
import os, struct, sys
work, out = sys.argv[1], sys.argv[2]

def seed(name, attr, fork, has_fork):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([1 if has_fork else 0]) + struct.pack("<H", len(attr)) + attr + fork)

for level in (0, 1, 9):
    for inp in ("two-chunks", "small"):
        p = f"{work}/level{level}-{inp}"
        attr = os.getxattr(p, "user.com.apple.decmpfs")
        has_fork = "user.vortle.rsrc" in os.listxattr(p)
        seed(f"level{level}-{inp}", attr, open(p, "rb").read(), has_fork)

# Forms the levels above do not write, assembled from the encoder's chunks: LZVN, LZ4, Stored.
types = {"Lzvn": (7, 8), "Lz4": (15, 16), "Stored": (9, 10)}
for algo, (inline_type, fork_type) in types.items():
    for inp in ("two-chunks", "small"):
        size = os.path.getsize(f"{work}/{inp}")
        d = f"{work}/enc-{algo}-{inp}"
        chunks = [open(os.path.join(d, c), "rb").read() for c in sorted(os.listdir(d))]
        header = lambda t: b"fpmc" + struct.pack("<IQ", t, size)
        if inp == "small":
            seed(f"{algo.lower()}-inline", header(inline_type) + chunks[0], b"", False)
        if algo == "Stored" and inp != "small":
            continue  # a whole chunk of raw bytes teaches the fuzzer nothing more
        offsets = [4 * (len(chunks) + 1)]
        for c in chunks:
            offsets.append(offsets[-1] + len(c))
        fork = struct.pack(f"<{len(offsets)}I", *offsets) + b"".join(chunks)
        seed(f"{algo.lower()}-fork-{inp}", header(fork_type), fork, True)
PY
ls -l "$seeds"/*
