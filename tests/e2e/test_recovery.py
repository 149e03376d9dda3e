"""Keeping every archive and copy through cut-off runs, concurrent runs, read-only files, folders
named like the spare files and flushes that fail; and what a run must leave alone."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (FAKES, MADE, OLD_COPY, PREVIOUS, TEST_MARK, archive_name, DataFolder,
                      kill_marked_processes, read_records, side_files, wine_path)

HALF = MADE[:len(MADE) // 2]


def start_in_background(host, behaviour, record: Path, program=None):
    environment = dict(os.environ, BACKUPM_TEST_ARCHIVER=behaviour, BACKUPM_TEST_MARK=TEST_MARK,
                       BACKUPM_TEST_RECORD=wine_path(record))
    return subprocess.Popen(["wine", str(program or host.path / "backupm.exe")], cwd=host.path,
                            env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def wait_until(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def archiver_writing_in_place(host, record: Path, pause_ms):
    """Starts a run whose archiver has written half of the new archive under the archive's
    name and then waits; returns once that half is on disk."""
    run = start_in_background(host, f"make=1;pause={pause_ms}", record)
    wait_until(lambda: any(r["who"] == "lha" for r in read_records(record))
               and (host.path / host.name).exists()
               and (host.path / host.name).read_bytes() == HALF, "the archiver's first half")
    return run


@pytest.mark.parametrize("next_settings, expected", [
    (None, PREVIOUS),  # a run that ends at once still puts the previous archive back
    ("Backup format=0\r\n", MADE),
])
def test_run_killed_while_the_archiver_writes_in_place(host, tmp_path, next_settings, expected):
    victim = archiver_writing_in_place(host, tmp_path / "victim.jsonl", 60000)
    victim.kill()
    victim.wait()
    kill_marked_processes()
    assert (host.path / host.name).read_bytes() == HALF
    assert (host.path / (host.name + ".previous")).read_bytes() == PREVIOUS

    if next_settings is None:
        (host.path / "SETTINGS.ZKF").unlink()
    run = host.run("make=1")
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == expected
    assert (host.copies / host.name).read_bytes() == (MADE if next_settings else OLD_COPY)
    assert side_files(host.path, host.copies) == []


def upper_cased_program(host):
    return Path(str(host.path).upper()) / "BACKUPM.EXE"


@pytest.mark.parametrize("spelling", ["same", "letter case"])
def test_second_run_while_the_first_works_touches_nothing(host, tmp_path, spelling):
    first = archiver_writing_in_place(host, tmp_path / "first.jsonl", 6000)
    before = {p.name: p.read_bytes() for p in host.path.iterdir() if p.is_file()}

    program = upper_cased_program(host) if spelling == "letter case" else None
    second = host.run("make=1", program=program)
    assert second.returncode == 0
    assert second.records == []
    assert first.poll() is None, "the first run should still be working"
    assert {p.name: p.read_bytes() for p in host.path.iterdir() if p.is_file()} == before
    assert (host.copies / host.name).read_bytes() == OLD_COPY

    assert first.wait(timeout=60) == 0
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == MADE
    assert side_files(host.path, host.copies) == []


@pytest.mark.parametrize("truly_read_only", [False, True])
def test_read_only_previous_archive_leaves_no_kept_aside_file(host, immutable, truly_read_only):
    previous = host.path / host.name
    previous.chmod(0o444)  # the read-only attribute: Wine then refuses to delete the file
    if truly_read_only:
        immutable(previous)
    run = host.run("make=1")
    assert run.returncode == 0
    assert side_files(host.path, host.copies) == []
    if truly_read_only:  # the archiver could not write it: nothing made, nothing copied
        assert previous.read_bytes() == PREVIOUS
        assert (host.copies / host.name).read_bytes() == OLD_COPY
        subprocess.run(["chattr", "-i", str(previous)], check=True)
    else:  # as root Wine lets the archiver write it in place, as an archiver adding to it would
        assert previous.read_bytes() == MADE
        assert (host.copies / host.name).read_bytes() == MADE

    previous.chmod(0o644)
    run = host.run("make=1")
    assert previous.read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == MADE
    assert side_files(host.path, host.copies) == []


def test_read_only_kept_aside_file_left_by_an_earlier_run_is_cleared(host):
    (host.path / host.name).write_bytes(b"archive a cut-off run left")
    kept = host.write(host.name + ".previous", PREVIOUS)
    kept.chmod(0o444)
    run = host.run("make=1")
    assert run.returncode == 0
    assert side_files(host.path, host.copies) == []
    assert (host.copies / host.name).read_bytes() == MADE


def make_folder(path: Path):
    path.mkdir()
    (path / "inside.txt").write_bytes(b"the user's file")


def folder_intact(path: Path):
    return path.is_dir() and (path / "inside.txt").read_bytes() == b"the user's file"


def test_folders_named_like_the_spare_files_are_left_alone(host, month):
    other = archive_name(month % 12 + 1)
    folders = [host.path / (host.name + ".previous"), host.path / (other + ".previous"),
               host.copies / (host.name + ".partial"), host.copies / (other + ".partial")]
    for folder in folders:
        make_folder(folder)
    for _ in range(2):
        run = host.run("make=1")
        assert run.returncode == 0
        assert run.one("lha")["archive_existed"] is False  # moved aside under another name
        assert (host.path / host.name).read_bytes() == MADE
        assert (host.copies / host.name).read_bytes() == MADE
        assert all(folder_intact(folder) for folder in folders)
        assert not (host.path / other).exists()
        assert side_files(host.path, host.copies) == []


def test_run_killed_beside_a_folder_named_like_the_kept_aside_file(host, tmp_path):
    folder = host.path / (host.name + ".previous")
    make_folder(folder)
    victim = archiver_writing_in_place(host, tmp_path / "victim.jsonl", 60000)
    victim.kill()
    victim.wait()
    kill_marked_processes()
    (host.path / "SETTINGS.ZKF").unlink()
    run = host.run()
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == PREVIOUS
    assert folder_intact(folder)
    assert side_files(host.path) == []


def test_current_folder_differing_only_in_letter_case(host):
    started_in = wine_path(host.path).upper()
    record = host.record
    environment = dict(os.environ, BACKUPM_TEST_ARCHIVER="make=1", BACKUPM_TEST_MARK=TEST_MARK,
                       BACKUPM_TEST_RECORD=wine_path(record))
    completed = subprocess.run(
        ["wine", str(FAKES / "start_in.exe"), started_in, wine_path(host.path / "backupm.exe")],
        env=environment, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert completed.returncode == 0
    started = [r for r in read_records(record) if r["who"] == "lha"]
    assert len(started) == 1
    assert started[0]["current_folder"].lower() == wine_path(host.path).lower()
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == MADE
    assert side_files(host.path, host.copies) == []


def test_archiver_beside_the_program_is_preferred_to_the_data_folders(tmp_path, month):
    program = DataFolder(tmp_path / "Quillmark", tmp_path / "record.jsonl")
    program.install_program()
    start = tmp_path / "start"
    start.mkdir()
    (start / "SETTINGS.ZKF").write_text("Backup format=0\r\n")
    program.install_program(start)
    run = program.run("make=1", start_in=start)
    started = run.one("lha")
    assert started["program"].lower() == wine_path(program.path / "LHA.exe").lower()
    assert started["current_folder"].lower() == wine_path(start).lower()
    assert (start / archive_name(month)).read_bytes() == MADE


@pytest.mark.parametrize("fmt", [0, 1])
def test_host_files_are_never_written(host, month, fmt):
    host.settings(f"Backup format={fmt}\r\n")
    host.install_library()
    host.write(archive_name(month, fmt), PREVIOUS)
    files = [host.path / "SETTINGS.ZKF", host.path / "Zererudo.zkf"]
    past = time.time() - 3600
    for path in files:
        os.utime(path, (past, past))
    before = [(p.read_bytes(), p.stat().st_mtime_ns, p.stat().st_mode) for p in files]
    run = host.run("make=1")
    assert run.returncode == 0
    assert (host.copies / archive_name(month, fmt)).exists()
    assert [(p.read_bytes(), p.stat().st_mtime_ns, p.stat().st_mode) for p in files] == before


@pytest.fixture
def failing_flush(tmp_path):
    """A preload for Wine that fails every flush of a file whose name ends in ".partial", as
    a drive that fails to write its cache back does."""
    compiler = shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler for the failing-flush preload")
    source = tmp_path / "failing_flush.c"
    source.write_text(FAILING_FLUSH_SOURCE)
    library = tmp_path / "failing_flush.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return str(library)


FAILING_FLUSH_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failing(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 8) return 0;
    path[n] = 0;
    return strcmp(path + n - 8, ".partial") == 0;
}

int fsync(int fd) {
    if (failing(fd)) { errno = EIO; return -1; }
    return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}

int fdatasync(int fd) {
    if (failing(fd)) { errno = EIO; return -1; }
    return ((int (*)(int))dlsym(RTLD_NEXT, "fdatasync"))(fd);
}
"""


