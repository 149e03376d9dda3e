"""Faults from outside that no other behaviour's test meets: whatever happens, the run ends with
0, the previous archive and the copy folder's copy are intact or correctly replaced, no temporary
file is left, and the next run, once the fault is gone, succeeds."""
import subprocess

import pytest

from conftest import MADE, OLD_COPY, PREVIOUS, archive_name, side_files

def assert_sound(host, copied):
    """The archive was made; the copy is the new one or, when `copied` is false, the old one."""
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == (MADE if copied else OLD_COPY)
    assert side_files(host.path, host.copies) == []


def assert_next_run_succeeds(host):
    run = host.run("make=1")
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == MADE


def test_read_only_settings_file_is_still_read(host, immutable):
    host.settings("Backup format=1\r\n")
    host.install_library()
    immutable(host.path / "SETTINGS.ZKF")
    run = host.run("make=1")
    assert run.returncode == 0
    assert run.of("lha") == [] and len(run.of("7zip")) == 1
    library_archive = archive_name(int(host.name[7:9]), 1)
    made = (host.path / library_archive).read_bytes()
    assert made == b"archive made by the test archiver library\n"
    assert (host.copies / library_archive).read_bytes() == made
    assert (host.path / host.name).read_bytes() == PREVIOUS
    assert side_files(host.path, host.copies) == []
    subprocess.run(["chattr", "-i", str(host.path / "SETTINGS.ZKF")], check=True)
    host.settings("Backup format=0\r\n")
    assert_next_run_succeeds(host)


def test_destination_file_of_binary_garbage_names_no_folder(host):
    original = (host.path / "Zererudo.zkf").read_bytes()
    (host.path / "Zererudo.zkf").write_bytes(bytes(range(1, 256)) * 64 + b"\xff" * 4096)
    run = host.run("make=1")
    assert run.returncode == 0
    assert_sound(host, copied=False)
    (host.path / "Zererudo.zkf").write_bytes(original)
    assert_next_run_succeeds(host)


@pytest.mark.parametrize("name", ["SETTINGS.ZKF", "Zererudo.zkf"])
def test_host_file_of_one_gigabyte_without_a_line_end(host, name):
    original = (host.path / name).read_bytes()
    with open(host.path / name, "wb") as big:
        big.write(b"Backup format=0 " if name == "SETTINGS.ZKF" else b"")
        chunk = b"x" * (1 << 20)
        for _ in range(1024):
            big.write(chunk)
    run = host.run("make=1", timeout=600)
    assert run.returncode == 0
    # The settings' value ends at its first blank; a destination line that long names no folder.
    assert_sound(host, copied=(name == "SETTINGS.ZKF"))
    (host.path / name).write_bytes(original)
    assert_next_run_succeeds(host)


def test_destination_folder_read_only(host, immutable):
    immutable(host.copies)
    run = host.run("make=1")
    assert run.returncode == 0
    assert_sound(host, copied=False)
    subprocess.run(["chattr", "-i", str(host.copies)], check=True)
    assert_next_run_succeeds(host)
