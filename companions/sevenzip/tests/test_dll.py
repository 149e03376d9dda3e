"""7-zip64.dll under Wine, called as the backup program calls it, checked with Debian's 7zz."""

import datetime
import os
import random
import re
import shutil
import subprocess
from pathlib import Path

import pytest

DLL = Path(os.environ["SZ_DLL"])
DRIVER = Path(os.environ["SZ_DRIVER"])
BIN_DIR = Path(os.environ["SZ_BIN_DIR"])
WINE_RUN = os.environ["SZ_WINE_RUN"]
FOLDERS = ["IMAGES", "ICONS", "PHOTOS", "SOUNDS"]
COMMAND = "a {} *.ZKF IMAGES\\*.* ICONS\\*.* PHOTOS\\*.* SOUNDS\\*.*"
WORDS = [b"backup ", b"folder ", b"image ", b"the ", b"of ", b"month ", b"\r\n", b"value=",
         b"2026 ", b"record ", b"photo ", b"name "]


def words(n, seed):
    rng = random.Random(seed)
    out = b"".join(rng.choices(WORDS, k=n // 4 + 8))
    return out[:n]


def make_corpus(folder, big=0):
    """Writes the sample data folder; returns {archive name: bytes} of what must be archived."""
    files = {
        "SETTINGS.ZKF": b"Backup format=1\r\n",
        "empty.ZKF": b"",
        "tiny.zkf": b"x",
        "IMAGES/noise.bin": os.urandom(300_000),
        "IMAGES/zeros.bin": bytes(1 << 20),
        "IMAGES/empty.png": b"",
        "ICONS/pattern.ico": b"0123456789abcdefg" * 40_000,
        "PHOTOS/Fotograf\u00eda \u00e9t\u00e9.jpg": words(50_000, 1),
        "SOUNDS/words.txt": words(3 << 20, 2),
    }
    if big:
        files["SOUNDS/big.wav"] = big_file(big)
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    # Folders the masks match are taken whole, empty ones too; "*.ZKF" takes a folder so named
    # but enters no other; COVERS is not named at all.
    nested = {"IMAGES/deeper/inner.bin": b"inner", "IMAGES/2024/summer/beach.jpg": words(900, 5),
              "OLD.ZKF/in/f.bin": b"f"}
    for name, data in nested.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    files.update(nested)
    (folder / "IMAGES" / "empty").mkdir()
    for name in ("SUB/x.ZKF", "COVERS/cover.jpg", "notes.txt"):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"not taken")
    return files


# The folders make_corpus adds below the folders the masks name.
TAKEN_FOLDERS = {"IMAGES/deeper", "IMAGES/2024", "IMAGES/2024/summer", "IMAGES/empty", "OLD.ZKF",
                 "OLD.ZKF/in"}


def added(files, archive, folders=len(TAKEN_FOLDERS)):
    return f"Added {files} files and {folders} folders to {archive}"


def big_file(size):
    """Text with stretches of noise, like a folder of mixed media."""
    pool = words(8 << 20, 3)
    rng = random.Random(4)
    chunks, total = [], 0
    while total < size:
        if rng.random() < 0.15:
            chunk = os.urandom(1 << 20)
        else:
            start = rng.randrange(len(pool) - (1 << 20))
            chunk = pool[start:start + (1 << 20)]
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)[:size]


def call(folder, command, *options, env=None, one_processor=False):
    """Runs the driver in the folder; returns (status, output text) of each call, the lines of
    a text joined by "\\n". With one_processor the driver runs held to the first processor,
    the only one Wine then tells the library of."""
    shutil.copy(DLL, folder / "7-zip64.dll")
    shutil.copy(DRIVER, folder / "sz_driver.exe")
    held = ["taskset", "-c", "0"] if one_processor else []
    proc = subprocess.run([*held, WINE_RUN, "sz_driver.exe", *options, command], cwd=folder,
                          capture_output=True, timeout=600, env={**os.environ, **(env or {})})
    assert proc.returncode < 100, proc.stderr.decode(errors="replace")
    lines = proc.stdout.decode("cp1252").replace("\r", "").split("\n")
    calls = []
    for line in lines:
        if line.startswith("rc="):
            calls.append([int(line[3:]), None])
        elif calls and calls[-1][1] is None:
            calls[-1][1] = line
        elif calls and line:
            calls[-1][1] += "\n" + line
    assert calls, (proc.returncode, proc.stdout, proc.stderr)  # the driver never got to report
    for f in ("7-zip64.dll", "sz_driver.exe"):
        (folder / f).unlink()
    return [tuple(c) for c in calls]


