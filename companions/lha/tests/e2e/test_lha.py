import hashlib
import os
import random
import resource
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import WINE_RUN, Folder, digest, extract, lhasa, tree

MAY = ["A", "-X", "BACKUPM05.LZH", "*.ZKF", "IMAGES\\*.*", "ICONS\\*.*", "PHOTOS\\*.*",
       "SOUNDS\\*.*", "COVERS\\*.*"]


def text_like(n: int, seed: int) -> bytes:
    rng = random.Random(seed)
    words = [b"backup ", b"archive ", b"the ", b"image ", b"record\r\n", b"month ", b"data ",
             b"Backup format=0\r\n", b"folder ", b"of "]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words)
        if rng.random() < 0.1:
            out += str(rng.randrange(100000)).encode()
    return bytes(out[:n])


def sample_folder(folder: Folder) -> dict:
    """The files the backup command must collect, and some it must leave alone."""
    wanted = {
        "SETTINGS.ZKF": b"Backup format=0\r\n",
        "EMPTY.ZKF": b"",
        "TINY.ZKF": b"x",
        "TEXT.ZKF": text_like(3_000_000, 1),
        "RANDOM.ZKF": random.Random(2).randbytes(1_500_000),
        "SAME.ZKF": b"\0" * 2_000_000,
        "Ünïcødé.ZKF": "Grüße".encode(),
        "lower.zkf": b"matched without regard to case",
        "IMAGES\\a.bmp": text_like(200_000, 3),
        "IMAGES\\Fötö 1.png": random.Random(4).randbytes(70_000),
        "IMAGES\\noext": b"no extension",
        "PHOTOS\\p.jpg": random.Random(5).randbytes(10_000) * 20,
        "SOUNDS\\s.wav": bytes(range(256)) * 4000,
        "COVERS\\c.gif": b"GIF89a" + text_like(5000, 6),
        "IMAGES\\deeper\\collected.bmp": b"folders are taken whole",
    }
    for rel, data in wanted.items():
        folder.write(rel, data)
    folder.write("notes.txt", b"not a data file")
    folder.write("deeper\\not collected.ZKF", b"*.ZKF takes no folder of another name")
    (folder.root / "ICONS").mkdir()  # empty: nothing to store
    return {rel: hashlib.sha256(data).hexdigest() for rel, data in wanted.items()}


def test_backup_command_round_trips_through_the_independent_reader(folder, tmp_path):
    expected = sample_folder(folder)
    run = folder.lha(*MAY)
    assert run.returncode == 0, run.stderr
    assert run.stderr == b""
    archive = folder.root / "BACKUPM05.LZH"
    assert extract(archive, tmp_path / "out") == expected
    assert folder.leftovers() == []

    listing = lhasa("v", archive).stdout.decode("utf-8", "replace")
    assert "-lh5-" in listing and "-lh0-" in listing  # text is compressed, random data stored
    # Folder records make the reader recreate the folders; lhasa names files with the ANSI bytes.
    assert (tmp_path / "out" / "IMAGES" / os.fsdecode("Fötö 1.png".encode("cp1252"))).is_file()
    stamp = (folder.root / "TEXT.ZKF").stat().st_mtime
    assert abs((tmp_path / "out" / "TEXT.ZKF").stat().st_mtime - stamp) < 1


@pytest.mark.parametrize("mask, expected", [
    ("ICONS\\?.ico", {"ICONS\\a.ico"}),
    ("ICONS\\*.ico", {"ICONS\\a.ico", "ICONS\\ab.ico"}),
    ("ICONS\\*", {"ICONS\\a.ico", "ICONS\\ab.ico", "ICONS\\b.txt"}),
    ("MISSING\\*.*", set()),
])
def test_masks_match_as_windows_matches(folder, tmp_path, mask, expected):
    for name in ("a.ico", "ab.ico", "b.txt"):
        folder.write("ICONS\\" + name, name.encode())
    (folder.root / "ICONS" / "sub.ico").mkdir()
    run = folder.lha("A", "-X", "T.LZH", mask)
    assert run.returncode == 0, run.stderr
    assert set(extract(folder.root / "T.LZH", tmp_path / "out")) == expected


def test_update_replaces_same_names_ignoring_case_and_keeps_others(folder, tmp_path):
    folder.write("A.ZKF", b"first")
    folder.write("IMAGES\\old.png", b"old picture")
    assert folder.lha("A", "-X", "T.LZH", "*.ZKF", "IMAGES\\*.*").returncode == 0
    (folder.root / "A.ZKF").unlink()
    folder.write("a.zkf", b"second, under another case")
    (folder.root / "IMAGES" / "old.png").unlink()
    folder.write("B.ZKF", b"new")
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF")
    assert run.returncode == 0, run.stderr
    out = tmp_path / "out"
    got = extract(folder.root / "T.LZH", out)
    assert set(got) == {"a.zkf", "B.ZKF", "IMAGES\\old.png"}
    assert (out / "a.zkf").read_bytes() == b"second, under another case"
    assert (out / "IMAGES" / "old.png").read_bytes() == b"old picture"
    assert folder.leftovers() == []


