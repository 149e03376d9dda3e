"""Which archiver a run hands its command to, and exactly what that archiver receives."""
import pytest

from conftest import archive_name, library_command, program_command, wine_path

WS_CAPTION, WS_CLIPSIBLINGS, WS_EX_WINDOWEDGE = 0x00C00000, 0x04000000, 0x100


@pytest.mark.parametrize("settings, fmt", [
    (b"Backup format=0\r\n", 0),
    (b"Backup format=1\r\n", 1),
    (b"Backup format=2", 2),
    (b"Backup format=3\n", 3),
    (b"Backup format=-1\n", -1),
    (b"Backup format=$2\n", 2),
    (b"Backup format=%1\n", 1),
    (b"Backup format=\t 2 remark\n", 2),
    (b"Language=EN\r\nBackup format=1\r\n", 1),
    (b"backup format=1\n", 0),
    (b"Backup format =1\n", 0),
    (b"Backup format\nBackup format=2\n", 2),
    (b"Backup format=\nBackup format=2\n", 0),
    (b"Backup format==1\n", 0),
    (b"Backup format=2=1\n", 2),
    (b"Other=1\rBackup format=2\r", 2),
    (b"\xef\xbb\xbfBackup format=2\n", 0),
    ("Backup format=2\r\n".encode("utf-16-le"), 0),
    (b"", 0),
])
def test_format_code_chooses_one_archiver_and_its_exact_command(data, month, settings, fmt):
    data.settings(settings)
    data.install_program()
    data.install_library()
    run = data.run("make=1")

    assert run.returncode == 0
    name = archive_name(month, fmt)
    if fmt in (1, 2):
        assert run.of("lha") == []
        call = run.one("7zip")
        assert bytes.fromhex(call["command"]) == library_command(name).encode()
    else:
        assert not any(r["who"].startswith("7zip") for r in run.records)
        started = run.one("lha")
        assert started["command_line"] == '"LHA.exe" ' + program_command(name)
    assert (data.path / name).read_bytes().startswith(b"archive made by")


def test_archiver_program_is_started_shown_normally_in_the_data_folder(data, month, tmp_path):
    data.settings()
    data.install_program()
    elsewhere = tmp_path / "shortcut-start"
    elsewhere.mkdir()
    run = data.run("make=1", start_in=elsewhere)

    started = run.one("lha")
    assert started["startup_flags"] & 1 == 1  # STARTF_USESHOWWINDOW
    assert started["show_window"] == 1  # SW_SHOWNORMAL
    assert started["current_folder"].lower() == wine_path(data.path).lower()
    assert started["archive_existed"] is False
    assert (data.path / archive_name(month)).exists()
    assert not (elsewhere / archive_name(month)).exists()


def test_archiver_library_gets_hidden_centred_owner_window_and_output_area(data, month):
    data.settings("Backup format=2\r\n")
    data.install_library()
    run = data.run("make=1;ret=7;out=4f4b")

    assert run.returncode == 0
    call = run.one("7zip")
    assert call["output_size"] == 32767
    assert call["area_as_handed_over"] is True
    assert call["current_folder"].lower() == wine_path(data.path).lower()
    assert call["archive_existed"] is False
    assert call["window_valid"] and call["window_same_thread"]
    assert call["window_title"] == "7zip"
    assert call["window_style"] == WS_CAPTION | WS_CLIPSIBLINGS
    assert call["window_exstyle"] == WS_EX_WINDOWEDGE
    assert not call["window_visible"] and not call["window_foreground"]
    assert not call["window_has_parent"] and not call["window_has_owner"]
    assert (call["client_width"], call["client_height"]) == (320, 200)
    w, h = call["window_width"], call["window_height"]
    sw, sh = call["screen_width"], call["screen_height"]
    assert (call["window_x"], call["window_y"]) == ((sw - min(w, sw)) // 2, (sh - min(h, sh)) // 2)
    # Loaded once, and unloaded while its owner window still existed.
    assert len(run.of("7zip-load")) == 1
    assert run.one("7zip-unload")["window_alive"] is True
    assert (data.path / archive_name(month, 2)).exists()


def test_library_without_entry_is_loaded_and_released_silently(data, month):
    previous = data.write(archive_name(month, 1), b"last year's archive")
    data.settings("Backup format=1\r\n")
    data.install_library("sevenzip_without_entry.dll")
    run = data.run(watch_boxes=True)

    assert run.returncode == 0
    assert run.of("message-box") == []
    assert run.one("noentry-load")
    assert run.one("noentry-unload")["window_alive"] is True
    assert previous.read_bytes() == b"last year's archive"


def test_missing_library_shows_one_message_box_and_keeps_previous_archive(data, month, tmp_path):
    previous = data.write(archive_name(month, 1), b"last year's archive")
    destination = tmp_path / "copies"
    destination.mkdir()
    (destination / archive_name(month, 1)).write_bytes(b"last year's copy")
    data.destination(wine_path(destination))
    data.settings("Backup format=1\r\n")
    run = data.run(watch_boxes=True)

    assert run.returncode == 0
    boxes = run.of("message-box")
    assert len(boxes) == 1
    box = boxes[0]
    assert box["caption"] == "7z"
    assert "Static:7-zip64.dll not opened|" in box["children"]
    assert "Button:OK|" in box["children"]
    assert box["children"].count("Button:") == 1
    assert "Static:(icon)|" in box["children"]
    assert box["has_owner"] is False
    assert previous.read_bytes() == b"last year's archive"
    assert (destination / archive_name(month, 1)).read_bytes() == b"last year's copy"
    assert sorted(p.name for p in destination.iterdir()) == [archive_name(month, 1)]
    assert ".previous" not in " ".join(data.files())


def test_library_error_return_changes_nothing(data, month, tmp_path):
    destination = tmp_path / "copies"
    destination.mkdir()
    data.destination(str(wine_path(destination)))
    data.settings("Backup format=1\r\n")
    data.install_library()
    run = data.run("make=1;ret=5")

    assert run.returncode == 0
    assert run.of("message-box") == []
    made = (data.path / archive_name(month, 1)).read_bytes()
    assert (destination / archive_name(month, 1)).read_bytes() == made
