#!/usr/bin/env python3
"""Writes a data folder shaped like a host application's: the one the archive readers are proven
on (tests/e2e/test_readers.py) and the benchmarks run over.

    python3 tools/hostlike_corpus.py OUT_FOLDER [--scale S] [--seed N]

The folder is the same for the same scale and seed. At scale 1 it holds about 14 MB: record files
(*.ZKF) in the root, nested media under IMAGES, PHOTOS, SOUNDS and COVERS, some 400 small icons,
empty files and folders, a read-only file, names inside and outside code page 1252, long names,
time stamps from 1975 and 2040, and files that no mask of the backup takes.
"""
import argparse
import math
import os
import random
import stat
import struct
import sys
from pathlib import Path

# The folders the backup takes whole; COVERS only in LZH archives.
MEDIA_FOLDERS = ("IMAGES", "ICONS", "PHOTOS", "SOUNDS")
PROGRAM_ONLY_FOLDERS = ("COVERS",)

T1975 = 173_000_000  # 1975-06-30, before the MS-DOS epoch
T2040 = 2_215_000_000  # 2040-03-11, beyond a signed 32-bit Unix time
ORDINARY = 1_700_000_000  # 2023-11-14

WORDS = ("alpha", "Brahms", "cantata", "Dvorak", "etude", "fugue", "gavotte", "Haydn", "impromptu",
         "jig", "Kodaly", "largo", "minuet", "nocturne", "opus", "prelude", "quartet", "rondo",
         "sonata", "toccata", "Ute", "vivace", "waltz", "Xenakis", "yodel", "Zelenka")
LONG_NAME = ("A very long file name that a patient user typed to describe the picture exactly, "
             "with every detail of the day.jpg")