def test_locked_file_is_reported_and_skipped(folder, tmp_path):
    folder.write("A.ZKF", b"readable")
    locked = "IMAGES\\locked.bmp"
    folder.write(locked, b"held by the host")
    folder.write("IMAGES\\free.bmp", b"free")
    locker = subprocess.Popen([WINE_RUN, os.environ["LOCKER_EXE"], locked],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=folder.root)
    try:
        assert locker.stdout.readline() == b"locked\n"
        run = folder.lha("A", "-X", "T.LZH", "*.ZKF", "IMAGES\\*.*")
    finally:
        locker.stdin.close()
        locker.wait(timeout=60)
    assert run.returncode == 1, run.stderr  # written, with a file left out
    assert b"IMAGES\\locked.bmp" in run.stderr
    assert set(extract(folder.root / "T.LZH", tmp_path / "out")) == {"A.ZKF", "IMAGES\\free.bmp"}


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


def test_failed_update_leaves_the_previous_archive_and_no_temporary_file(folder):
    folder.write("A.ZKF", b"small")
    assert folder.lha("A", "-X", "T.LZH", "*.ZKF").returncode == 0
    before = (folder.root / "T.LZH").read_bytes()
    folder.write("B.ZKF", random.Random(7).randbytes(3 << 20))
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF", preexec_fn=limit_file_size)
    assert run.returncode == 2, run.stderr
    assert b"T.LZH" in run.stderr
    assert (folder.root / "T.LZH").read_bytes() == before
    assert folder.leftovers() == []

    # Something that is not an archive is not overwritten either.
    (folder.root / "T.LZH").write_bytes(b"not an archive at all, just some text")
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF")
    assert run.returncode == 2 and b"existing archive" in run.stderr
    assert (folder.root / "T.LZH").read_bytes() == b"not an archive at all, just some text"
    assert folder.leftovers() == []


@pytest.mark.parametrize("args", [
    [],
    ["A"],
    ["A", "-X", "T.LZH"],
    ["X", "-X", "T.LZH", "*.ZKF"],
    ["A", "-Y", "T.LZH", "*.ZKF"],
    ["A", "-X", "T.LZH", "..\\*.ZKF"],
    ["A", "-X", "T.LZH", "C:\\*.ZKF"],
])
def test_unexpected_command_lines_are_refused_on_stderr(folder, args):
    folder.write("A.ZKF", b"a")
    run = folder.lha(*args)
    assert run.returncode == 2
    assert run.stderr.startswith(b"LHA: ")
    assert not (folder.root / "T.LZH").exists()


@pytest.fixture
def big_folder(folder, tmp_path):
    yield folder
    shutil.rmtree(tmp_path, ignore_errors=True)  # several hundred MiB: not kept among old runs


@pytest.mark.slow
def test_200_mib_file(big_folder, tmp_path):
    folder = big_folder
    rng = random.Random(8)
    base = text_like(1 << 20, 9)
    with open(folder.root / "BIG.ZKF", "wb") as f:
        for i in range(200):
            # Mostly text, shifted each time, with stretches of noise in between.
            f.write(base[i * 997:] + base[:i * 997] if i % 5 else rng.randbytes(1 << 20))
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF")
    assert run.returncode == 0, run.stderr
    assert (folder.root / "T.LZH").stat().st_size < 100 << 20
    got = extract(folder.root / "T.LZH", tmp_path / "out")
    assert got == {"BIG.ZKF": digest(folder.root / "BIG.ZKF")}


def test_backup_program_with_format_0_collects_the_data_folder(folder, tmp_path):
    backupm = os.environ.get("BACKUPM_EXE")
    if not backupm or not Path(backupm).is_file():
        pytest.skip("backupm.exe is not built in this tree")
    shutil.copy(backupm, folder.root / "backupm.exe")
    expected = sample_folder(folder)
    env = dict(os.environ, TZ="UTC")
    subprocess.run([WINE_RUN, str(folder.root / "backupm.exe")], cwd=tmp_path, env=env,
                   timeout=600, check=True)
    archives = sorted(folder.root.glob("BACKUPM*.LZH"))
    assert [a.name for a in archives] == [time.strftime("BACKUPM%m.LZH", time.gmtime())]
    assert extract(archives[0], tmp_path / "out") == expected


def bsdtar_entries(archive: Path) -> list:
    listed = subprocess.run(["bsdtar", "-tf", archive], capture_output=True, timeout=600)
    assert listed.returncode == 0, listed.stderr
    return listed.stdout.decode("utf-8").splitlines()


