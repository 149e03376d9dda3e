"""LHA.exe's x, t and l commands, names outside ASCII, and the read-back before an archive is
replaced: real folders under Wine, archives made by LHA.exe itself and hostile ones built here."""
import os
import stat
import struct
import subprocess

import pytest

from conftest import digest, tree

LONG_AGO = 11_750_400                      # 1970-05-17
BEFORE_1970 = -173_059_200                 # 1964-07-08
AFTER_2038 = 2_222_222_222                 # 2040-06-02
AFTER_2106 = 8_589_934_592                 # 2242-03-16, beyond the header's 32-bit field


def crc16(data: bytes) -> int:
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def member(name: bytes, data: bytes, folder: bytes = b"", method: bytes = b"-lh0-",
           crc: int | None = None) -> bytes:
    """A level-2 member with its name fields as given (bytes, 0xFF between folders)."""
    exts = [b"\x00\x00\x00", b"\x01" + name]
    if folder:
        exts.append(b"\x02" + folder)
    exts.append(b"\x40\x20\x00")
    body = b"".join(struct.pack("<H", len(e) + 2) + e for e in exts) + b"\x00\x00"
    size = 24 + len(body)
    head = struct.pack("<H5sIIIBBHB", size, method, len(data), len(data), 1_700_000_000, 0x20, 2,
                       crc16(data) if crc is None else crc, ord("w"))
    header = bytearray(head + body)
    struct.pack_into("<H", header, 24 + 2 + 1, crc16(bytes(header)))
    return bytes(header) + data


def write_times(path, t):
    os.utime(path, (t, t))


def tree_of(root, files):
    return {rel: digest(root / rel.replace("\\", "/")) for rel in files}


@pytest.fixture
def host(folder):
    """A data folder: nested folders, names in and outside code page 1252, an empty file, a
    read-only file and times before 1970 and after 2038."""
    files = {
        "A.ZKF": b"plain",
        "EMPTY.ZKF": b"",
        "Ünïcødé.ZKF": "Grüße".encode(),
        "Жук.ZKF": "outside the code page".encode(),
        "IMAGES\\Fötö 1.png": bytes(range(256)) * 300,
        "IMAGES\\2024\\日本.txt": b"nested, outside the code page",
        "IMAGES\\2024\\summer.txt": b"summer " * 5000,
        "IMAGES\\far.txt": b"far in the future",
    }
    for rel, data in files.items():
        folder.write(rel, data)
    root = folder.root
    write_times(root / "A.ZKF", BEFORE_1970)
    write_times(root / "Жук.ZKF", AFTER_2038)
    write_times(root / "IMAGES" / "2024" / "summer.txt", LONG_AGO)
    write_times(root / "IMAGES" / "far.txt", AFTER_2106)
    os.chmod(root / "EMPTY.ZKF", 0o444)
    # IMAGES\*.* takes IMAGES\2024 whole, so the second mask adds nothing: 8 files and the
    # folder entry of IMAGES\2024 make 9 members.
    run = folder.lha("A", "-X", "T.LZH", "*.ZKF", "IMAGES\\*.*", "IMAGES\\2024\\*.*")
    assert run.returncode == 0, run.stderr
    return folder, files


def test_restore_gives_back_names_times_and_read_only_exactly(host, tmp_path):
    folder, files = host
    run = folder.lha("x", "T.LZH", "restored\\")
    assert run.returncode == 0, run.stderr
    assert b"9 restored, 0 not restored" in run.stdout
    out = folder.root / "restored"
    assert tree(out) == tree_of(folder.root, files)
    for rel in files:
        a, b = folder.root / rel.replace("\\", "/"), out / rel.replace("\\", "/")
        assert int(b.stat().st_mtime) == int(a.stat().st_mtime), rel
    assert stat.S_IMODE((out / "EMPTY.ZKF").stat().st_mode) & 0o222 == 0
    assert stat.S_IMODE((out / "A.ZKF").stat().st_mode) & 0o200
    assert folder.leftovers() == [] and list(out.rglob("*.TMP")) == []


