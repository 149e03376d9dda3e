"""x, t and l through 7-zip64.dll under Wine, and the proof of a written archive: on archives
the DLL made, on archives 7zz and bsdtar made, and on hostile and damaged ones."""

import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

from test_dll import COMMAND, DLL, TAKEN_FOLDERS, WINE_RUN, call, make_corpus, words

# Within what every writer here stores exactly: 1980-2038, whole seconds.
OLD_TIME = 315_532_800 + 86_400 * 400 + 7384  # 1981-02-04 02:03:04 UTC
NEW_TIME = 2_000_000_000  # 2033-05-18


def tree(folder):
    """{relative posix name: bytes, or None for a folder} below the folder."""
    out = {}
    for p in sorted(folder.rglob("*")):
        out[p.relative_to(folder).as_posix()] = None if p.is_dir() else p.read_bytes()
    return out


def host_folder(root):
    """A nested tree with names outside ASCII, an empty file and folder, a read-only file and
    set times; returns what it holds as tree() gives it."""
    files = {
        "a.ZKF": b"settings",
        "IMAGES/2024/summer/beach.jpg": os.urandom(20_000),
        "IMAGES/2024/summer/empty.jpg": b"",
        "PHOTOS/Fotograf\u00eda \u00e9t\u00e9.jpg": words(30_000, 7),
        "PHOTOS/\u65e5\u672c/\u5199\u771f.jpg": words(3000, 8),
        "SOUNDS/readonly.wav": words(5000, 9),
    }
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    (root / "ICONS" / "empty folder").mkdir(parents=True)
    for i, p in enumerate(sorted(root.rglob("*"), reverse=True)):
        t = OLD_TIME if i % 2 else NEW_TIME
        os.utime(p, (t, t))
    os.chmod(root / "SOUNDS/readonly.wav", 0o444)
    return tree(root)


def assert_restored(source, out):
    """Same names, bytes and folders, same modification times, read-only kept."""
    assert tree(out) == tree(source)
    for p in source.rglob("*"):
        q = out / p.relative_to(source)
        if p.is_file():
            assert int(q.stat().st_mtime) == int(p.stat().st_mtime), q
            assert (q.stat().st_mode & 0o222 == 0) == (p.stat().st_mode & 0o222 == 0), q


def no_temporary_files(folder):
    assert not [p for p in folder.rglob("*") if p.name.lower().endswith(".tmp")]


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_own_archive_is_listed_tested_and_restored(tmp_path, ext):
    data = tmp_path / "data"
    expected = make_corpus(data)
    archive = f"B.{ext}"
    assert call(data, COMMAND.format(archive))[0][0] == 0
    [(status, text)] = call(data, f"l {archive}")
    assert status == 0
    lines = text.split("\n")
    kind = "ZIP" if ext == "zip" else "7z"
    folders = len(TAKEN_FOLDERS)
    assert lines[0] == (f"{archive}: {kind} archive, {len(expected)} files and {folders} folders, "
                        f"{sum(map(len, expected.values()))} bytes")
    listed = sorted(line[39:].replace("\\", "/").rstrip("/") for line in lines[1:])
    assert listed == sorted([*expected, *TAKEN_FOLDERS])
    assert call(data, f"t {archive}") == [
        (0, f"Tested {len(expected)} files and {folders} folders in {archive}: everything is OK")]
    [(status, text)] = call(data, f'x {archive} "-oout put"')
    assert (status, text) == (0, f"Extracted {len(expected)} files and {folders} folders from "
                                 f"{archive} to out put")
    out = data / "out put"
    assert {k: v for k, v in tree(out).items() if v is not None} == expected
    assert TAKEN_FOLDERS <= {k for k, v in tree(out).items() if v is None}
    for name in expected:
        assert int((out / name).stat().st_mtime) == int((data / name).stat().st_mtime), name
    no_temporary_files(data)


def seven_zip(source, archive, *switches):
    subprocess.run(["7zz", "a", *switches, str(archive), "."], cwd=source, check=True,
                   capture_output=True)