def test_matching_folders_are_taken_whole_with_their_empty_folders(folder, tmp_path):
    files = {
        "A.ZKF": b"root data",
        "OLD.ZKF\\inner\\kept.txt": b"a folder whose name matches *.ZKF is taken whole",
        "notes\\x.ZKF": b"*.ZKF does not descend into other folders",
        "IMAGES\\top.png": b"top",
        "IMAGES\\2024\\summer\\beach.jpg": text_like(30_000, 11),
        "IMAGES\\2024\\winter\\snow.jpg": b"",
        "COVERS\\a\\b\\c\\d\\deep.gif": b"deep",
    }
    for rel, data in files.items():
        folder.write(rel, data)
    for empty in ("IMAGES\\2024\\empty", "IMAGES\\blank", "PHOTOS\\nothing\\inside"):
        (folder.root / empty.replace("\\", "/")).mkdir(parents=True)
    run = folder.lha(*MAY)
    assert run.returncode == 0, run.stderr
    archive = folder.root / "BACKUPM05.LZH"

    out = tmp_path / "out"
    expected = {rel: hashlib.sha256(data).hexdigest() for rel, data in files.items()
                if not rel.startswith("notes")}
    assert extract(archive, out) == expected
    for empty in ("IMAGES/2024/empty", "IMAGES/blank", "PHOTOS/nothing/inside"):
        assert (out / empty).is_dir(), empty
    # One entry per folder, stored with its path below the data folder.
    entries = bsdtar_entries(archive)
    assert sorted(e for e in entries if e.endswith("/")) == [
        "COVERS/a/", "COVERS/a/b/", "COVERS/a/b/c/", "COVERS/a/b/c/d/", "IMAGES/2024/",
        "IMAGES/2024/empty/", "IMAGES/2024/summer/", "IMAGES/2024/winter/", "IMAGES/blank/",
        "OLD.ZKF/", "OLD.ZKF/inner/", "PHOTOS/nothing/", "PHOTOS/nothing/inside/"]
    assert len(entries) == len(set(entries))


def test_update_replaces_nested_members_and_keeps_one_entry_per_folder(folder, tmp_path):
    folder.write("A.ZKF", b"a")
    folder.write("IMAGES\\2024\\summer\\beach.jpg", b"first")
    folder.write("IMAGES\\2024\\gone.jpg", b"removed from the disk later")
    (folder.root / "IMAGES" / "2024" / "empty").mkdir()
    assert folder.lha(*MAY).returncode == 0
    (folder.root / "IMAGES" / "2024" / "gone.jpg").unlink()
    (folder.root / "IMAGES" / "2024" / "summer" / "beach.jpg").unlink()
    folder.write("IMAGES\\2024\\summer\\BEACH.JPG", b"second, another case")
    run = folder.lha(*MAY)
    assert run.returncode == 0, run.stderr
    archive = folder.root / "BACKUPM05.LZH"
    entries = [e.upper() for e in bsdtar_entries(archive)]
    assert len(entries) == len(set(entries)), entries
    out = tmp_path / "out"
    got = extract(archive, out)
    assert set(got) == {"A.ZKF", "IMAGES\\2024\\summer\\BEACH.JPG", "IMAGES\\2024\\gone.jpg"}
    assert (out / "IMAGES" / "2024" / "summer" / "BEACH.JPG").read_bytes() == b"second, another case"
    assert (out / "IMAGES" / "2024" / "empty").is_dir()


def test_linked_folders_are_reported_and_not_followed(folder, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"must not be archived")
    folder.write("IMAGES\\real.png", b"real")
    (folder.root / "IMAGES" / "link").symlink_to(outside, target_is_directory=True)
    (folder.root / "IMAGES" / "loop").symlink_to(folder.root, target_is_directory=True)
    run = folder.lha(*MAY)
    assert run.returncode == 1, run.stderr  # written, with something left out
    assert b"IMAGES\\link: a link or junction, not followed" in run.stderr
    assert b"IMAGES\\loop" in run.stderr
    assert extract(folder.root / "BACKUPM05.LZH", tmp_path / "out") == {
        "IMAGES\\real.png": hashlib.sha256(b"real").hexdigest()}


@pytest.mark.skipif(os.environ.get("LHA_HUGE_TESTS") != "1", reason="set LHA_HUGE_TESTS=1")
def test_member_of_4_gib_is_stored_and_named_on_stderr(big_folder, tmp_path):
    folder = big_folder
    huge = folder.root / "HUGE.ZKF"
    with open(huge, "wb") as f:  # sparse: zeros but for a marker at the end
        f.seek((4 << 30) + (100 << 20) - 8)
        f.write(b"the end.")
    folder.write("SMALL.ZKF", b"small")
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF")
    assert run.returncode == 0, run.stderr
    assert run.stderr == b"LHA: HUGE.ZKF: 4 GiB or more; restored by some readers only (see README)\r\n"
    listed = subprocess.run(["bsdtar", "-tvf", folder.root / "T.LZH"], capture_output=True)
    assert b"4399824896" in listed.stdout, listed.stdout
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(["bsdtar", "-xf", folder.root / "T.LZH", "-C", out], capture_output=True)
    assert done.returncode == 0, done.stderr
    assert digest(out / "HUGE.ZKF") == digest(huge)
