"""Archives made by the real backupm.exe with the real companions, proven by independent readers.

A host-like data folder (tools/hostlike_corpus.py) is backed up once per format; every reader then
tests the archive and extracts it into a fresh folder, where every file the masks select must come
back byte for byte, under its name and with its time. What a reader cannot restore by its nature
is written down per reader in EXPECTED, with the reason, and checked as written: a reader that
starts (or stops) doing it fails the test too.
"""
import dataclasses
import datetime
import fnmatch
import hashlib
import os
import shutil
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import DataFolder, wine_path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import hostlike_corpus  # noqa: E402

LHA_EXE = os.environ.get("BACKUPM_LHA_EXE")
SEVENZIP_DLL = os.environ.get("BACKUPM_SEVENZIP_DLL")
EXTENSIONS = {0: "LZH", 1: "zip", 2: "lzm"}
FORMAT_NAMES = {0: "lzh", 1: "zip", 2: "7z"}
ROOT_MASK = "*.ZKF"
FOLDERS = {0: ("IMAGES", "ICONS", "PHOTOS", "SOUNDS", "COVERS"),
           1: ("IMAGES", "ICONS", "PHOTOS", "SOUNDS"),
           2: ("IMAGES", "ICONS", "PHOTOS", "SOUNDS")}
ANSI = "cp1252"  # Wine's ANSI code page under the C.UTF-8 locale the tests run in
# Local time away from UTC shows a time written or read in the wrong zone; a zone without
# daylight saving keeps 1975 and 2040 out of the zone databases' disagreements.
ZONE, ZONE_OFFSET = "JST-9", 9 * 3600
LOCALE = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TZ": ZONE}
READER_ENV = dict(os.environ, **LOCALE)
READ_ONLY = "PHOTOS/read-only.bmp"
SECOND = 10**9


# -- what backupm is expected to store -------------------------------------------------------

def selected(data: Path, fmt: int):
    """The files and empty folders the format's masks take from the data folder, by the path
    below it: the root's *.ZKF files, and every folder a mask names, whole."""
    files, empty = [], []

    def take(path: Path):
        if path.is_dir():
            children = list(path.iterdir())
            if not children:
                empty.append(path.relative_to(data).as_posix())
            for child in children:
                take(child)
        else:
            files.append(path.relative_to(data).as_posix())

    for entry in data.iterdir():
        if fnmatch.fnmatch(entry.name.upper(), ROOT_MASK) or (
                entry.is_dir() and entry.name in FOLDERS[fmt]):
            take(entry)
    return sorted(files), sorted(empty)


# -- what each reader is expected to give back ------------------------------------------------

def exact(name: str) -> bytes:
    return name.encode()


def ansi(name: str) -> str:
    """The name as the ANSI name field holds it: characters outside the code page as `_`."""
    return "".join(c if c.encode(ANSI, "ignore") else "_" for c in name)


def ansi_decoded(name: str) -> bytes:
    return ansi(name).encode()


def ansi_bytes(name: str) -> bytes:
    return ansi(name).encode(ANSI)


@dataclasses.dataclass(frozen=True)
class Expected:
    """What one reader gives back from one format: name (path below the data folder to the
    bytes of the extracted path), the time resolution in nanoseconds (None: times not restored),
    whether empty folders and the read-only mark come back."""
    name: object = exact
    resolution: int | None = SECOND
    empty_folders: bool = True
    read_only: bool = True
    why: str = ""


EXPECTED = {
    ("lzh", "lhasa"): Expected(
        name=ansi_bytes, read_only=False,
        why="lhasa ignores the UTF-16 name headers and the code page and writes the ANSI bytes; "
            "it takes no mode from MS-DOS attributes"),
    ("lzh", "bsdtar"): Expected(),
    ("lzh", "7zz"): Expected(
        name=ansi_bytes, read_only=False,
        why="7-Zip reads LZH names as raw bytes (no UTF-16 headers) and sets no read-only mode"),
    ("lzh", "unar"): Expected(
        name=ansi_decoded, read_only=False,
        why="unar decodes the ANSI name field (no UTF-16 headers) and sets no modes"),
    ("zip", "7zz"): Expected(resolution=100),  # from the NTFS time field
    ("zip", "bsdtar"): Expected(),
    ("zip", "unar"): Expected(read_only=False, why="unar sets no modes"),
    ("zip", "unzip"): Expected(),
    ("zip", "zipfile"): Expected(
        resolution=None, read_only=False,
        why="python's zipfile restores neither times nor attributes"),
    ("7z", "7zz"): Expected(resolution=100),
    ("7z", "bsdtar"): Expected(resolution=100),
    # unar holds a time as a double of seconds since 1601: near today one step of it is 1.9
    # microseconds, and a time was seen 2.015 microseconds off.
    ("7z", "unar"): Expected(resolution=4000, read_only=False,
                             why="unar carries times in a double (a microsecond or two off) and "
                                 "sets no modes"),
}