def bsdtar_zip(source, archive):
    subprocess.run(["bsdtar", "-a", "-cf", str(archive), *sorted(os.listdir(source))],
                   cwd=source, check=True, capture_output=True)


@pytest.mark.parametrize("name, make", [
    ("7zz.zip", lambda s, a: seven_zip(s, a, "-tzip")),
    ("lzma2.7z", lambda s, a: seven_zip(s, a, "-t7z", "-mx=1")),
    ("lzma.7z", lambda s, a: seven_zip(s, a, "-t7z", "-m0=lzma")),
    ("store.7z", lambda s, a: seven_zip(s, a, "-t7z", "-mx=0")),
    ("bsdtar.zip", bsdtar_zip),
])
def test_archives_of_other_writers_restore_whole(tmp_path, name, make):
    source = tmp_path / "source"
    host_folder(source)
    work = tmp_path / "work"
    work.mkdir()
    make(source, work / name)
    assert call(work, f"t {name}")[0][0] == 0
    [(status, text)] = call(work, f"x {name} -oout")
    assert status == 0, text
    assert_restored(source, work / "out")
    no_temporary_files(work)


def hostile_zip(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)


def test_escaping_names_and_links_are_refused_and_nothing_else_touched(tmp_path):
    work = tmp_path / "deep" / "work"
    work.mkdir(parents=True)
    hostile_zip(work / "h.zip", [
        ("../escape.txt", b"up", 0o100644),
        ("a/../../escape2.txt", b"up", 0o100644),
        ("/abs.txt", b"root", 0o100644),
        ("C:/drive.txt", b"drive", 0o100644),
        ("c:rel.txt", b"drive", 0o100644),
        ("ok/link", b"../../../outside", 0o120777),
        ("ok/fine.txt", b"fine", 0o100644),
        ("NUL", b"device", 0o100644),
    ])
    before = tree(tmp_path)
    [(status, text)] = call(work, "x h.zip -oout")
    assert status == 2
    lines = text.split("\n")
    assert lines[0] == "Extracted 1 files and 0 folders from h.zip to out; 7 not extracted:"
    assert sorted(lines[1:]) == sorted([
        "..\\escape.txt: refused, \"..\" in the name",
        "a\\..\\..\\escape2.txt: refused, \"..\" in the name",
        "\\abs.txt: refused, absolute name",
        "C:\\drive.txt: refused, drive letter in the name",
        "c:rel.txt: refused, drive letter in the name",
        "ok\\link: refused, a link",
        "NUL: refused, not a valid Windows name",
    ])
    after = tree(tmp_path)
    assert after == {**before, "deep/work/out": None, "deep/work/out/ok": None,
                     "deep/work/out/ok/fine.txt": b"fine"}


def test_a_folder_that_is_a_link_is_not_passed_through(tmp_path):
    work = tmp_path / "work"
    outside = tmp_path / "outside"
    (work / "out").mkdir(parents=True)
    outside.mkdir()
    (work / "out" / "ok").symlink_to(outside, target_is_directory=True)
    hostile_zip(work / "h.zip", [("ok/x.txt", b"x", 0o100644), ("y.txt", b"y", 0o100644)])
    [(status, text)] = call(work, "x h.zip -oout")
    if status == 0:
        pytest.skip("this Wine does not show Unix symbolic links as reparse points")
    assert status == 2, text
    assert text.split("\n")[1] == "ok\\x.txt: refused, its folder is a link"
    assert list(outside.iterdir()) == []
    assert (work / "out" / "y.txt").read_bytes() == b"y"


