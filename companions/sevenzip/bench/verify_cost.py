#!/usr/bin/env python3
"""What the proof of a written archive costs, under Wine, on ~50 MB of mixed data.

Times the DLL's `a` (write and proof), `t` (the same reading back and checking, alone) and `l`
(the start of Wine, the DLL and the archive's directory: the overhead of each call) through
sz_driver.exe, the best of N rounds each. The proof costs about t - l; the write itself a - t.
Usage (environment as for tests/test_dll.py: SZ_DLL, SZ_DRIVER, SZ_WINE_RUN):
    verify_cost.py [ROUNDS]
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORDS = [b"backup ", b"folder ", b"image ", b"the ", b"of ", b"month ", b"\r\n", b"value=",
         b"2026 ", b"record ", b"photo ", b"name "]


def make_data(folder):
    rng = random.Random(1)
    files = {
        "SETTINGS.ZKF": b"Backup format=1\r\n",
        "SOUNDS/words.txt": b"".join(rng.choices(WORDS, k=3_000_000))[:16 << 20],
        "IMAGES/noise.jpg": os.urandom(10 << 20),
        "IMAGES/zeros.bmp": bytes(6 << 20),
        "ICONS/pattern.ico": b"0123456789abcdefg" * 300_000,
    }
    for i in range(600):
        kind = i % 3
        data = (os.urandom(15_000) if kind == 0 else
                b"".join(rng.choices(WORDS, k=4000))[:20_000] if kind == 1 else bytes(10_000))
        files[f"PHOTOS/{i // 100}/small{i}.dat"] = data
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return sum(len(d) for d in files.values())


def timed(folder, command):
    start = time.monotonic()
    proc = subprocess.run([os.environ["SZ_WINE_RUN"], "sz_driver.exe", command], cwd=folder,
                          capture_output=True)
    elapsed = time.monotonic() - start
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return elapsed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        total = make_data(folder)
        shutil.copy(os.environ["SZ_DLL"], folder / "7-zip64.dll")
        shutil.copy(os.environ["SZ_DRIVER"], folder / "sz_driver.exe")
        masks = "*.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* PHOTOS\\0\\*.* PHOTOS\\1\\*.* " \
                "PHOTOS\\2\\*.* PHOTOS\\3\\*.* PHOTOS\\4\\*.* PHOTOS\\5\\*.* SOUNDS\\*.*"
        print(f"data: {total / 1e6:.1f} MB")
        for ext in ("zip", "lzm"):
            best = {"a": 1e9, "t": 1e9, "l": 1e9}
            for _ in range(rounds):
                (folder / f"B.{ext}").unlink(missing_ok=True)
                best["a"] = min(best["a"], timed(folder, f"a B.{ext} {masks}"))
                best["t"] = min(best["t"], timed(folder, f"t B.{ext}"))
                best["l"] = min(best["l"], timed(folder, f"l B.{ext}"))
            proof = best["t"] - best["l"]
            write = best["a"] - best["t"]
            size = (folder / f"B.{ext}").stat().st_size
            print(f"{ext}: archive {size / 1e6:.1f} MB; a {best['a']:.2f} s, t {best['t']:.2f} s, "
                  f"l {best['l']:.2f} s; proof ~{proof:.2f} s = {100 * proof / write:.1f}% of "
                  f"the write ({write:.2f} s)")


if __name__ == "__main__":
    main()