# -- the readers --------------------------------------------------------------------------------

def run(command, cwd=None):
    return subprocess.run(command, cwd=cwd, env=READER_ENV, capture_output=True, timeout=600)


def zipfile_test(archive: Path):
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
    return subprocess.CompletedProcess([], 0 if bad is None else 1, b"", str(bad).encode())


def zipfile_extract(archive: Path, target: Path):
    with zipfile.ZipFile(archive) as z:
        z.extractall(target)
    return subprocess.CompletedProcess([], 0, b"", b"")


@dataclasses.dataclass(frozen=True)
class Reader:
    tool: str  # the program that must be installed
    test: object  # archive -> completed process
    extract: object  # archive, target folder -> completed process
    stream: object = None  # archive, member name -> command writing the member to stdout


READERS = {
    "lhasa": Reader("lhasa", lambda a: run(["lhasa", "tq", a]),
                    lambda a, t: run(["lhasa", f"xqw={t}", a]),
                    lambda a, m: ["lhasa", "pq", a, m]),
    "bsdtar": Reader("bsdtar", lambda a: run(["bsdtar", "-xOf", a]),
                     lambda a, t: run(["bsdtar", "-xpf", a, "-C", t]),
                     lambda a, m: ["bsdtar", "-xOf", a, m]),
    "7zz": Reader("7zz", lambda a: run(["7zz", "t", a]),
                  lambda a, t: run(["7zz", "x", a, f"-o{t}", "-y"]),
                  lambda a, m: ["7zz", "e", "-so", a, m]),
    "unar": Reader("unar", lambda a: run(["lsar", "-t", a]),
                   lambda a, t: run(["unar", "-q", "-f", "-D", "-o", t, a]),
                   lambda a, m: ["unar", "-q", "-D", "-o", "-", a, m]),
    "unzip": Reader("unzip", lambda a: run(["unzip", "-tq", a]),
                    lambda a, t: run(["unzip", "-q", a, "-d", t]),
                    lambda a, m: ["unzip", "-p", a, m]),
    "zipfile": Reader("python3", zipfile_test, zipfile_extract),
}

MATRIX = [pytest.param(fmt, reader, id=f"{FORMAT_NAMES[fmt]}-{reader}")
          for fmt in (0, 1, 2) for reader in READERS
          if (FORMAT_NAMES[fmt], reader) in EXPECTED]


def need_reader(reader: str):
    if shutil.which(READERS[reader].tool) is None:
        pytest.skip(f"{READERS[reader].tool} is not installed (tools/setup.sh installs it)")


def need_companions():
    if not LHA_EXE or not SEVENZIP_DLL:
        pytest.skip("BACKUPM_LHA_EXE and BACKUPM_SEVENZIP_DLL name the built companions "
                    "(set by tests/e2e/CMakeLists.txt)")


# -- one backup per format ----------------------------------------------------------------------

@dataclasses.dataclass
class Backup:
    archive: Path
    data: Path
    files: list
    empty: list
    seconds: float


def back_up(root: Path, fmt: int, fill) -> Backup:
    """Runs backupm.exe once with the real companions in a data folder that fill() populates and
    returns the archive it made, checked against its copy and the folder left clean."""
    need_companions()
    data = DataFolder(root / "data", root / "record.jsonl")
    fill(data.path)
    copies = root / "copies"
    copies.mkdir()
    data.settings(f"Language=EN\r\nBackup format={fmt}\r\n")
    data.destination(wine_path(copies) + "\r\n")
    shutil.copy(LHA_EXE, data.path / "LHA.exe")
    shutil.copy(SEVENZIP_DLL, data.path / "7-zip64.dll")
    before = set(data.files())
    # The ANSI code page follows the locale Wine starts in; the name expectations assume 1252.
    ran = data.run(env=LOCALE, timeout=3600)
    assert ran.returncode == 0
    made = sorted(set(data.files()) - before)
    assert len(made) == 1 and made[0].endswith("." + EXTENSIONS[fmt]), \
        f"expected one BACKUPMnn.{EXTENSIONS[fmt]} and nothing else beside it, got {made}"
    archive = data.path / made[0]
    assert sorted(p.name for p in copies.iterdir()) == made
    assert digest(copies / made[0]) == digest(archive)
    files, empty = selected(data.path, fmt)
    return Backup(archive, data.path, files, empty, ran.seconds)