@pytest.mark.parametrize("kind", ["zip", "7z"])
def test_a_damaged_member_is_reported_and_the_others_restored(tmp_path, kind):
    work = tmp_path / "work"
    work.mkdir()
    good = {"a.txt": b"first " * 50, "c.txt": b"third " * 50}
    bad = os.urandom(5000)
    if kind == "zip":
        name = "d.zip"
        with zipfile.ZipFile(work / name, "w", zipfile.ZIP_STORED) as z:
            z.writestr("a.txt", good["a.txt"])
            z.writestr("b.bin", bad)
            z.writestr("c.txt", good["c.txt"])
    else:
        # Not solid: each file in its own stream, so the damage stays in one.
        name = "d.7z"
        src = tmp_path / "src"
        src.mkdir()
        for n, d in {**good, "b.bin": bad}.items():
            (src / n).write_bytes(d)
        seven_zip(src, work / name, "-t7z", "-m0=copy", "-ms=off")
    raw = bytearray((work / name).read_bytes())
    raw[raw.find(bad[:64]) + 100] ^= 0xFF
    (work / name).write_bytes(raw)
    assert call(work, f"t {name}") == [
        (6, f"Tested 3 files and 0 folders in {name}: 1 damaged\nb.bin: damaged (CRC mismatch)")]
    assert call(work, f"x {name} -oout") == [
        (6, f"Extracted 2 files and 0 folders from {name} to out; 1 not extracted:\n"
            "b.bin: damaged (CRC mismatch), not extracted")]
    assert tree(work / "out") == good
    no_temporary_files(work)


def test_existing_files_are_replaced_only_with_y(tmp_path):
    work = tmp_path / "work"
    (work / "out" / "sub").mkdir(parents=True)
    hostile_zip(work / "n.zip", [("sub/kept.txt", b"from archive", 0o100644),
                                 ("sub/ro.txt", b"from archive too", 0o100644),
                                 ("new.txt", b"new", 0o100644)])
    (work / "out" / "sub" / "kept.txt").write_bytes(b"mine")
    (work / "out" / "sub" / "ro.txt").write_bytes(b"mine, read-only")
    os.chmod(work / "out" / "sub" / "ro.txt", 0o444)
    assert call(work, "x n.zip -oout") == [
        (2, "Extracted 1 files and 0 folders from n.zip to out; 2 not extracted:\n"
            "sub\\kept.txt: exists, not replaced (use -y)\n"
            "sub\\ro.txt: exists, not replaced (use -y)")]
    assert (work / "out" / "sub" / "kept.txt").read_bytes() == b"mine"
    assert (work / "out" / "sub" / "ro.txt").read_bytes() == b"mine, read-only"
    assert call(work, "x n.zip -y -oout") == [
        (0, "Extracted 3 files and 0 folders from n.zip to out")]
    assert tree(work / "out") == {"new.txt": b"new", "sub": None,
                                  "sub/kept.txt": b"from archive",
                                  "sub/ro.txt": b"from archive too"}
    no_temporary_files(work)


@pytest.mark.parametrize("command, status, text", [
    ("t missing.zip", 4, "Error: cannot open missing.zip (error 2)"),
    ("l not.zip", 3, "Error: cannot read not.zip: neither a ZIP nor a 7z archive"),
    ("x", 1, "Error: no archive named"),
    ("x not.zip -q", 1, "Error: unknown switch: -q"),
    ("x ok.zip -onot.zip", 4, "Error: cannot make the folder not.zip (error 183)"),
])
def test_reading_errors(tmp_path, command, status, text):
    (tmp_path / "not.zip").write_bytes(b"not an archive at all, not even close to one")
    hostile_zip(tmp_path / "ok.zip", [("a.txt", b"a", 0o100644)])
    assert call(tmp_path, command) == [(status, text)]


