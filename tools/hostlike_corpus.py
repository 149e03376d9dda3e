#!/usr/bin/env python3
"""Writes a data folder shaped like a host application's: the one the archive readers are proven
on (tests/e2e/test_readers.py) and the benchmarks run over.

    python3 tools/hostlike_corpus.py OUT_FOLDER [--scale S] [--seed N]
    python3 tools/hostlike_corpus.py OUT_FOLDER --size-mib N [--seed N]
    python3 tools/hostlike_corpus.py OUT_FOLDER --icons N [--seed N]

The folder is the same for the same arguments (and, for --size-mib, the same machine). At scale 1
the default shape holds about 14 MB: record files (*.ZKF) in the root, nested media under IMAGES,
PHOTOS, SOUNDS and COVERS, some 400 small icons, empty files and folders, a read-only file, names
inside and outside code page 1252, long names, time stamps from 1975 and 2040, and files that no
mask of the backup takes.

--size-mib N (50 to 250; the benchmarks use 100) is the shape the archivers are measured on:
text and binary record files and logs, executables and libraries copied from this machine (Windows
PE files of Wine, ELF shared objects) with one large record file of concatenated executables (a
host's program store), incompressible pictures, PCM audio, hundreds of similar small icons, nested
folders and names outside ASCII, all of it under what the backup takes.

--icons N writes only SETTINGS.ZKF and N small similar icon-like files under ICONS (about 13 MB at
20 000): the many-files shape.
"""
import argparse
import array
import math
import os
import random
import stat
import struct
import sys
import time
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


# Where this machine keeps executables; --size-mib copies from them, sorted by name.
PE_FOLDER = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
ELF_FOLDER = Path("/usr/lib/x86_64-linux-gnu")
MIB = 1 << 20

SURNAMES = ("Müller", "Schmidt", "Novak", "Dubois", "García", "Rossi", "Jensen", "Kowalski",
            "Smith", "Tanaka", "Ivanova", "O'Brien", "Silva", "Horváth", "Lindqvist", "Papadopoulos")
FIRST_NAMES = ("Anna", "Ben", "Clara", "David", "Eva", "Felix", "Greta", "Hugo", "Ida", "Jonas",
               "Karin", "Leo", "Mia", "Noah", "Olga", "Paul")
CITIES = ("Berlin", "Wien", "Zürich", "Lyon", "Porto", "Graz", "Brno", "Malmö", "Gent", "Turku")
LOG_EVENTS = ("order {id} saved in {ms} ms", "card {id} opened by {user}",
              "backup check: {n} records, {ms} ms", "print job {id} sent to PRN{n}",
              "sync with terminal {n} took {ms} ms", "warning: slow disk ({ms} ms) on record {id}",
              "user {user} logged in from station {n}", "price list updated: {n} rows")