def test_names_are_exact_for_readers_of_the_unicode_records_and_ansi_for_the_others(host, tmp_path):
    folder, files = host
    archive = folder.root / "T.LZH"
    # bsdtar reads the UTF-16 records: every name exact.
    exact = tmp_path / "bsdtar"
    exact.mkdir()
    subprocess.run(["bsdtar", "-xf", str(archive), "-C", str(exact)], check=True)
    assert tree(exact) == tree_of(folder.root, files)
    # It takes the Windows time stamps for a time past 2106 (and 1970 for one before 1970).
    assert int((exact / "IMAGES" / "far.txt").stat().st_mtime) == AFTER_2106
    assert int((exact / "Жук.ZKF").stat().st_mtime) == AFTER_2038
    # lhasa takes the name fields: code page 1252, '_' for what it cannot hold.
    ansi = tmp_path / "lhasa"
    ansi.mkdir()
    subprocess.run(["lhasa", "x", str(archive)], cwd=ansi, check=True, capture_output=True)
    names = set(tree(ansi))
    assert {"Ünïcødé.ZKF", "___.ZKF", "IMAGES\\Fötö 1.png", "IMAGES\\2024\\__.txt"} <= names


def test_test_and_list_report_every_member(host):
    folder, files = host
    run = folder.lha("t", "T.LZH")
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode().splitlines()[-1] == "9 good, 0 damaged"
    run = folder.lha("l", "T.LZH")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.decode().splitlines()
    for rel in files:
        assert any(line.endswith(" " + rel) for line in lines), rel
    summer = next(line for line in lines if line.endswith("summer.txt"))
    assert summer.split()[0] == "35000" and "1970-05-17" in summer
    assert "1964-07-08" in next(line for line in lines if line.endswith(" A.ZKF"))
    assert "2040-06-02" in next(line for line in lines if line.endswith("Жук.ZKF"))
    assert "2242-03-16" in next(line for line in lines if line.endswith("far.txt"))
    assert lines[-1].strip().endswith("9 members")


def test_existing_files_are_replaced_only_with_y(host):
    folder, _ = host
    out = folder.root / "out"
    out.mkdir()
    (out / "A.ZKF").write_bytes(b"changed since")
    (out / "EMPTY.ZKF").write_bytes(b"read-only, changed")
    os.chmod(out / "EMPTY.ZKF", 0o444)
    run = folder.lha("x", "T.LZH", "out")
    assert run.returncode == 1
    assert b"A.ZKF: not restored, the file exists (-y replaces it)" in run.stderr
    assert (out / "A.ZKF").read_bytes() == b"changed since"
    assert (out / "EMPTY.ZKF").read_bytes() == b"read-only, changed"
    assert (out / "IMAGES" / "2024" / "summer.txt").is_file()  # the others are restored
    run = folder.lha("x", "-y", "T.LZH", "out")
    assert run.returncode == 0, run.stderr
    assert (out / "A.ZKF").read_bytes() == b"plain"
    assert (out / "EMPTY.ZKF").read_bytes() == b""


def hostile_archive() -> bytes:
    return b"".join([
        member(b"good.txt", b"good"),
        member(b"..\\escape.txt", b"escape"),
        member(b"escape2.txt", b"escape", folder=b"..\xff"),
        member(b"a\\..\\..\\escape3.txt", b"escape"),
        member(b"\\absolute.txt", b"absolute"),
        member(b"C:\\drive.txt", b"drive"),
        member(b"C:drive2.txt", b"drive"),
        member(b"link|/etc/passwd", b"", method=b"-lhd-"),
        member(b"bad.txt", b"damaged data", crc=0x1234),
        member(b"bad5.txt", b"\xff" * 20, method=b"-lh5-"),
        member(b"after.txt", b"after", folder=b"sub\xffempty\xff"),
        member(b"", b"", folder=b"sub\xffempty folder\xff", method=b"-lhd-"),
    ]) + b"\x00"