def digest(path: Path) -> str:
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return hostlike_corpus.make(tmp_path_factory.mktemp("corpus") / "host")


@pytest.fixture(scope="module")
def backups(tmp_path_factory, corpus):
    made = {}

    def fill(target: Path):
        shutil.copytree(corpus, target, dirs_exist_ok=True, symlinks=True)

    def get(fmt: int) -> Backup:
        if fmt not in made:
            made[fmt] = back_up(tmp_path_factory.mktemp(FORMAT_NAMES[fmt]), fmt, fill)
            print(f"\n{FORMAT_NAMES[fmt]}: backupm took {made[fmt].seconds:.1f} s")
        return made[fmt]

    return get


# -- the matrix ---------------------------------------------------------------------------------

def tree(root: Path):
    """Files (path bytes -> path) and empty folders (path bytes) below root."""
    files, empty = {}, set()
    for folder, dirs, names in os.walk(os.fsencode(root)):
        relative = os.path.relpath(folder, os.fsencode(root))
        prefix = b"" if relative == b"." else relative + b"/"
        for name in names:
            files[prefix + name] = Path(os.fsdecode(os.path.join(folder, name)))
        if not dirs and not names and relative != b".":
            empty.add(relative)
    return files, empty


@dataclasses.dataclass
class Findings:
    """What one reader made of one archive, each field empty or true when all is well."""
    test_status: int = 0
    extract_status: int = 0
    missing: list = dataclasses.field(default_factory=list)
    extra: list = dataclasses.field(default_factory=list)
    differing: list = dataclasses.field(default_factory=list)
    wrong_times: list = dataclasses.field(default_factory=list)
    empty_folders: bool = True  # exactly the selected empty folders came back
    read_only: bool = True
    output: str = ""


def examine(backup: Backup, reader: str, expected: Expected, target: Path) -> Findings:
    """Tests the archive with the reader, extracts it into target and compares what came back
    with the data folder through the reader's expectations."""
    tool = READERS[reader]
    found = Findings()
    tested = tool.test(str(backup.archive))
    found.test_status = tested.returncode
    started_ns = time.time_ns()
    extracted = tool.extract(str(backup.archive), str(target))
    found.extract_status = extracted.returncode
    found.output = (tested.stdout + tested.stderr + extracted.stderr).decode(errors="replace")

    got, got_empty = tree(target)
    want = {expected.name(f): f for f in backup.files}
    assert len(want) == len(backup.files), "two stored names read back as one"
    found.missing = sorted(want[n] for n in set(want) - set(got))
    found.extra = sorted(os.fsdecode(n) for n in set(got) - set(want))
    for name in sorted(set(want) & set(got)):
        relative = want[name]
        source, copy = backup.data / relative, got[name]
        if source.stat().st_size != copy.stat().st_size or digest(source) != digest(copy):
            found.differing.append(relative)
        actual = copy.stat().st_mtime_ns
        if expected.resolution is None:
            if actual < started_ns - SECOND:
                found.wrong_times.append((relative, actual, "the extraction time"))
        else:
            want_time = source.stat().st_mtime_ns
            if abs(actual - want_time) >= expected.resolution:
                found.wrong_times.append((relative, actual, want_time))

    want_empty = {expected.name(e) for e in backup.empty}
    found.empty_folders = got_empty == want_empty
    read_only = expected.name(READ_ONLY)
    found.read_only = read_only in got and got[read_only].stat().st_mode & 0o222 == 0
    return found


@pytest.mark.parametrize("fmt, reader", MATRIX)
def test_reader_restores_every_selected_file(backups, tmp_path, fmt, reader):
    need_reader(reader)
    backup = backups(fmt)
    expected = EXPECTED[(FORMAT_NAMES[fmt], reader)]
    found = examine(backup, reader, expected, tmp_path)

    assert (found.test_status, found.extract_status) == (0, 0), found.output[-3000:]
    assert (found.missing, found.extra) == ([], []), \
        f"{len(found.missing)} missing, e.g. {found.missing[:5]}; " \
        f"{len(found.extra)} extra, e.g. {found.extra[:5]} ({expected.why})"
    assert found.differing == []
    assert found.wrong_times == [], expected.why
    assert found.empty_folders == expected.empty_folders, expected.why
    assert found.read_only == expected.read_only, expected.why


