"""Runs the real backupm.exe under Wine in temporary data folders, with test archivers that record
exactly what they were given (see tests/fakes)."""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

EXE = Path(os.environ["BACKUPM_EXE"])
FAKES = Path(os.environ["BACKUPM_FAKES"])
WINEPREFIX = Path(os.environ.get("WINEPREFIX", Path.home() / ".cache/backupm/wineprefix"))

LIBRARY_MASKS = r" *.ZKF IMAGES\*.* ICONS\*.* PHOTOS\*.* SOUNDS\*.*"
PROGRAM_MASKS = r" *.ZKF IMAGES\*.* ICONS\*.* PHOTOS\*.* SOUNDS\*.* COVERS\*.*"
EXTENSIONS = {1: ".zip", 2: ".lzm"}
MADE = b"archive made by the test archiver program\n"
PREVIOUS = b"last year's archive"
OLD_COPY = b"last year's copy"
# Carried by every Windows process a session starts, so that it finds its own strays (they leave
# its process group) and never another session's.
TEST_MARK = str(os.getpid())


def archive_name(month, fmt=0):
    return f"BACKUPM{month:02d}{EXTENSIONS.get(fmt, '.LZH')}"


def program_command(name):
    return f"A -X {name}{PROGRAM_MASKS}"


def library_command(name):
    return f"a {name}{LIBRARY_MASKS}"


def wine_path(path):
    """The Windows spelling of a Linux path through drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


def side_files(*folders: Path):
    """The kept-aside and partial files left in the folders: a finished run leaves none. A folder
    of such a name is the user's, not a side file."""
    return sorted(p.name for folder in folders for p in folder.iterdir()
                  if p.is_file() and p.name.endswith((".previous", ".partial")))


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


class Run:
    def __init__(self, returncode, seconds, records, wine_messages=""):
        self.returncode = returncode
        self.seconds = seconds
        self.records = records
        self.wine_messages = wine_messages

    def __repr__(self):  # what a failed assertion shows: why Wine may have ended the run
        return (f"Run(returncode={self.returncode}, seconds={self.seconds:.1f}, "
                f"records={self.records!r}, wine said={self.wine_messages[-2000:]!r})")

    def of(self, who):
        return [r for r in self.records if r["who"] == who]

    def one(self, who):
        found = self.of(who)
        assert len(found) == 1, f"expected one {who} record, got {self.records}"
        return found[0]


class DataFolder:
    """A host's data folder holding backupm.exe, and what the test puts beside it."""

    def __init__(self, root: Path, record: Path):
        self.path = root
        self.record = record
        root.mkdir(parents=True, exist_ok=True)
        shutil.copy(EXE, root / "backupm.exe")

    # -- fixtures in the folder
    def write(self, name, content: bytes | str):
        target = self.path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content.encode() if isinstance(content, str) else content)
        return target

    def settings(self, content: bytes | str = "Backup format=0\r\n"):
        return self.write("SETTINGS.ZKF", content)

    def destination(self, first_line: str | bytes):
        return self.write("Zererudo.zkf", first_line)

    def install_program(self, folder: Path | None = None):
        shutil.copy(FAKES / "recording_lha.exe", (folder or self.path) / "LHA.exe")

    def install_library(self, fake="recording_sevenzip.dll", folder: Path | None = None):
        shutil.copy(FAKES / fake, (folder or self.path) / "7-zip64.dll")

    def files(self):
        return sorted(p.name for p in self.path.iterdir())

    # -- running
    def run(self, archiver="", start_in: Path | None = None, env=None, faketime=None,
            program: Path | None = None, timeout=60, watch_boxes=False):
        if self.record.exists():
            self.record.unlink()
        environment = dict(os.environ)
        environment["BACKUPM_TEST_RECORD"] = wine_path(self.record)
        environment["BACKUPM_TEST_ARCHIVER"] = archiver
        environment["BACKUPM_TEST_MARK"] = TEST_MARK  # finds stray children, which leave our group
        environment.update(env or {})
        command = ["wine", str(program or self.path / "backupm.exe")]
        if faketime:
            environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            command = ["faketime", faketime] + command
        watcher = MessageBoxWatcher(self.record.with_suffix(".boxes")) if watch_boxes else None
        # Wine's own messages go to a file, not a pipe: a process the run leaves behind would hold
        # a pipe open and keep the test waiting.
        messages = self.record.with_suffix(".stderr")
        started = time.monotonic()
        try:
            with messages.open("wb") as stderr:
                completed = subprocess.run(command, cwd=start_in or self.path, env=environment,
                                           timeout=timeout, stdout=subprocess.DEVNULL,
                                           stderr=stderr)
        finally:
            boxes = watcher.finish() if watcher else []
        seconds = time.monotonic() - started
        return Run(completed.returncode, seconds, read_records(self.record) + boxes,
                   messages.read_text(errors="replace"))


