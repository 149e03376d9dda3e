"""The copy into the destination folder named by the first line of "Zererudo.zkf"."""
import subprocess

import pytest

from conftest import MADE, DataFolder, archive_name, held_open, side_files, wine_path


def copies(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("line", [
    "{dest}",
    "{dest}\\",
    "  {dest}\\\\\\  ",
    "{dest}\r\nZ:\\elsewhere",
    "{dest}\nsecond line",
    "{dest}/",  # "/" stays and "\\" follows it: Windows still finds the folder
])
def test_first_line_names_the_destination(data, month, tmp_path, line):
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(line.format(dest=wine_path(destination)))
    data.settings()
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert (destination / archive_name(month)).read_bytes() == MADE
    assert copies(destination) == [archive_name(month)]


@pytest.mark.parametrize("content", [None, "", "\t{dest}"])
def test_no_copy_without_a_usable_destination(data, month, tmp_path, content):
    destination = tmp_path / "copies"
    destination.mkdir()
    if content is not None:
        data.destination(content.format(dest=wine_path(destination)))
    data.settings()
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert copies(destination) == []


def test_missing_destination_folder_is_not_made(data, month, tmp_path):
    destination = tmp_path / "copies"
    data.write(archive_name(month), b"last year's archive")
    data.destination(wine_path(destination) + "\r\n")
    data.settings()
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert not destination.exists()
    assert side_files(data.path) == []
    destination.mkdir()
    assert data.run("make=1").returncode == 0
    assert (destination / archive_name(month)).read_bytes() == MADE


def test_destination_folder_named_by_a_folder_is_ignored(data, month, tmp_path):
    (data.path / "Zererudo.zkf").mkdir()
    data.settings()
    data.install_program()
    assert data.run("make=1").returncode == 0
    assert (data.path / archive_name(month)).exists()


def test_destination_with_letters_beyond_ascii(data, month, tmp_path):
    destination = tmp_path / "Sicherung-Müller-é"
    destination.mkdir()
    data.destination(wine_path(destination).encode("utf-8") + b"\r\n")
    data.settings()
    data.install_program()
    data.run("make=1")
    assert (destination / archive_name(month)).read_bytes() == MADE


@pytest.mark.parametrize("spelling", ["{dest}", "{dest}\\", "{upper}"])
def test_destination_that_is_the_working_folder_keeps_the_archive(data, month, spelling):
    exact = wine_path(data.path)
    data.destination(spelling.format(dest=exact, upper=exact.upper()))
    data.settings()
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert not any(name.endswith((".partial", ".previous")) for name in data.files())


def test_existing_copy_is_replaced(data, month, tmp_path):
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy, longer than the new one" * 9)
    data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    data.run("make=1")
    assert (destination / archive_name(month)).read_bytes() == MADE
    assert copies(destination) == [archive_name(month)]


def test_backslash_alone_copies_to_the_root_of_the_working_drive(tmp_path, month, drive):
    letter, root = drive
    data = DataFolder(root / "host" / "data", tmp_path / "record.jsonl")
    data.destination("   \\\\ ")
    data.settings()
    data.install_program()
    run = data.run("make=1", program=f"{letter}:\\host\\data\\backupm.exe")
    assert run.returncode == 0
    assert (root / archive_name(month)).read_bytes() == MADE


def test_drive_root_as_working_folder_is_not_copied_onto_itself(tmp_path, month, drive):
    letter, root = drive
    data = DataFolder(root, tmp_path / "record.jsonl")
    data.destination(f"{letter}:")
    data.settings()
    data.install_program()
    run = data.run("make=1", program=f"{letter}:\\backupm.exe")
    assert run.one("lha")["current_folder"].upper() == f"{letter}:\\"
    assert (root / archive_name(month)).read_bytes() == MADE
    assert not any(name.endswith(".partial") for name in data.files())


@pytest.mark.parametrize("fault", ["read-only", "held by the host"])
def test_destination_file_that_cannot_be_opened_means_no_copy(data, month, tmp_path, immutable,
                                                              fault):
    data.write(archive_name(month), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month)).write_bytes(b"last year's copy")
    zererudo = data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    if fault == "read-only":
        immutable(zererudo)
        run = data.run("make=1")
        subprocess.run(["chattr", "-i", str(zererudo)], check=True)
    else:
        with held_open(zererudo):
            run = data.run("make=1")
    assert run.returncode == 0
    assert (data.path / archive_name(month)).read_bytes() == MADE
    assert (destination / archive_name(month)).read_bytes() == b"last year's copy"
    assert side_files(data.path, destination) == []
    # Once the file can be opened again, the next run copies.
    assert data.run("make=1").returncode == 0
    assert (destination / archive_name(month)).read_bytes() == MADE


def test_copy_that_cannot_replace_the_old_copy_leaves_it_intact(data, month, tmp_path, immutable):
    destination = tmp_path / "copies"
    destination.mkdir()
    old = destination / archive_name(month)
    old.write_bytes(b"last year's copy")
    immutable(old)
    data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    run = data.run("make=1")
    assert run.returncode == 0
    assert old.read_bytes() == b"last year's copy"
    assert copies(destination) == [archive_name(month)]
    assert (data.path / archive_name(month)).read_bytes() == MADE


@pytest.fixture
def small_volume(tmp_path):
    mount_point = tmp_path / "small-volume"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a size-limited file system here")
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=False)


def test_copy_onto_a_volume_that_fills_up_leaves_old_copy_and_no_litter(data, month, small_volume):
    old = small_volume / archive_name(month)
    old.write_bytes(b"x" * (100 * 1024))  # last year's copy: fits, but not beside a 200 KiB one
    data.destination(wine_path(small_volume))
    data.settings()
    data.install_program()
    run = data.run(f"make=1;size={200 * 1024}")
    assert run.returncode == 0
    assert old.read_bytes() == b"x" * (100 * 1024)
    assert copies(small_volume) == [archive_name(month)]
    # A later run, with room again, replaces the copy.
    old.unlink()
    data.run("make=1")
    assert old.read_bytes() == MADE


def test_partial_copy_left_by_a_killed_run_is_removed(data, month, tmp_path):
    destination = tmp_path / "copies"
    destination.mkdir()
    stale = destination / (archive_name(month % 12 + 1, 1) + ".partial")
    stale.write_bytes(b"half a copy")
    data.destination(wine_path(destination))
    data.settings()
    data.install_program()
    data.run("make=1")
    assert copies(destination) == [archive_name(month)]