def test_zip_dos_times_are_local_and_floored_at_1980(backups):
    """Readers that know only the MS-DOS field (Windows' own folder view among them) see it."""
    backup = backups(1)
    zone = datetime.timezone(datetime.timedelta(seconds=ZONE_OFFSET))
    wrong = []
    with zipfile.ZipFile(backup.archive) as z:
        for entry in z.infolist():
            if entry.is_dir():
                continue
            source = datetime.datetime.fromtimestamp(
                (backup.data / entry.filename).stat().st_mtime_ns // SECOND, zone)
            stored = datetime.datetime(*entry.date_time, tzinfo=zone)
            floor = datetime.datetime(1980, 1, 1, tzinfo=zone)
            if source < floor:
                ok = stored == floor
            else:
                ok = timedelta_within(stored - source, 2)
            if not ok:
                wrong.append((entry.filename, entry.date_time, source.isoformat()))
    assert wrong == []


def timedelta_within(delta: datetime.timedelta, seconds: int) -> bool:
    return abs(delta.total_seconds()) < seconds


# -- a file above 4 GiB -------------------------------------------------------------------------

BIG = "IMAGES/big.bin"
BIG_SIZE = (4 << 30) + (1 << 20) + 3
# What each reader makes of it: "whole", "empty" (a file of no bytes) or "error" (exit status).
BIG_EXPECTED = {
    ("lzh", "lhasa"): "empty",  # lhasa reads the 32-bit size fields and ignores the 64-bit header
    ("lzh", "bsdtar"): "whole",
    ("lzh", "7zz"): "error",  # 7-Zip decodes the 32-bit size and reports a CRC error
    ("lzh", "unar"): "error",  # unar stops at the 64-bit size header: "not fully supported"
    ("zip", "7zz"): "whole",
    ("zip", "bsdtar"): "whole",
    ("zip", "unar"): "whole",
    ("zip", "unzip"): "whole",
    ("zip", "zipfile"): "whole",
    ("7z", "7zz"): "whole",
    ("7z", "bsdtar"): "whole",
    ("7z", "unar"): "whole",
}


def fill_big(data: Path):
    """A sparse file above 4 GiB whose only data sit at its start, across the 4 GiB line and at
    its end, so that a reader that drops or wraps any part of it is caught."""
    path = data / BIG
    path.parent.mkdir(parents=True)
    with open(path, "wb") as f:
        f.truncate(BIG_SIZE)
        for offset in (0, (4 << 30) - 5, BIG_SIZE - 7):
            f.seek(offset)
            f.write(b"marker%d" % offset)
        f.truncate(BIG_SIZE)
    (data / "CARDS.ZKF").write_bytes(b"one record\r\n")


def stream_digest(command) -> tuple[int, int, str]:
    """Runs a reader that writes one member to standard output: its status, size and digest."""
    h, size = hashlib.sha1(), 0
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=READER_ENV) as reader:
        while block := reader.stdout.read(1 << 20):
            h.update(block)
            size += len(block)
    return reader.returncode, size, h.hexdigest()


def zipfile_digest(archive: Path, member: str) -> tuple[int, int, str]:
    h, size = hashlib.sha1(), 0
    with zipfile.ZipFile(archive) as z, z.open(member) as f:
        while block := f.read(1 << 20):
            h.update(block)
            size += len(block)
    return 0, size, h.hexdigest()


@pytest.mark.slow
@pytest.mark.parametrize("fmt", [0, 1, 2], ids=FORMAT_NAMES.values())
def test_file_above_4_gib_is_restored_by_every_reader_that_can(tmp_path, fmt):
    backup = back_up(tmp_path, fmt, fill_big)
    print(f"\n{FORMAT_NAMES[fmt]}: backupm archived {BIG_SIZE} bytes in {backup.seconds:.1f} s "
          f"into {backup.archive.stat().st_size} bytes")
    whole = (0, BIG_SIZE, digest(backup.data / BIG))
    outcomes, expected = {}, {}
    for (fmt_name, reader), outcome in BIG_EXPECTED.items():
        if fmt_name != FORMAT_NAMES[fmt] or shutil.which(READERS[reader].tool) is None:
            continue
        started = time.monotonic()
        if reader == "zipfile":
            status, size, sha = zipfile_digest(backup.archive, BIG)
        else:
            status, size, sha = stream_digest(READERS[reader].stream(str(backup.archive), BIG))
        print(f"  {reader}: status {status}, {size} bytes, {time.monotonic() - started:.1f} s")
        if status != 0:
            outcomes[reader] = "error"
        elif (status, size, sha) == whole:
            outcomes[reader] = "whole"
        else:
            outcomes[reader] = "empty" if size == 0 else f"{size} other bytes"
        expected[reader] = outcome
    assert outcomes == expected