def extract(archive, out):
    test = subprocess.run(["7zz", "t", str(archive)], capture_output=True, text=True)
    assert test.returncode == 0, test.stdout + test.stderr
    subprocess.run(["7zz", "x", "-y", f"-o{out}", str(archive)], check=True,
                   capture_output=True)
    out.mkdir(exist_ok=True)
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()}


def folders_in(out):
    return {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_dir()}


def assert_same(extracted, expected):
    assert sorted(extracted) == sorted(expected)
    for name, data in expected.items():
        assert extracted[name] == data, name


def no_temporary_files(folder, expected):
    left = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}
    assert left == expected


# The benchmarks call the library with no owner window, as a host without one may.
@pytest.mark.parametrize("ext,options", [("zip", ()), ("lzm", ()), ("zip", ("--no-owner",))])
def test_backup_command_round_trips(tmp_path, ext, options):
    data = tmp_path / "data"
    expected = make_corpus(data)
    before = {p.relative_to(data).as_posix() for p in data.rglob("*") if p.is_file()}
    archive = f"BACKUPM05.{ext}"
    [(status, text)] = call(data, COMMAND.format(archive), *options)
    assert (status, text) == (0, added(len(expected), archive))
    assert_same(extract(data / archive, tmp_path / "out"), expected)
    assert folders_in(tmp_path / "out") == TAKEN_FOLDERS | set(FOLDERS)
    no_temporary_files(data, before | {archive})
    kind = subprocess.run(["7zz", "l", "-slt", str(data / archive)], capture_output=True,
                          text=True).stdout
    # 7z: the dictionary follows the folder's size.
    if ext == "zip":
        assert "Type = zip" in kind
    else:
        assert re.search(r"^Method = LZMA2:\d+$", kind, re.M)


def test_one_processor_writes_the_same_7z_archive(tmp_path):
    """The blocks are cut and coded alike whatever the number of threads: held to one processor,
    where the archive is also read back only once it is written, the library writes the same
    bytes as on all of them (the plain folder here spans two blocks)."""
    data = tmp_path / "data"
    expected = make_corpus(data)
    assert call(data, COMMAND.format("all.lzm")) == [(0, added(len(expected), "all.lzm"))]
    [(status, text)] = call(data, COMMAND.format("one.lzm"), one_processor=True)
    assert (status, text) == (0, added(len(expected), "one.lzm"))
    assert (data / "one.lzm").read_bytes() == (data / "all.lzm").read_bytes()


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_locked_file_is_left_out_and_named(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data)
    (data / "IMAGES" / "locked.bin").write_bytes(b"locked")
    archive = f"B.{ext}"
    [(status, text)] = call(data, COMMAND.format(archive), "--lock", "IMAGES\\locked.bin")
    assert status == 2
    assert text.startswith(added(len(expected), archive) + "; not readable, left out: "
                           "IMAGES\\locked.bin (error 32)")
    assert_same(extract(data / archive, tmp_path / "out"), expected)


@pytest.mark.parametrize("command, status, text", [
    ("d B.zip *.ZKF", 1, "Error: unknown command: use a, x, t or l"),
    ("x B.zip *.ZKF", 1, "Error: too many names: one archive only"),
    ("a B.zip", 1, "Error: no files named"),
    ("", 1, "Error: empty command"),
    ("a MISSING\\B.zip *.ZKF", 4, "Error: cannot create a temporary file beside MISSING\\B.zip"),
])
def test_bad_commands_fail_and_write_nothing(tmp_path, command, status, text):
    (tmp_path / "a.ZKF").write_bytes(b"a")
    assert call(tmp_path, command) == [(status, text)]
    no_temporary_files(tmp_path, {"a.ZKF"})


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_adding_to_an_existing_archive(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data)
    archive = f"B.{ext}"
    assert call(data, COMMAND.format(archive))[0][0] == 0
    # A changed file replaces its entry, a new one joins, a locked one keeps its old entry.
    expected["SOUNDS/words.txt"] = words(70_000, 9)
    (data / "SOUNDS" / "words.txt").write_bytes(expected["SOUNDS/words.txt"])
    expected["IMAGES/new.bin"] = os.urandom(5000)
    (data / "IMAGES" / "new.bin").write_bytes(expected["IMAGES/new.bin"])
    (data / "tiny.zkf").write_bytes(b"changed but locked")
    [(status, text)] = call(data, COMMAND.format(archive), "--lock", "tiny.zkf")
    assert status == 2
    assert text == (added(len(expected) - 1, archive) + ", kept 1 from before; "
                    "not readable, left out: tiny.zkf (error 32)")
    assert_same(extract(data / archive, tmp_path / "out"), expected)