def test_copy_whose_flush_fails_leaves_the_old_copy(host, failing_flush):
    run = host.run("make=1", env={"LD_PRELOAD": failing_flush})
    assert run.returncode == 0
    assert (host.path / host.name).read_bytes() == MADE
    assert (host.copies / host.name).read_bytes() == OLD_COPY
    assert side_files(host.path, host.copies) == []

    host.run("make=1")
    assert (host.copies / host.name).read_bytes() == MADE


def test_large_copy_is_whole_and_keeps_the_archives_time(host):
    size = 9 * (1 << 20) + 12345  # more than two of the copy's blocks, and a part of one
    run = host.run(f"make=1;size={size}")
    assert run.returncode == 0
    archive, copy = host.path / host.name, host.copies / host.name
    assert copy.read_bytes() == archive.read_bytes()
    assert copy.stat().st_size == size
    assert copy.stat().st_mtime_ns // 100 == archive.stat().st_mtime_ns // 100  # FILETIME units


RELAYED = ("combase.CoInitializeEx;combase.CoUninitialize;ole32.CoInitializeEx;ole32.CoInitialize;"
           "ole32.CoUninitialize;shell32.ShellExecuteExW")


def relayed_calls_of_the_program(stderr: str):
    """(thread, function) of each relayed call whose return address lies in backupm.exe."""
    calls = []
    for line in stderr.splitlines():
        match = re.match(r"^([0-9a-f]+):Call \w+\.(\w+)\(.*\) ret=([0-9a-f]+)$", line)
        if match and match.group(3).startswith("14000"):  # the program's image base
            calls.append((match.group(1), match.group(2)))
    return calls