def test_hostile_archive_restores_only_what_is_safe_and_whole(folder, tmp_path):
    (folder.root / "H.LZH").write_bytes(hostile_archive())
    target = folder.root / "deep" / "target"
    target.parent.mkdir()
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    run = folder.lha("x", "H.LZH", "deep\\target")
    assert run.returncode == 1
    err = run.stderr.decode()
    for name in ["..\\escape.txt", "..\\escape2.txt", "a\\..\\..\\escape3.txt", "\\absolute.txt",
                 "C:\\drive.txt", "C:drive2.txt", "link|\\etc\\passwd"]:
        assert f"LHA: {name}: refused, " in err, name
    assert "LHA: link|\\etc\\passwd: refused, a link (name|target)" in err
    assert "LHA: bad.txt: not restored, CRC error" in err
    assert "LHA: bad5.txt: not restored, damaged data" in err
    assert b"3 restored, 9 not restored" in run.stdout
    assert tree(target) == {"good.txt": digest(target / "good.txt"),
                            "sub\\empty\\after.txt": digest(target / "sub" / "empty" / "after.txt")}
    assert (target / "good.txt").read_bytes() == b"good"
    assert (target / "sub" / "empty folder").is_dir()
    after = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    assert set(after) - set(before) == {
        "data/deep/target", "data/deep/target/good.txt", "data/deep/target/sub",
        "data/deep/target/sub/empty", "data/deep/target/sub/empty/after.txt",
        "data/deep/target/sub/empty folder"}

    run = folder.lha("t", "H.LZH")
    assert run.returncode == 1
    assert b"bad.txt: CRC error" in run.stderr and b"bad5.txt: damaged data" in run.stderr
    run = folder.lha("l", "H.LZH")
    assert run.returncode == 0
    assert run.stdout.count(b"\n") == 2 + 12 + 2


def test_a_folder_that_is_a_link_is_not_followed(folder, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (folder.root / "L.LZH").write_bytes(member(b"x.txt", b"through the link", folder=b"IMAGES\xff")
                                        + member(b"y.txt", b"fine") + b"\x00")
    (folder.root / "out").mkdir()
    os.symlink(outside, folder.root / "out" / "IMAGES")
    run = folder.lha("x", "L.LZH", "out")
    assert run.returncode == 1
    assert b"IMAGES\\x.txt: refused, its folder is a link" in run.stderr
    assert list(outside.iterdir()) == []
    assert (folder.root / "out" / "y.txt").read_bytes() == b"fine"


@pytest.mark.parametrize("args, message", [
    (["t", "MISSING.LZH"], b"MISSING.LZH: "),
    (["t", "notes.txt"], b"not an archive in the LZH format"),
    (["x", "T.LZH", "out", "extra"], b"too many arguments"),
    (["l", "-y", "T.LZH"], b"unknown switch -y"),
    (["x"], b"no archive named"),
])
def test_read_commands_that_can_do_nothing_exit_2(folder, args, message):
    folder.write("notes.txt", b"plain text, not an archive")
    folder.write("A.ZKF", b"a")
    assert folder.lha("A", "-X", "T.LZH", "*.ZKF").returncode == 0
    run = folder.lha(*args)
    assert run.returncode == 2
    assert run.stderr.startswith(b"LHA: ") and message in run.stderr
    assert not (folder.root / "out").exists()


def test_an_archive_that_does_not_read_back_is_not_replaced(folder):
    """A member already damaged in the archive: the update copies it, the read-back finds it."""
    folder.write("A.ZKF", b"text " * 20000)
    folder.write("B.ZKF", b"other")
    assert folder.lha("A", "-X", "T.LZH", "A.ZKF").returncode == 0
    archive = folder.root / "T.LZH"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x55
    archive.write_bytes(bytes(data))
    run = folder.lha("A", "-X", "T.LZH", "B.ZKF")
    assert run.returncode == 2
    assert b"does not read back as written (A.ZKF: " in run.stderr
    assert b"the archive is left as it was" in run.stderr
    assert archive.read_bytes() == bytes(data)
    assert folder.leftovers() == []