T1975 = 170812800   # 1975-06-01 00:00:00 UTC, before DOS times begin
T2040 = 2214108002  # 2040-02-29 06:00:02 UTC, past 32-bit signed Unix times


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_folders_times_and_read_only_reach_every_reader(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data)
    os.chmod(data / "IMAGES" / "deeper" / "inner.bin", 0o444)
    stamps = {"IMAGES/2024/summer/beach.jpg": T1975, "IMAGES/2024/summer": T2040,
              "IMAGES/2024": T1975, "IMAGES/empty": T2040, "OLD.ZKF/in/f.bin": T2040}
    for name, when in stamps.items():
        os.utime(data / name, (when, when))
    archive = data / f"B.{ext}"
    [(status, _)] = call(data, COMMAND.format(archive.name))
    assert status == 0
    readers = {"7zz": ["7zz", "x", "-y", "-o{}"], "bsdtar": ["bsdtar", "-xf", "{a}", "-C", "{}"],
               "unar": ["unar", "-q", "-D", "-o", "{}"]}
    if ext == "zip":
        readers["unzip"] = ["unzip", "-q", "{a}", "-d", "{}"]
    for reader, command in readers.items():
        out = tmp_path / reader
        out.mkdir()
        args = [a.replace("{a}", str(archive)).replace("{}", str(out)) for a in command]
        if "{a}" not in command:
            args.append(str(archive))
        proc = subprocess.run(args, capture_output=True, text=True)
        assert proc.returncode == 0, (reader, proc.stdout, proc.stderr)
        files = {p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*")
                 if p.is_file()}
        assert files == expected, reader
        assert folders_in(out) == TAKEN_FOLDERS | set(FOLDERS), reader
        for name, when in stamps.items():
            assert (out / name).stat().st_mtime == when, (reader, name)
        if reader != "unar":  # unar leaves DOS attributes aside
            assert (out / "IMAGES" / "deeper" / "inner.bin").stat().st_mode & 0o222 == 0, reader
            assert (out / "IMAGES" / "deeper").stat().st_mode & 0o200, reader
    if ext == "zip":
        assert subprocess.run(["unzip", "-t", str(archive)], capture_output=True).returncode == 0
        import zipfile
        with zipfile.ZipFile(archive) as z:
            assert z.testzip() is None
            assert {i.filename for i in z.infolist() if i.is_dir()} == {
                f + "/" for f in TAKEN_FOLDERS}
            photo = "PHOTOS/Fotograf\u00eda \u00e9t\u00e9.jpg"
            assert z.getinfo(photo).flag_bits & 0x0800


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_nested_members_are_replaced_by_path_update_after_update(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data)
    archive = f"B.{ext}"
    for round in range(3):
        name = "IMAGES/2024/summer/beach.jpg"
        expected[name] = words(1000 + round, 30 + round)
        (data / name).write_bytes(expected[name])
        [(status, text)] = call(data, COMMAND.format(archive))
        assert status == 0, text
        out = tmp_path / f"out{round}"
        assert_same(extract(data / archive, out), expected)
        assert folders_in(out) == TAKEN_FOLDERS | set(FOLDERS)
    listing = subprocess.run(["7zz", "l", "-slt", str(data / archive)], capture_output=True,
                             text=True).stdout
    paths = [line[7:] for line in listing.splitlines() if line.startswith("Path = ")][1:]
    assert len(paths) == len(set(paths)) == len(expected) + len(TAKEN_FOLDERS)


def test_a_link_back_up_the_tree_is_not_followed(tmp_path):
    # Wine shows a Unix link as the folder it leads to; the walk knows the folder by its identity.
    data = tmp_path / "data"
    expected = make_corpus(data)
    (data / "IMAGES" / "2024" / "up").symlink_to("../..")
    [(status, text)] = call(data, COMMAND.format("B.zip"))
    assert (status, text) == (0, added(len(expected), "B.zip") +
                              "; links not followed, left out: IMAGES\\2024\\up")
    assert_same(extract(data / "B.zip", tmp_path / "out"), expected)


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_an_archive_inside_a_taken_folder_is_not_stored(tmp_path, ext):
    (tmp_path / "IMAGES" / "sub").mkdir(parents=True)
    (tmp_path / "IMAGES" / "sub" / "a.jpg").write_bytes(b"a")
    archive = f"IMAGES\\sub\\B.{ext}"
    for kept in ("", ", kept 0 from before"):
        assert call(tmp_path, f"a {archive} IMAGES\\*.*") == [
            (0, added(1, archive, 1) + kept)]
    assert extract(tmp_path / "IMAGES" / "sub" / f"B.{ext}", tmp_path / "out") == {
        "IMAGES/sub/a.jpg": b"a"}