def test_a_long_listing_fits_the_output_area(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for i in range(900):
        (src / f"file number {i:04}.txt").write_bytes(b"x")
    seven_zip(src, tmp_path / "many.7z", "-t7z")
    [(status, text)] = call(tmp_path, "l many.7z")
    assert status == 0
    lines = text.split("\n")
    assert lines[0] == "many.7z: 7z archive, 900 files and 0 folders, 900 bytes"
    assert lines[-1] == f"... {901 - len(lines) + 1} more"
    assert len("\r\n".join(lines)) < 32767
    assert len(lines) > 300


# On one processor the 7z archive is read back only once it is written, not while it is.
@pytest.mark.parametrize("ext,one_processor", [("zip", False), ("lzm", False), ("lzm", True)])
def test_an_archive_that_does_not_read_back_replaces_nothing(tmp_path, ext, one_processor):
    data = tmp_path / "data"
    make_corpus(data)
    archive = f"B.{ext}"
    assert call(data, COMMAND.format(archive), one_processor=one_processor)[0][0] == 0
    before = (data / archive).read_bytes()
    (data / "SOUNDS" / "words.txt").write_bytes(words(400_000, 11))
    # The test hook flips one byte of the new archive as it reaches the file.
    [(status, text)] = call(data, COMMAND.format(archive), env={"SZ_TEST_DAMAGE_AT": "2000"},
                            one_processor=one_processor)
    assert status == 5, text
    assert text.startswith("Error: the new archive did not read back as meant: ")
    assert text.endswith(f"; {archive} was left unchanged")
    assert (data / archive).read_bytes() == before
    no_temporary_files(data)
    [(status, text)] = call(data, COMMAND.format("NEW." + ext), env={"SZ_TEST_DAMAGE_AT": "2000"},
                            one_processor=one_processor)
    assert (status, text.endswith("; NEW." + ext + " was not written")) == (5, True)
    assert not (data / ("NEW." + ext)).exists()
    no_temporary_files(data)


def test_a_damaged_folder_read_beside_another_fails_the_proof(tmp_path):
    """The 7z read-back decodes two folders at a time, the stored noise last of all: its fault,
    met on whichever thread, is named exactly and the archive stays as it was."""
    data = tmp_path / "data"
    make_corpus(data)
    assert call(data, COMMAND.format("B.lzm"))[0][0] == 0
    before = (data / "B.lzm").read_bytes()
    # The same files again replace every entry: the new archive is laid out as the old one.
    noise = (data / "IMAGES" / "noise.bin").read_bytes()
    at = before.find(noise[:4096]) + 1000
    assert at > 1000
    [(status, text)] = call(data, COMMAND.format("B.lzm"), env={"SZ_TEST_DAMAGE_AT": str(at)})
    assert (status, text) == (5, "Error: the new archive did not read back as meant: "
                                 "IMAGES/noise.bin: CRC mismatch; B.lzm was left unchanged")
    assert (data / "B.lzm").read_bytes() == before
    no_temporary_files(data)


@pytest.mark.parametrize("ext", ["zip", "lzm"])
def test_szcmd_restores_a_backup_from_a_command_prompt(tmp_path, ext):
    """The shipped front-end joins its words into the library's command and returns its status;
    it loads the library beside itself, not from the current folder."""
    source = tmp_path / "data"
    host_folder(source)
    archive = f"BACKUPM05.{ext}"
    assert call(source, COMMAND.format(archive))[0][0] == 0
    kit = tmp_path / "kit"
    kit.mkdir()
    shutil.copy(DLL, kit / "7-zip64.dll")
    shutil.copy(os.environ["SZ_CMD"], kit / "szcmd.exe")
    work = tmp_path / "restore here"
    work.mkdir()
    shutil.copy(source / archive, work / archive)
    (work / "7-zip64.dll").write_bytes(b"not a library")  # never loaded from the current folder
    szcmd = str(kit / "szcmd.exe")

    tested = subprocess.run([WINE_RUN, szcmd, "t", archive], cwd=work, capture_output=True,
                            timeout=600)
    assert tested.returncode == 0, tested.stdout
    restored = subprocess.run([WINE_RUN, szcmd, "x", archive, "-oback in place"], cwd=work,
                              capture_output=True, timeout=600)
    assert restored.returncode == 0, restored.stdout
    assert restored.stdout.decode("cp1252").startswith("Extracted ")
    expected = tree(source)
    del expected[archive]
    assert tree(work / "back in place") == expected

    again = subprocess.run([WINE_RUN, szcmd, "x", archive, "-oback in place"], cwd=work,
                           capture_output=True, timeout=600)
    assert again.returncode == 2  # existing files kept without -y
    usage = subprocess.run([WINE_RUN, szcmd], cwd=work, capture_output=True, timeout=600)
    assert usage.returncode == 1 and b"usage: szcmd" in usage.stderr
