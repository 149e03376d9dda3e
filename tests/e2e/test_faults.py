"""Faults from outside: whatever happens, the run ends with 0, the previous archive and the copy
folder's copy are intact or correctly replaced, no temporary file is left, and the next run,
once the fault is gone, succeeds."""
import os
import subprocess

import pytest

from conftest import archive_name, held_open, wine_path

PREVIOUS = b"last year's archive"
OLD_COPY = b"last year's copy"
MADE = b"archive made by the test archiver program\n"


@pytest.fixture
def host(data, month, tmp_path):
    """A data folder with last year's archive of this month and its copy elsewhere."""
    data.copies = tmp_path / "copies"
    data.copies.mkdir()
    data.name = archive_name(month)
    data.write(data.name, PREVIOUS)
    (data.copies / data.name).write_bytes(OLD_COPY)
    data.destination(wine_path(data.copies) + "\r\n")
    data.settings("Backup format=0\r\n")
    data.install_program()
    return data


def assert_sound(host, archive_made):
    archive = (host.path / host.name).read_bytes()
    copy = (host.copies / host.name).read_bytes()
    if archive_made:
        assert archive == MADE and copy in (MADE, OLD_COPY)
    else:
        assert archive == PREVIOUS and copy == OLD_COPY
    litter = [n for n in os.listdir(host.path) + os.listdir(host.copies)
              if n.endswith((".previous", ".partial"))]
    assert litter == []


def assert_next_run_succeeds(host):
    run = host.run("make=1")
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == MADE


@pytest.mark.parametrize("name", ["SETTINGS.ZKF", "Zererudo.zkf"])
def test_host_file_held_open(host, name):
    with held_open(host.path / name):
        run = host.run("make=1")
    assert run.returncode == 0
    assert_sound(host, archive_made=(name == "Zererudo.zkf"))
    if name == "Zererudo.zkf":
        assert (host.copies / host.name).read_bytes() == OLD_COPY  # no destination: no copy
    assert_next_run_succeeds(host)


@pytest.mark.parametrize("name", ["SETTINGS.ZKF", "Zererudo.zkf"])
def test_host_file_read_only(host, name, immutable):
    immutable(host.path / name)
    run = host.run("make=1")
    assert run.returncode == 0
    # A read-only settings file is still read; a read-only destination file cannot be opened.
    assert_sound(host, archive_made=True)
    expected_copy = MADE if name == "SETTINGS.ZKF" else OLD_COPY
    assert (host.copies / host.name).read_bytes() == expected_copy
    subprocess.run(["chattr", "-i", str(host.path / name)], check=True)
    assert_next_run_succeeds(host)


@pytest.mark.parametrize("name", ["SETTINGS.ZKF", "Zererudo.zkf"])
def test_host_file_of_binary_garbage(host, name):
    original = (host.path / name).read_bytes()
    (host.path / name).write_bytes(bytes(range(1, 256)) * 64 + b"\xff" * 4096)
    run = host.run("make=1")
    assert run.returncode == 0
    assert_sound(host, archive_made=True)
    # Garbage in the settings is format 0; garbage in the destination file names no folder.
    expected_copy = MADE if name == "SETTINGS.ZKF" else OLD_COPY
    assert (host.copies / host.name).read_bytes() == expected_copy
    (host.path / name).write_bytes(original)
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
    assert_sound(host, archive_made=True)
    (host.path / name).write_bytes(original)
    assert_next_run_succeeds(host)


@pytest.mark.parametrize("behaviour, made", [
    ("crash=1", False),
    ("make=1;crash=1", True),
    ("sleep=2000;make=1", True),
    ("make=half;exit=1", None),
    ("make=0;exit=2", False),
])
def test_archiver_program_misbehaving(host, behaviour, made):
    run = host.run(behaviour)
    assert run.returncode == 0
    if made is None:  # the exit status is not judged: what it wrote is the month's archive
        assert (host.path / host.name).read_bytes() == b"half an arch"
        assert (host.copies / host.name).read_bytes() == b"half an arch"
    else:
        assert_sound(host, archive_made=made)
    assert_next_run_succeeds(host)


def test_archiver_library_returning_an_error(host):
    host.settings("Backup format=1\r\n")
    host.install_library()
    name = archive_name(int(host.name[7:9]), 1)
    host.write(name, PREVIOUS)
    run = host.run("ret=4")
    assert run.returncode == 0
    assert (host.path / name).read_bytes() == PREVIOUS
    assert not (host.copies / name).exists()
    run = host.run("make=1")
    assert (host.copies / name).read_bytes() == b"archive made by the test archiver library\n"


def test_destination_folder_read_only(host, immutable):
    immutable(host.copies)
    run = host.run("make=1")
    assert run.returncode == 0
    assert_sound(host, archive_made=True)
    assert (host.copies / host.name).read_bytes() == OLD_COPY
    subprocess.run(["chattr", "-i", str(host.copies)], check=True)
    assert_next_run_succeeds(host)


def test_destination_folder_missing(host):
    (host.copies / host.name).unlink()
    host.copies.rmdir()
    run = host.run("make=1")
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == MADE
    assert not host.copies.exists()
    host.copies.mkdir()
    assert_next_run_succeeds(host)