def read_records(path: Path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


class MessageBoxWatcher:
    """A Windows process that records every dialog box another process shows and presses OK."""

    def __init__(self, record: Path):
        self.record = record
        for stale in (record, record.with_name(record.name + ".stop")):
            if stale.exists():
                stale.unlink()
        environment = dict(os.environ, BACKUPM_TEST_MARK=TEST_MARK)
        self.process = subprocess.Popen(
            ["wine", str(FAKES / "message_box_watcher.exe"), wine_path(record), "60"],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not any(r["who"] == "watcher-ready" for r in read_records(record)):
            assert time.monotonic() < deadline, "message box watcher did not start"
            time.sleep(0.05)

    def finish(self):
        self.record.with_name(self.record.name + ".stop").write_text("")
        self.process.wait(timeout=90)
        return [r for r in read_records(self.record) if r["who"] == "message-box"]


@contextlib.contextmanager
def held_open(path: Path):
    """Another program holds the file open without sharing for the duration."""
    holder = subprocess.Popen(["wine", str(FAKES / "file_holder.exe"), wine_path(path), "120"],
                              env=dict(os.environ, BACKUPM_TEST_MARK=TEST_MARK),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = path.with_name(path.name + ".held")
    try:
        deadline = time.monotonic() + 30
        while not held.exists():
            assert time.monotonic() < deadline and holder.poll() is None, "file holder did not start"
            time.sleep(0.05)
        yield
    finally:
        path.with_name(path.name + ".release").write_text("")
        holder.wait(timeout=30)
        path.with_name(path.name + ".release").unlink()


@pytest.fixture
def data(tmp_path):
    return DataFolder(tmp_path / "data", tmp_path / "record.jsonl")


@pytest.fixture
def month():
    return time.localtime().tm_mon


@pytest.fixture
def drive(tmp_path):
    """A spare drive letter of the prefix mapped to a temporary folder, for drive-root cases."""
    root = tmp_path / "drive"
    root.mkdir()
    devices = WINEPREFIX / "dosdevices"
    for letter in "klmnopqrstuvw":
        link = devices / f"{letter}:"
        try:
            os.symlink(root, link)
        except FileExistsError:
            continue
        try:
            yield letter.upper(), root
        finally:
            link.unlink()
        return
    pytest.skip("no spare drive letter in the Wine prefix")


@pytest.fixture
def immutable():
    """Marks files truly read-only (Wine, running as root, ignores missing write bits)."""
    marked = []

    def mark(path: Path):
        subprocess.run(["chattr", "+i", str(path)], check=True)
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], check=False)


def wine_own_process(command_line: bytes):
    """Wine starts its desktop (explorer.exe) and consoles (conhost.exe) from the first program
    that needs them, which hands them its environment, mark included; every session running in
    the prefix shares them, so killing one ends the windows of programs other tests still run."""
    return command_line.lower().startswith(b"c:\\windows\\")


def kill_marked_processes():
    """Ends Windows processes this test session left running (they carry its TEST_MARK)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            environ = Path(f"/proc/{pid}/environ").read_bytes()
            if f"BACKUPM_TEST_MARK={TEST_MARK}".encode() not in environ.split(b"\0"):
                continue
            if wine_own_process(Path(f"/proc/{pid}/cmdline").read_bytes()):
                continue
        except OSError:
            continue
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture(autouse=True)
def no_strays():
    yield
    kill_marked_processes()


def pytest_collection_modifyitems(config, items):
    """Tests marked slow run only when BACKUPM_SLOW_TESTS=1 asks for them."""
    if os.environ.get("BACKUPM_SLOW_TESTS") == "1":
        return
    slow = [item for item in items if item.get_closest_marker("slow")]
    if slow:
        config.hook.pytest_deselected(items=slow)
        items[:] = [item for item in items if not item.get_closest_marker("slow")]
