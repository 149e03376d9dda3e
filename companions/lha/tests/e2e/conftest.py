import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

LHA_EXE = Path(os.environ["LHA_EXE"])
LHASA = os.environ.get("LHASA", "lhasa")
WINE_RUN = os.environ["WINE_RUN"]


@pytest.fixture(scope="session", autouse=True)
def wineserver():
    # Keeps one server for all the runs (and a limited run below never has to start one).
    subprocess.run(["wineserver", "-p"], check=False)


class Folder:
    """A data folder with LHA.exe beside the files, run as the backup program runs it."""

    def __init__(self, root: Path):
        self.root = root
        self.root.mkdir(parents=True, exist_ok=True)
        shutil.copy(LHA_EXE, root / "LHA.exe")

    def write(self, rel: str, data: bytes) -> Path:
        path = self.root / rel.replace("\\", "/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def lha(self, *args: str, preexec_fn=None) -> subprocess.CompletedProcess:
        return subprocess.run([WINE_RUN, "LHA.exe", *args], cwd=self.root, capture_output=True,
                              timeout=600, preexec_fn=preexec_fn)

    def leftovers(self):
        return sorted(p.name for p in self.root.iterdir() if p.name.upper().endswith(".TMP"))


def digest(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def host_name(path: Path) -> str:
    """A name as a Linux reader wrote it: UTF-8 when it stored an exact name, else the name field's
    bytes, which are in the ANSI code page (1252 under the test prefix)."""
    raw = os.fsencode(str(path))
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp1252")


def tree(root: Path) -> dict:
    """Every file below root by its Windows-style relative path, as a digest."""
    return {host_name(p.relative_to(root)).replace("/", "\\"): digest(p)
            for p in root.rglob("*") if p.is_file()}


def lhasa(*args, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([LHASA, *map(str, args)], cwd=cwd, capture_output=True, timeout=600)


def extract(archive: Path, into: Path) -> dict:
    """Tests the archive with the independent reader, extracts it, and returns what came out."""
    tested = lhasa("t", archive)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    into.mkdir(parents=True)
    done = lhasa("x", archive.resolve(), cwd=into)
    assert done.returncode == 0, done.stdout + done.stderr
    return tree(into)


@pytest.fixture
def folder(tmp_path):
    return Folder(tmp_path / "data")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: the 200 MiB run")