class Corpus:
    def __init__(self, root: Path, scale: float, seed: int):
        self.root = root
        self.scale = scale
        self.random = random.Random(seed)
        self.clock = ORDINARY

    def size(self, base: int) -> int:
        return max(1, int(base * self.scale))

    def write(self, relative: str, content: bytes, mtime_ns: int | None = None) -> Path:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        if mtime_ns is None:
            # Ordinary times a few hours apart, each with a fraction of a second, so that a
            # reader that rounds where it should truncate is seen.
            self.clock += self.random.randrange(600, 20_000)
            mtime_ns = self.clock * 10**9 + self.random.randrange(1, 999) * 10**6
        os.utime(path, ns=(mtime_ns, mtime_ns))
        return path

    def noise(self, count: int) -> bytes:
        return self.random.randbytes(count)

    def text_records(self, count: int) -> bytes:
        lines = []
        for n in range(count):
            words = " ".join(self.random.choice(WORDS) for _ in range(self.random.randrange(3, 9)))
            lines.append(f"{n:06d}|{words}|{self.random.randrange(10**6):06d}|"
                         f"{self.random.choice(('open', 'done', 'late'))}\r\n")
        return "".join(lines).encode("cp1252")

    def binary_records(self, count: int, width: int) -> bytes:
        out = bytearray()
        for n in range(count):
            name = self.random.choice(WORDS).encode().ljust(24, b"\0")
            record = struct.pack("<IIQd", n, self.random.randrange(1 << 32),
                                 ORDINARY * 1000 + n, self.random.random() * 1000) + name
            out += record.ljust(width, b"\0")
        return bytes(out)

    def jpeg(self, count: int) -> bytes:
        return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + self.noise(count) + b"\xff\xd9"

    def bitmap(self, width: int, height: int) -> bytes:
        # Smooth gradients with a little noise: compressible, not trivially.
        row_bytes = (width * 3 + 3) & ~3
        pixels = bytearray()
        for y in range(height):
            row = bytearray()
            for x in range(width):
                jitter = self.random.randrange(4)
                row += bytes(((x + jitter) & 255, (y + jitter) & 255, (x ^ y) & 255))
            pixels += row.ljust(row_bytes, b"\0")
        header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835,
                           0, 0)
        return header + info + bytes(pixels)

    def wave(self, seconds: float, pitch: float) -> bytes:
        rate = 22050
        frames = int(rate * seconds)
        samples = bytearray()
        for n in range(frames):
            value = math.sin(2 * math.pi * pitch * n / rate) * 12000
            value += self.random.uniform(-800, 800)
            samples += struct.pack("<h", int(value))
        header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(samples), b"WAVE", b"fmt ",
                             16, 1, 1, rate, rate * 2, 2, 16, b"data", len(samples))
        return header + bytes(samples)

    def icon(self) -> bytes:
        size = self.random.choice((16, 24, 32))
        body = bytes(self.random.choice((0, 0, 0, 255, self.random.randrange(256)))
                     for _ in range(size * size // 2))
        return struct.pack("<HHHBBBBHHII", 0, 1, 1, size, size, 0, 0, 1, 32, len(body), 22) + body


def make(root: Path, scale: float = 1.0, seed: int = 1) -> Path:
    """Writes the corpus into root (created; it must be empty or missing) and returns root."""
    root.mkdir(parents=True, exist_ok=True)
    if any(root.iterdir()):
        raise FileExistsError(f"{root} is not empty")
    c = Corpus(root, scale, seed)

    # The root: the host's settings, text and binary record files, one empty record file.
    c.write("SETTINGS.ZKF", b"Language=EN\r\nBackup format=0\r\nWindow=120,80,900,700\r\n")
    for name, count in (("CARDS.ZKF", 9000), ("ORDERS.ZKF", 6000), ("memo.zkf", 300)):
        c.write(name, c.text_records(c.size(count)))
    c.write("STOCK.ZKF", c.binary_records(c.size(8000), 128))
    c.write("INDEX.ZKF", c.binary_records(c.size(2000), 64))
    c.write("EMPTY.ZKF", b"")
    c.write("Preis €.ZKF", c.text_records(40))
    c.write("ARCHIVE.ZKF/2019.ZKF", c.text_records(50))  # a folder a mask names: taken whole

    # Left out by every mask.
    c.write("notes.txt", b"not part of the backup\r\n")
    c.write("EXPORT/CARDS.ZKF", c.text_records(20))
    c.write("CARDS.ZKF.bak", c.text_records(20))

    # IMAGES: incompressible media in nested folders.
    for folder, count in (("2024/summer", 4), ("2024/winter", 3), ("2023", 3), ("Café", 2),
                          ("Фото/зима", 2), ("写真", 2)):
        for n in range(count):
            stem = {"Café": "crème brûlée", "Фото/зима": "снег", "写真": "花"}.get(folder, "beach")
            c.write(f"IMAGES/{folder}/{stem}{n + 1}.jpg", c.jpeg(c.size(media_size(n))))
    c.write(f"IMAGES/2024/summer/{LONG_NAME}", c.jpeg(c.size(20_000)))
    c.write("IMAGES/old/scan 1975.jpg", c.jpeg(c.size(15_000)),
            mtime_ns=T1975 * 10**9 + 250_000_000)
    c.write("IMAGES/future/plan 2040.jpg", c.jpeg(c.size(15_000)),
            mtime_ns=T2040 * 10**9 + 750_000_000)
    (root / "IMAGES/empty").mkdir()
    (root / "IMAGES/2024/nothing yet").mkdir()

    # ICONS: hundreds of small files, one empty.
    for n in range(400):
        c.write(f"ICONS/icon{n:03d}.ico", c.icon())
    c.write("ICONS/blank.ico", b"")

    # PHOTOS: bitmaps, one read-only, one in a sub-folder with a Cyrillic name.
    for n in range(3):
        c.write(f"PHOTOS/photo{n + 1}.bmp", c.bitmap(c.size(320), 200))
    c.write("PHOTOS/Москва/кремль.bmp", c.bitmap(c.size(200), 120))
    locked = c.write("PHOTOS/read-only.bmp", c.bitmap(c.size(120), 80))
    locked.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)

    # SOUNDS: PCM WAV audio.
    for n, pitch in enumerate((220.0, 330.0, 440.0)):
        c.write(f"SOUNDS/tone{n + 1}.wav", c.wave(c.size(24) * 0.5, pitch))
    c.write("SOUNDS/Müller/applause.wav", c.wave(c.size(4) * 0.5, 97.0))
    c.write("SOUNDS/silence.wav", c.wave(0, 1.0))

    # COVERS: only the program's mask takes it.
    for n in range(3):
        c.write(f"COVERS/cover{n + 1}.jpg", c.jpeg(c.size(60_000)))
    (root / "COVERS/unused").mkdir()
    return root


def media_size(n: int) -> int:
    return (900_000, 500_000, 250_000, 100_000)[n % 4]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path, help="the folder to make (missing or empty)")
    parser.add_argument("--scale", type=float, default=1.0, help="size factor (default 1)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    try:
        make(args.out, args.scale, args.seed)
    except FileExistsError as error:
        print(error, file=sys.stderr)
        return 2
    total = sum(p.stat().st_size for p in args.out.rglob("*") if p.is_file())
    print(f"{args.out}: {total / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