@pytest.mark.parametrize("where", ["beside the program", "registered with the shell only"])
def test_com_is_started_only_around_the_shells_start(data, month, tmp_path, where):
    app_paths = r"HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\LHA.exe"
    debug = r"HKCU\Software\Wine\Debug"
    if where == "beside the program":
        data.install_program()
    else:
        registered = tmp_path / "registered"
        registered.mkdir()
        data.install_program(registered)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "add", debug, "/v", "RelayInclude", "/d", RELAYED, "/f"],
                   check=True, **quiet)
    if where != "beside the program":
        subprocess.run(["wine", "reg", "add", app_paths, "/ve", "/d",
                        wine_path(registered / "LHA.exe"), "/f"], check=True, **quiet)
    try:
        data.settings()
        environment = dict(os.environ, WINEDEBUG="+relay", BACKUPM_TEST_ARCHIVER="make=1",
                           BACKUPM_TEST_MARK=TEST_MARK, BACKUPM_TEST_RECORD=wine_path(data.record))
        completed = subprocess.run(["wine", str(data.path / "backupm.exe")], cwd=data.path,
                                   env=environment, timeout=60, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, errors="replace")
    finally:
        subprocess.run(["wine", "reg", "delete", debug, "/v", "RelayInclude", "/f"], **quiet)
        subprocess.run(["wine", "reg", "delete", app_paths, "/f"], **quiet)
    assert completed.returncode == 0
    assert (data.path / archive_name(month)).read_bytes() == MADE
    calls = relayed_calls_of_the_program(completed.stderr)
    if where == "beside the program":
        assert calls == []
    else:
        shell_thread = next(thread for thread, function in calls if function == "ShellExecuteExW")
        on_that_thread = [function for thread, function in calls if thread == shell_thread]
        assert on_that_thread == ["CoInitializeEx", "ShellExecuteExW", "CoUninitialize"]