class BenchCorpus(Corpus):
    """The generators of the benchmark shapes; each fills a byte budget."""

    def csv_records(self, budget: int) -> bytes:
        lines, size, n = [], 0, 0
        while size < budget:
            day = self.random.randrange(1, 29)
            line = (f"{n};{self.random.choice(SURNAMES)};{self.random.choice(FIRST_NAMES)};"
                    f"{self.random.randrange(1990, 2026)}-{self.random.randrange(1, 13):02d}-"
                    f"{day:02d};{self.random.randrange(-50_000, 500_000) / 100:.2f};"
                    f"{self.random.choice(CITIES)};{self.random.choice(('open', 'paid', 'late'))}"
                    "\r\n").encode("cp1252")
            lines.append(line)
            size += len(line)
            n += 1
        return b"".join(lines)[:budget]

    def fixed_width_records(self, budget: int) -> bytes:
        lines, size, n = [], 0, 0
        while size < budget:
            name = f"{self.random.choice(SURNAMES)}, {self.random.choice(FIRST_NAMES)}"
            line = (f"{n:08d}{name:<32}{self.random.choice(CITIES):<12}"
                    f"{self.random.randrange(19900101, 20251231):08d}"
                    f"{self.random.randrange(0, 10**8) / 100:>14.2f}"
                    f"{self.random.randrange(1000):>5d}\r\n").encode("cp1252")
            lines.append(line)
            size += len(line)
            n += 1
        return b"".join(lines)[:budget]

    def float_records(self, budget: int, width: int) -> bytes:
        out = bytearray()
        n = 0
        while len(out) < budget:
            name = self.random.choice(SURNAMES).encode("cp1252").ljust(20, b" ")
            record = struct.pack("<IHhQdf", n, self.random.randrange(400), self.random.randrange(-9, 99),
                                 ORDINARY * 1000 + n * 37, self.random.randrange(10**6) / 100,
                                 self.random.random()) + name
            out += record.ljust(width, b"\0")
            n += 1
        return bytes(out[:budget])

    def log_lines(self, budget: int, start: int) -> bytes:
        lines, size, t = [], 0, start * 1000
        levels = ("INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR")
        while size < budget:
            t += self.random.randrange(5, 90_000)
            seconds, millis = divmod(t, 1000)
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))
            text = self.random.choice(LOG_EVENTS).format(
                id=self.random.randrange(10**6), ms=self.random.randrange(1, 5000),
                user=self.random.choice(FIRST_NAMES), n=self.random.randrange(1, 64))
            line = (f"{stamp}.{millis:03d} [{self.random.choice(levels)}] "
                    f"worker-{self.random.randrange(8)} {text}\r\n").encode("ascii")
            lines.append(line)
            size += len(line)
        return b"".join(lines)[:budget]

    def wave_stereo(self, budget: int) -> bytes:
        """16-bit stereo PCM at 44.1 kHz: short notes of whole-hertz tones over a little noise."""
        rate = 44100
        frames = max(0, (budget - 44) // 4)
        samples = array.array("h")
        noise = array.array("b", self.random.randbytes(2 * frames))
        done = 0
        while done < frames:
            length = min(frames - done, rate // 4)
            left_pitch = self.random.randrange(110, 880)
            right_pitch = left_pitch * 3 // 2
            left = [int(math.sin(2 * math.pi * left_pitch * k / rate) * 9000) for k in range(length)]
            right = [int(math.sin(2 * math.pi * right_pitch * k / rate) * 7000) for k in range(length)]
            for k in range(length):
                i = 2 * (done + k)
                samples.append(left[k] + noise[i] * 6)
                samples.append(right[k] + noise[i + 1] * 6)
            done += length
        if sys.byteorder != "little":
            samples.byteswap()
        data = samples.tobytes()
        header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ",
                             16, 1, 2, rate, rate * 4, 4, 16, b"data", len(data))
        return header + data

    def icon_families(self, count: int, sizes: tuple) -> list:
        """Templates that icons are drawn from, so that icons of a family look alike."""
        families = []
        for _ in range(count):
            size = self.random.choice(sizes)
            body = bytes(self.random.choice((0, 0, 0, 255, 255, self.random.randrange(256)))
                         for _ in range(size))
            families.append(body)
        return families

    def similar_icon(self, families: list) -> bytes:
        body = bytearray(self.random.choice(families))
        for _ in range(len(body) // 24):
            body[self.random.randrange(len(body))] = self.random.randrange(256)
        side = self.random.choice((16, 24, 32, 48))
        return struct.pack("<HHHBBBBHHII", 0, 1, 1, side % 256, side % 256, 0, 0, 1, 32,
                           len(body), 22) + bytes(body)

    def copy_budget(self, sources: list, budget: int, largest: int) -> list:
        """(path, size) of files in sources taken by sorted name while they fit the budget."""
        taken, used = [], 0
        for path in sources:
            size = path.stat().st_size
            if 0 < size <= largest and used + size <= budget:
                taken.append(path)
                used += size
        return taken

    def synthetic_code(self, budget: int) -> bytes:
        """Stands in for executables on a machine without them: code-like repeated fragments."""
        fragments = [self.noise(self.random.randrange(4, 16)) for _ in range(512)]
        out = bytearray()
        while len(out) < budget:
            out += self.random.choice(fragments)
        return bytes(out[:budget])


def executables(folder: Path, pattern: str) -> list:
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.glob(pattern) if p.is_file() and not p.is_symlink())


def make_bench(root: Path, size_mib: int = 100, seed: int = 1) -> Path:
    """Writes the benchmark shape of about size_mib MiB into root (missing or empty)."""
    root.mkdir(parents=True, exist_ok=True)
    if any(root.iterdir()):
        raise FileExistsError(f"{root} is not empty")
    c = BenchCorpus(root, 1.0, seed)
    total = size_mib * MIB

    def share(fraction: float) -> int:
        return int(total * fraction)

    c.write("SETTINGS.ZKF", b"Language=EN\r\nBackup format=0\r\nWindow=120,80,900,700\r\n")
    # Text and binary records in the root.
    c.write("CUSTOMER.ZKF", c.csv_records(share(0.05)))
    c.write("ORDERS.ZKF", c.csv_records(share(0.03)))
    c.write("ADDRESS.ZKF", c.fixed_width_records(share(0.03)))
    c.write("memo.zkf", c.text_records(2000))
    c.write("Kunden Übersicht.ZKF", c.fixed_width_records(share(0.005)))
    c.write("STOCK.ZKF", c.binary_records(share(0.03) // 128, 128))
    c.write("LEDGER.ZKF", c.float_records(share(0.04), 96))
    c.write("INDEX.ZKF", c.binary_records(share(0.01) // 64, 64))
    c.write("EMPTY.ZKF", b"")
    # Logs: one in the root, more in a folder the mask takes whole.
    c.write("EVENTS.ZKF", c.log_lines(share(0.03), ORDINARY))
    for year in (2024, 2025):
        for month in (1, 4, 7, 10):
            c.write(f"LOG.ZKF/{year}/{month:02d}/server.log",
                    c.log_lines(share(0.005), ORDINARY + (year - 2023) * 31_536_000 + month * 2_592_000))

    # Executables from this machine: PE files by themselves, shared objects, and the program store
    # (one large record file made of concatenated executables).
    pe = executables(PE_FOLDER, "*")
    single = c.copy_budget(pe, share(0.14), 4 * MIB)
    for path in single:
        c.write(f"MODULES.ZKF/windows/{path.name}", path.read_bytes())
    for path in c.copy_budget(executables(ELF_FOLDER, "*.so*"), share(0.07), 4 * MIB):
        c.write(f"MODULES.ZKF/shared/{path.name}", path.read_bytes())
    store = bytearray()
    for path in (p for p in pe if p not in set(single)):
        if len(store) >= share(0.20):
            break
        store += path.read_bytes()
    if len(store) < share(0.20):
        store += c.synthetic_code(share(0.20) - len(store))
    c.write("PROGRAM.ZKF", bytes(store[:share(0.20)]))

    # Incompressible pictures with small headers, in nested folders with names outside ASCII.
    folders = ("2024/Sommer", "2024/Winter", "2025/Frühling", "Фото/зима", "写真/旅行", "Café")
    pictures = share(0.09)
    for n in range(36):
        folder = folders[n % len(folders)]
        c.write(f"IMAGES/{folder}/Bild {n + 1:03d}.jpg", c.jpeg(pictures // 36))
    for n in range(12):
        c.write(f"PHOTOS/Album {n // 4 + 1}/photo{n + 1:02d}.jpg", c.jpeg(share(0.04) // 12))
    for n in range(4):
        c.write(f"PHOTOS/Scans/scan{n + 1}.bmp", c.bitmap(600, share(0.02) // 4 // 1800))
    for n in range(6):
        c.write(f"COVERS/{('Hülle', 'обложка', 'cover')[n % 3]} {n + 1}.jpg",
                c.jpeg(share(0.03) // 6))

    # PCM audio.
    sounds = share(0.09)
    for n, name in enumerate(("Begrüßung.wav", "alarm.wav", "kasse.wav", "звонок.wav",
                              "jingle/long.wav", "jingle/short.wav")):
        c.write(f"SOUNDS/{name}", c.wave_stereo(sounds // 6))

    # Hundreds of small similar icons, 1 to 4 KiB.
    families = c.icon_families(24, (1000, 1500, 2000, 3000, 4000))
    for n in range(300 + 4 * size_mib):
        folder = ("", "toolbar/", "menu/", "état/")[n % 4]
        c.write(f"ICONS/{folder}icon{n:04d}.ico", c.similar_icon(families))
    return root


def make_icons(root: Path, count: int, seed: int = 1) -> Path:
    """Writes SETTINGS.ZKF and count similar icons of 400 to 900 bytes under ICONS."""
    root.mkdir(parents=True, exist_ok=True)
    if any(root.iterdir()):
        raise FileExistsError(f"{root} is not empty")
    c = BenchCorpus(root, 1.0, seed)
    c.write("SETTINGS.ZKF", b"Language=EN\r\nBackup format=0\r\n")
    families = c.icon_families(32, (384, 512, 640, 768, 896))
    for n in range(count):
        c.write(f"ICONS/icon{n:05d}.ico", c.similar_icon(families))
    return root


def media_size(n: int) -> int:
    return (900_000, 500_000, 250_000, 100_000)[n % 4]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", type=Path, help="the folder to make (missing or empty)")
    parser.add_argument("--scale", type=float, default=1.0, help="size factor (default 1)")
    parser.add_argument("--seed", type=int, default=1)
    shape = parser.add_mutually_exclusive_group()
    shape.add_argument("--size-mib", type=int, help="the benchmark shape, 50 to 250 MiB")
    shape.add_argument("--icons", type=int, help="only SETTINGS.ZKF and this many small icons")
    args = parser.parse_args(argv)
    if args.size_mib is not None and not 50 <= args.size_mib <= 250:
        parser.error("--size-mib takes 50 to 250")
    try:
        if args.size_mib is not None:
            make_bench(args.out, args.size_mib, args.seed)
        elif args.icons is not None:
            make_icons(args.out, args.icons, args.seed)
        else:
            make(args.out, args.scale, args.seed)
    except FileExistsError as error:
        print(error, file=sys.stderr)
        return 2
    total = sum(p.stat().st_size for p in args.out.rglob("*") if p.is_file())
    print(f"{args.out}: {total / 1e6:.1f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
