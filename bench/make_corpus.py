#!/usr/bin/env python3
"""Generates the benchmark corpora of the scanner under a directory.

  bench/make_corpus.py big   DIR   # about 1.1 GiB in 5,000 files of 100-330 KiB, 50 folders
  bench/make_corpus.py small DIR   # 100,000 files of 1-4 KiB, 1,000 folders of 100

Content is random (not compressible, every file distinct); names mix the kinds the scanner
classifies. The same seed gives the same corpus, so runs are comparable.
"""
import os
import random
import sys

EXTS = [".jpg", ".png", ".heic", ".mp4", ".mov", ".pdf", ".txt", ".zip", ".mp3", ".bin"]


def make(root, files, per_dir, lo, hi, seed):
    rng = random.Random(seed)
    total = 0
    for i in range(files):
        d = os.path.join(root, f"d{i // per_dir:04d}")
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        size = rng.randint(lo, hi)
        with open(os.path.join(d, f"f{i:06d}{EXTS[i % len(EXTS)]}"), "wb") as f:
            f.write(rng.randbytes(size))
        total += size
    return total


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("big", "small"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    kind, root = sys.argv[1], sys.argv[2]
    os.makedirs(root, exist_ok=True)
    if kind == "big":
        total = make(root, 5000, 100, 100 * 1024, 330 * 1024, 1)
    else:
        total = make(root, 100000, 100, 1024, 4096, 2)
    print(f"{kind}: {total} bytes in {root}")


if __name__ == "__main__":
    main()
