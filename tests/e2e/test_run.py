"""The run from start to end: the working folder, the early ends, the month's previous archive."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (TEST_MARK, MADE, DataFolder, archive_name, held_open, kill_marked_processes,
                      program_command, side_files, wine_path)


def test_without_settings_file_nothing_is_touched(data, month, tmp_path):
    previous = data.write(archive_name(month), b"earlier archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(wine_path(destination))
    data.install_program()
    data.install_library()
    run = data.run("make=1")

    assert run.returncode == 0
    assert run.records == []
    assert previous.read_bytes() == b"earlier archive"
    assert list(destination.iterdir()) == []


def test_settings_file_held_by_another_program_ends_the_run(data, month, tmp_path):
    settings = data.settings("Backup format=0\r\n")
    previous = data.write(archive_name(month), b"earlier archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.install_program()
    with held_open(settings):
        run = data.run("make=1")
    assert run.returncode == 0
    assert run.records == []
    assert previous.read_bytes() == b"earlier archive"
    assert (destination / archive_name(month)).read_bytes() == b"last year's copy"
    assert side_files(data.path, destination) == []
    # Once the file is let go, the next run makes and copies the archive.
    assert data.run("make=1").returncode == 0
    assert previous.read_bytes() == MADE
    assert (destination / archive_name(month)).read_bytes() == MADE


@pytest.mark.parametrize("folder_name, stays", [
    ("Quillmark", True),
    ("myQuillmarkData", True),
    ("quillmark", False),
    ("QUILLMARK", False),
])
def test_marker_word_keeps_the_start_folder(tmp_path, month, folder_name, stays):
    program = DataFolder(tmp_path / folder_name, tmp_path / "record.jsonl")
    start = tmp_path / "start"
    start.mkdir()
    for folder in (program.path, start):
        (folder / "SETTINGS.ZKF").write_text("Backup format=0\r\n")
    program.install_program()  # beside the program: found first whichever folder is current
    run = program.run("make=1", start_in=start)

    assert run.returncode == 0
    started = run.one("lha")
    working = start if stays else program.path
    assert started["current_folder"].lower() == wine_path(working).lower()
    assert started["program"].lower() == wine_path(program.path / "LHA.exe").lower()
    assert (working / archive_name(month)).exists()


def test_marker_in_the_file_name_counts(tmp_path, month):
    data = DataFolder(tmp_path / "data", tmp_path / "record.jsonl")
    marked = data.path / "backupQuillmark.exe"
    shutil.copy(data.path / "backupm.exe", marked)
    start = tmp_path / "start"
    start.mkdir()
    (start / "SETTINGS.ZKF").write_text("Backup format=0\r\n")
    data.install_program()
    run = data.run("make=1", start_in=start, program=marked)
    assert run.one("lha")["current_folder"].lower() == wine_path(start).lower()


def test_archiver_program_that_cannot_be_started_leaves_previous_archive(data, month, tmp_path):
    previous = data.write(archive_name(month), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.settings()
    run = data.run()

    assert run.returncode == 0
    assert previous.read_bytes() == b"last year's archive"
    assert data.files() == sorted(["backupm.exe", "SETTINGS.ZKF", "Zererudo.zkf", archive_name(month)])
    assert [p.name for p in destination.iterdir()] == [archive_name(month)]
    assert (destination / archive_name(month)).read_bytes() == b"last year's copy"


@pytest.mark.parametrize("behaviour, copied", [
    ("make=1", MADE),
    ("make=1;exit=3", MADE),
    ("make=half;exit=1", b"half an arch"),
    ("make=1;crash=1", MADE),
])
def test_exit_status_of_the_archiver_plays_no_part(data, month, tmp_path, behaviour, copied):
    data.write(archive_name(month), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination) + "\r\n")
    data.settings()
    data.install_program()
    run = data.run(behaviour)

    assert run.returncode == 0
    assert run.one("lha")["archive_existed"] is False
    assert run.one("lha")["kept_aside_existed"] is True
    assert (data.path / archive_name(month)).read_bytes() == copied
    assert (destination / archive_name(month)).read_bytes() == copied
    assert side_files(data.path, destination) == []
    assert data.run("make=1").returncode == 0
    assert (destination / archive_name(month)).read_bytes() == MADE


@pytest.mark.parametrize("fmt, install, behaviour", [
    (0, "install_program", "make=0"),
    (0, "install_program", "make=0;exit=2"),
    (0, "install_program", "crash=1"),
    (1, "install_library", "make=0"),
    (1, "install_library", "ret=4"),
])
def test_archiver_that_makes_nothing_leaves_previous_archive_uncopied(
        data, month, tmp_path, fmt, install, behaviour):
    name = archive_name(month, fmt)
    previous_bytes = bytes(range(256)) * 64
    data.write(name, previous_bytes)
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / name).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.settings(f"Backup format={fmt}")
    getattr(data, install)()
    run = data.run(behaviour)

    assert run.returncode == 0
    assert (data.path / name).read_bytes() == previous_bytes
    assert (destination / name).read_bytes() == b"last year's copy"
    assert side_files(data.path, destination) == []
    assert [p.name for p in destination.iterdir()] == [name]
    # The next run, with an archiver that works, replaces both.
    assert data.run("make=1").returncode == 0
    assert (destination / name).read_bytes().startswith(b"archive made by the test archiver")
    assert (data.path / name).read_bytes() == (destination / name).read_bytes()


def test_run_waits_for_a_long_running_archiver(data, month, tmp_path):
    data.write(archive_name(month), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    run = data.run("sleep=3000;make=1")
    assert run.returncode == 0
    assert run.seconds >= 3
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert (destination / archive_name(month)).read_bytes() == MADE
    assert side_files(data.path, destination) == []


def test_shell_starts_the_archiver_when_it_is_only_registered(data, month, tmp_path):
    registered = tmp_path / "registered"
    registered.mkdir()
    data.install_program(registered)
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\LHA.exe"
    subprocess.run(["wine", "reg", "add", key, "/ve", "/d", wine_path(registered / "LHA.exe"), "/f"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        data.settings()
        run = data.run("make=1")
    finally:
        subprocess.run(["wine", "reg", "delete", key, "/f"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    started = run.one("lha")
    assert started["command_line"].endswith(" " + program_command(archive_name(month)))
    assert started["show_window"] == 1
    assert started["current_folder"].lower() == wine_path(data.path).lower()
    assert (data.path / archive_name(month)).exists()


@pytest.mark.parametrize("moment, tz, month_text", [
    ("2026-09-01 00:00:05", "UTC", "09"),
    ("2026-10-01 08:00:00", "UTC", "10"),
    ("2026-12-31 12:00:00", "UTC", "12"),
    ("2026-01-15 12:00:00", "UTC", "01"),
    # Local 00:30 on 1 June while UTC still shows 31 May.
    ("2026-06-01 00:30:00", "Europe/Berlin", "06"),
])
def test_archive_is_named_after_the_local_month(data, moment, tz, month_text):
    data.settings()
    data.install_program()
    run = data.run("make=1", faketime=moment, env={"TZ": tz})
    assert run.one("lha")["command_line"].split(" ")[3] == f"BACKUPM{month_text}.LZH"
    assert (data.path / f"BACKUPM{month_text}.LZH").exists()


def test_name_built_at_the_start_serves_the_whole_run_across_midnight(data, tmp_path):
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(wine_path(destination))
    data.write("BACKUPM05.LZH", b"last year's May")
    data.settings()
    data.install_program()
    run = data.run("until_next_day=1;make=1", faketime="2026-05-31 23:59:50", env={"TZ": "UTC"})
    assert run.one("lha")["archive_existed"] is False
    assert (run.one("lha-end")["month"], run.one("lha-end")["day"]) == (6, 1)
    assert (destination / "BACKUPM05.LZH").read_bytes().startswith(b"archive made by")
    assert not (destination / "BACKUPM06.LZH").exists()


def long_data_folder(tmp_path):
    deep = tmp_path
    while len(wine_path(deep)) < 300:
        deep = deep / ("long-folder-name-" + "x" * 40)
    return DataFolder(deep / "data", tmp_path / "record.jsonl")


def test_paths_longer_than_260_characters_are_read_whole(tmp_path, month):
    data = long_data_folder(tmp_path)
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(wine_path(destination))
    data.settings("Backup format=1\r\n")
    data.install_library()
    start = tmp_path / "start"
    start.mkdir()
    run = data.run("make=1", start_in=start)

    assert run.returncode == 0
    assert run.one("7zip")["current_folder"].lower() == wine_path(data.path).lower()
    assert (destination / archive_name(month, 1)).exists()


def test_archiver_program_in_a_long_folder_loses_nothing(tmp_path, month):
    # Wine cannot start a program whose current folder is longer than 260 characters; the run
    # must then end with the previous archive back and nothing made in an outer folder.
    data = long_data_folder(tmp_path)
    data.settings()
    data.install_program()
    data.write(archive_name(month), b"earlier archive")
    start = tmp_path / "start"
    start.mkdir()
    run = data.run("make=1", start_in=start)

    assert run.returncode == 0
    for started in run.of("lha"):
        assert started["current_folder"].lower() == wine_path(data.path).lower()
    assert (data.path / archive_name(month)).exists()
    made_elsewhere = [p for p in tmp_path.rglob("BACKUPM*") if p.parent != data.path]
    assert made_elsewhere == []


def test_next_run_recovers_what_a_killed_run_kept_aside(data, month, tmp_path):
    name = archive_name(month)
    data.write(name, b"last year's archive")
    data.settings()
    data.install_program()
    environment = dict(os.environ, BACKUPM_TEST_ARCHIVER="sleep=60000;make=1",
                       BACKUPM_TEST_MARK=TEST_MARK, BACKUPM_TEST_RECORD=wine_path(tmp_path / "r.jsonl"))
    victim = subprocess.Popen(["wine", str(data.path / "backupm.exe")], cwd=data.path,
                              env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not (tmp_path / "r.jsonl").exists():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    kill_marked_processes()
    time.sleep(0.5)
    assert not (data.path / name).exists()
    assert (data.path / (name + ".previous")).exists()

    (data.path / "SETTINGS.ZKF").unlink()  # even a run that ends early puts it back
    run = data.run()
    assert run.returncode == 0
    assert (data.path / name).read_bytes() == b"last year's archive"
    assert not (data.path / (name + ".previous")).exists()


def test_kept_aside_file_wins_over_a_file_of_the_archives_name(data, month):
    # The run that kept the archive aside never finished, so nothing vouches for what stands
    # under the archive's name: the kept-aside archive goes back over it.
    name = archive_name(month, 2)
    data.write(name, b"half written by a cut-off run")
    data.write(name + ".previous", b"older archive")
    run = data.run()
    assert run.returncode == 0
    assert (data.path / name).read_bytes() == b"older archive"
    assert not (data.path / (name + ".previous")).exists()


def test_settings_file_replaced_by_a_folder_ends_the_run(data, month):
    (data.path / "SETTINGS.ZKF").mkdir()
    previous = data.write(archive_name(month), b"earlier archive")
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert run.records == []
    assert previous.read_bytes() == b"earlier archive"


@pytest.mark.parametrize("content", [
    bytes(range(256)) * 16,
    bytes(range(1, 256)) * 64 + b"\xff" * 4096,
    b"\xff\xfe" + "Backup format=1\r\n".encode("utf-16-le"),
    b"\x00" * 5000,
])
def test_settings_of_binary_garbage_mean_the_default_format(data, month, tmp_path, content):
    data.write(archive_name(month), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(wine_path(destination))
    data.settings(content)
    data.install_program()
    data.install_library()
    run = data.run("make=1")
    assert run.returncode == 0
    assert run.one("lha")["command_line"] == '"LHA.exe" ' + program_command(archive_name(month))
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert (destination / archive_name(month)).read_bytes() == MADE
    assert side_files(data.path, destination) == []
    # Sound settings again: the next run follows them.
    data.settings("Backup format=1\r\n")
    run = data.run("make=1")
    assert run.one("7zip")
    assert (destination / archive_name(month, 1)).exists()


def test_previous_archive_held_open_is_neither_lost_nor_copied(data, month, tmp_path):
    previous = data.write(archive_name(month), b"archive the host holds open")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    with held_open(previous):
        run = data.run("make=1")
    assert run.returncode == 0
    assert run.one("lha")["archive_existed"] is True
    assert previous.read_bytes() == b"archive the host holds open"
    assert (destination / archive_name(month)).read_bytes() == b"last year's copy"
    assert not any(name.endswith(".previous") for name in data.files())


def test_program_imports_only_windows_system_libraries():
    from conftest import EXE
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(EXE)], check=True,
                          capture_output=True, text=True).stdout
    imported = {line.split(":")[1].strip().upper() for line in dump.splitlines()
                if "DLL Name:" in line}
    assert imported <= {"KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL", "SHELL32.DLL", "OLE32.DLL",
                        "COMCTL32.DLL"}
    assert "(Windows GUI)" in dump
    assert "PE32+" in subprocess.run(["file", str(EXE)], capture_output=True, text=True).stdout