def test_folders_nested_past_max_path_are_taken(tmp_path):
    deep = "IMAGES/" + "/".join(["f" * 40] * 8)
    (tmp_path / deep).mkdir(parents=True)
    (tmp_path / deep / "x.txt").write_bytes(b"deep")
    assert len(str(tmp_path / deep / "x.txt")) > 260
    assert call(tmp_path, "a B.lzm IMAGES\\*.*") == [(0, added(1, "B.lzm", 8))]
    assert extract(tmp_path / "B.lzm", tmp_path / "out") == {deep + "/x.txt": b"deep"}


@pytest.mark.parametrize("ext, kind", [("zip", "ZIP"), ("lzm", "7z")])
def test_archive_not_understood_is_left_unchanged(tmp_path, ext, kind):
    (tmp_path / "a.ZKF").write_bytes(b"a")
    (tmp_path / f"B.{ext}").write_bytes(b"previous archive")
    calls = call(tmp_path, f"a B.{ext} *.ZKF", "--times", "2")
    assert calls == [(3, f"Error: cannot add to B.{ext}: not a {kind} archive; "
                         "it was left unchanged")] * 2
    assert (tmp_path / f"B.{ext}").read_bytes() == b"previous archive"
    no_temporary_files(tmp_path, {"a.ZKF", f"B.{ext}"})


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_locked_archive_is_left_unchanged(tmp_path, ext):
    (tmp_path / "a.ZKF").write_bytes(b"a")
    assert call(tmp_path, f"a B.{ext} *.ZKF")[0][0] == 0
    before = (tmp_path / f"B.{ext}").read_bytes()
    (tmp_path / "a.ZKF").write_bytes(b"changed")
    assert call(tmp_path, f"a B.{ext} *.ZKF", "--lock", f"B.{ext}") == [
        (4, f"Error: cannot open B.{ext} (error 32); it was left unchanged")]
    assert (tmp_path / f"B.{ext}").read_bytes() == before
    no_temporary_files(tmp_path, {"a.ZKF", f"B.{ext}"})


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_masks_matching_nothing_give_an_empty_archive(tmp_path, ext):
    (tmp_path / "IMAGES").mkdir()
    calls = call(tmp_path, f"a B.{ext} *.ZKF IMAGES\\*.* NOSUCH\\*.*")
    assert calls == [(0, f"Added 0 files to B.{ext}")]
    assert extract(tmp_path / f"B.{ext}", tmp_path / "out") == {}


def test_repeated_load_and_unload(tmp_path):
    (tmp_path / "a.ZKF").write_bytes(words(100_000, 5))
    for i in range(5):
        assert call(tmp_path, f"a B{i}.lzm *.ZKF", "--times", "2") == [
            (0, f"Added 1 files to B{i}.lzm"),
            (0, f"Added 1 files to B{i}.lzm, kept 0 from before")]
        assert extract(tmp_path / f"B{i}.lzm", tmp_path / f"out{i}") == {
            "a.ZKF": (tmp_path / "a.ZKF").read_bytes()}


@pytest.mark.slow
@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_200_mib_member_round_trips(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data, big=200 << 20)
    [(status, _)] = call(data, COMMAND.format(f"BIG.{ext}"))
    assert status == 0
    assert_same(extract(data / f"BIG.{ext}", tmp_path / "out"), expected)


@pytest.mark.parametrize("code, ext", [(1, "zip"), (2, "lzm")])
def test_backup_program_makes_the_archive(tmp_path, code, ext):
    program = BIN_DIR / "backupm.exe"
    if not program.exists():
        pytest.skip("backupm.exe is not built yet")
    data = tmp_path / "data"
    expected = make_corpus(data)
    expected["SETTINGS.ZKF"] = f"Backup format={code}\r\n".encode()
    (data / "SETTINGS.ZKF").write_bytes(expected["SETTINGS.ZKF"])
    shutil.copy(program, data / "backupm.exe")
    shutil.copy(DLL, data / "7-zip64.dll")
    subprocess.run([WINE_RUN, "backupm.exe"], cwd=data, capture_output=True, timeout=600)
    archive = data / f"BACKUPM{datetime.datetime.now():%m}.{ext}"
    assert archive.exists()
    assert_same(extract(archive, tmp_path / "out"), expected)
