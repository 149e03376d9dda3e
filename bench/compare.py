#!/usr/bin/env python3
"""The companions against the archivers a user would pick instead, side by side in one run.

    bench/compare.py companions|files|backup --programs DIR --scratch DIR [options]

Called by tools/bench.sh, which builds the Windows programs, gathers them in DIR (LHA.exe,
7-zip64.dll, sz_driver.exe, floor_reader.exe, backupm.exe) and keeps a wineserver of its own
prefix alive. Every side runs in turn (A, B, A, B, ...) and each side's minimum of the runs is
compared. CPU is user + system time of the whole process tree: this script is a child subreaper,
so that the Windows processes Wine starts apart from their parent are reaped here and counted.
The wineserver's own CPU is outside that tree and is shown beside it. Peak RSS is the largest of
any one process of the tree (GNU time for the started program, wait4 for what Wine started).

  companions  the host-like corpus (tools/hostlike_corpus.py --size-mib) archived by LHA.exe and by
              7-zip64.dll (through sz_driver.exe, as ZIP and as 7z) with the masks the backup
              gives, against zip -6 (Info-ZIP's deflate at level 6), 7zz -tzip -mx=5 and
              7zz -t7z -mx=1, all single-threaded: for the CPU and size rows every side runs on
              one processor alone (--core, the same for all), so that our library, which sees one
              processor, works on one thread as the peers do. The 7z archive's wall time is taken
              again with no such limit, ours on both cores against the single-threaded 7zz.
  files       the floor (floor_reader.exe reads what the masks take, archives nothing), the same
              bytes as one file, and each format at 1 000, 5 000, 20 000 (and 50 000) icons
              (BACKUPM_BENCH_FILE_COUNTS="1000 5000 20000" and BACKUPM_BENCH_50K=1 choose).
  backup      backupm.exe on the corpus with each format against the native peer.

--formats zip (or lzh, 7z, any of them) runs only those rows of companions.

Nothing is written outside --scratch and --cache; the corpus folder is only read.
"""
import argparse
import ctypes
import dataclasses
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import hostlike_corpus  # noqa: E402

LIBRARY_MASKS = ("*.ZKF", "IMAGES\\*.*", "ICONS\\*.*", "PHOTOS\\*.*", "SOUNDS\\*.*")
PROGRAM_MASKS = LIBRARY_MASKS + ("COVERS\\*.*",)
WINE_ENV = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
PR_SET_CHILD_SUBREAPER = 36
MIB = 1 << 20


@dataclasses.dataclass
class Sample:
    cpu: float  # user + system of the process tree, seconds
    wall: float
    rss_kib: int  # the largest peak of one process of the tree
    server_cpu: float  # the wineserver's user + system meanwhile
    status: int


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def children():
    """(pid, state) of this process's children, read from /proc."""
    mine, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == mine:
            found.append((int(entry), fields[0]))
    return found


def wineserver_pid():
    prefix = os.environ.get("WINEPREFIX", "").encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", "rb") as f:
                if not f.read().startswith(b"wineserver"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if b"WINEPREFIX=" + prefix in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def process_cpu(pid):
    if pid is None:
        return 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Runner:
    def __init__(self, log: Path):
        become_subreaper()
        self.log = log
        self.lasting = set()  # Wine's services, adopted here and left running
        self.server = wineserver_pid()

    def run(self, command, cwd, env=None) -> Sample:
        environment = dict(os.environ, **(env or {}))
        server_before = process_cpu(self.server)
        started = time.perf_counter()
        with open(self.log, "ab") as log:
            log.write(f"\n$ {' '.join(map(str, command))}\n".encode())
            log.flush()
            # A child of this script starts with the script's own peak RSS; GNU time's child
            # does not, so GNU time reports the peak of the program.
            peak = self.log.with_name("peak-rss.txt")
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(peak), *command],
                                       cwd=cwd, env=environment, stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
        rss = int(peak.read_text().split()[-1])
        # The processes Wine started for this one: reaped once they end; what still runs a while
        # after is one of Wine's services and stays out of every count.
        deadline = time.monotonic() + 3
        while True:
            kids = [k for k in children() if k[0] not in self.lasting]
            for pid, state in kids:
                if state == "Z":
                    _, _, usage = os.wait4(pid, 0)
                    cpu += usage.ru_utime + usage.ru_stime
                    rss = max(rss, usage.ru_maxrss)
            running = [pid for pid, state in kids if state != "Z"]
            if not kids:
                break
            if running and time.monotonic() > deadline:
                self.lasting.update(running)
                break
            time.sleep(0.01)
        return Sample(cpu, wall, rss, process_cpu(self.server) - server_before, process.returncode)


@dataclasses.dataclass
class Job:
    name: str
    command: list
    cwd: Path
    output: Path | None = None  # removed before each run; its size is the archive's
    env: dict | None = None
    samples: list = dataclasses.field(default_factory=list)
    size: int = 0

    def best(self, field):
        return min(getattr(s, field) for s in self.samples)


def run_interleaved(runner, jobs, runs):
    for round_ in range(runs):
        for job in jobs:
            if job.output is not None and job.output.exists():
                job.output.unlink()
            sample = runner.run(job.command, job.cwd, job.env)
            if job.output is not None:
                job.size = job.output.stat().st_size if job.output.exists() else 0
            job.samples.append(sample)
            print(f"  [{round_ + 1}/{runs}] {job.name:28} cpu {sample.cpu:7.2f} s  wall "
                  f"{sample.wall:7.2f} s  rss {sample.rss_kib / 1024:6.1f} MiB  server "
                  f"{sample.server_cpu:5.2f} s  size {job.size:>11,}  status {sample.status}",
                  flush=True)


def windows_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def taken_items(root: Path, with_covers: bool):
    """The root entries the masks take (a *.ZKF folder whole), for the native archivers."""
    folders = {"IMAGES", "ICONS", "PHOTOS", "SOUNDS"} | ({"COVERS"} if with_covers else set())
    items = []
    for entry in sorted(root.iterdir()):
        if entry.name.upper().endswith(".ZKF") or (entry.is_dir() and entry.name in folders):
            items.append(entry.name)
    return items


def count_files(root: Path, items):
    total = 0
    for item in items:
        path = root / item
        total += 1 if path.is_file() else sum(1 for p in path.rglob("*") if p.is_file())
    return total


def listed_files(archive: Path) -> int:
    """Members that are files, as 7zz lists them (every format here is one it reads)."""
    listing = subprocess.run(["7zz", "l", "-slt", "-ba", str(archive)], capture_output=True)
    blocks = listing.stdout.split(b"\n\n")
    return sum(1 for b in blocks if b"Path = " in b and b"Attributes = D" not in b
               and b"Folder = +" not in b)


def ratio(a, b):
    return a / b if b else float("nan")


def verdict(value, goal):
    return "met" if value <= goal else "NOT met"


# -- companions -----------------------------------------------------------------------------------

# zlib's compress2 at level 6 on every file the masks take, one stream after the other: the
# peer's bytes without any archive format around them.
COMPRESS2 = """
import os, sys, zlib
with open(sys.argv[1], "wb") as out:
    for item in sys.argv[2:]:
        paths = [item] if os.path.isfile(item) else sorted(
            os.path.join(d, n) for d, _, names in os.walk(item) for n in names)
        for path in paths:
            with open(path, "rb") as f:
                out.write(zlib.compress(f.read(), 6))
"""


def driver_for(programs: Path):
    """The library is timed alone: the host's owner window is not its work, and under Wine a
    first window loads the display driver and starts a desktop process, about 0.2 s CPU and
    10 MiB that the process tree would charge to it."""
    return ["wine", str(programs / "sz_driver.exe"), "--no-owner"]


def on_core(core: int | None, command):
    """The command held to one processor (taskset); Wine then tells the program of that one."""
    return command if core is None else ["taskset", "-c", str(core), *command]


def companion_jobs(programs: Path, corpus: Path, out: Path, core: int | None):
    one = lambda command: on_core(core, command)  # noqa: E731
    lha_items = taken_items(corpus, True)
    lib_items = taken_items(corpus, False)
    ours = lambda name: out / name  # noqa: E731
    return {
        "lzh": (Job("LZH ours (LHA.exe a -X)", one(["wine", str(programs / "LHA.exe"), "A", "-X",
                    windows_path(ours("ours.LZH")), *PROGRAM_MASKS]), corpus, ours("ours.LZH"),
                    WINE_ENV),
                Job("LZH peer (zip -6 -r)", one(["zip", "-6", "-r", "-q", str(ours("zip6.zip")),
                    *lha_items]), corpus, ours("zip6.zip")),
                Job("LZH peer (compress2 level 6)", one(["/usr/bin/python3", "-c", COMPRESS2,
                    str(ours("zlib6.bin")), *lha_items]), corpus, ours("zlib6.bin"))),
        "zip": (Job("ZIP ours (sz_driver a .zip)", one(driver_for(programs) + [
                    " ".join(["a", windows_path(ours("ours.zip")), *LIBRARY_MASKS])]), corpus,
                    ours("ours.zip"), WINE_ENV),
                Job("ZIP peer (7zz -tzip -mx=5)", one(["7zz", "a", "-tzip", "-mx=5", "-mmt=1",
                    str(ours("7zz.zip")), *lib_items]), corpus, ours("7zz.zip"))),
        "7z": (Job("7z ours (sz_driver a .lzm)", one(driver_for(programs) + [
                   " ".join(["a", windows_path(ours("ours.lzm")), *LIBRARY_MASKS])]), corpus,
                   ours("ours.lzm"), WINE_ENV),
               Job("7z peer (7zz -t7z -mx=1)", one(["7zz", "a", "-t7z", "-mx=1", "-mmt=1",
                   str(ours("7zz.7z")), *lib_items]), corpus, ours("7zz.7z")),
               # The same two with no limit: the wall time on both cores.
               Job("7z ours, both cores", driver_for(programs) + [
                   " ".join(["a", windows_path(ours("ours2.lzm")), *LIBRARY_MASKS])], corpus,
                   ours("ours2.lzm"), WINE_ENV),
               Job("7z peer, not held to a core", ["7zz", "a", "-t7z", "-mx=1", "-mmt=1",
                   str(ours("7zz2.7z")), *lib_items], corpus, ours("7zz2.7z"))),
    }


def check_members(pairs, corpus):
    """Each archive holds as many files as the masks take: a skipped file would flatter a side."""
    lines = []
    for key, (ours, peer, *_) in pairs.items():
        want = count_files(corpus, taken_items(corpus, key == "lzh"))
        got = (listed_files(ours.output), listed_files(peer.output))
        mark = "" if got == (want, want) else "   <-- MISMATCH"
        lines.append(f"  {key}: files taken {want}, in ours {got[0]}, in the peer's {got[1]}{mark}")
    return lines


def companions(args, runner):
    corpus = args.corpus.resolve()
    out = args.scratch / "companions"
    out.mkdir(parents=True, exist_ok=True)
    pairs = {k: v for k, v in companion_jobs(args.programs, corpus, out, args.core).items()
             if k in args.formats}
    total = sum(p.stat().st_size for p in corpus.rglob("*") if p.is_file())
    print(f"companions on {corpus} ({total / 1e6:.1f} MB), {args.runs} runs each, interleaved, "
          f"the CPU rows on cpu {args.core}")
    jobs = [job for pair in pairs.values() for job in pair]
    run_interleaved(runner, jobs, args.runs)
    baseline = Job("Wine alone (floor_reader, no file)", ["wine", str(args.programs /
                   "floor_reader.exe"), "NO-SUCH-FILE"], out, None, WINE_ENV)
    run_interleaved(runner, [baseline], 1)

    goals = {"lzh": (1.06, 1.0), "zip": (1.00, 0.5), "7z": (1.00, 0.7)}
    lines = [f"companions vs peers on the host-like corpus ({total / 1e6:.1f} MB; min of "
             f"{args.runs}, CPU = user+sys of the process tree; the read-back counts in ours; "
             f"every side single-threaded on cpu {args.core}):",
             f"  {'':5}{'ours':>12}{'peer':>12}{'size':>8}{'goal':>7}{'':9}"
             f"{'CPU ours':>10}{'peer':>8}{'ratio':>7}{'goal':>7}{'':9}"
             f"{'wall':>7}{'peer':>7}{'wineserver':>11}{'peak RSS':>10}"]
    for key, (ours, peer, *_) in pairs.items():
        size_goal, cpu_goal = goals[key]
        s, c = ratio(ours.size, peer.size), ratio(ours.best("cpu"), peer.best("cpu"))
        lines.append(f"  {key:5}{ours.size / 1e6:10.2f}MB{peer.size / 1e6:10.2f}MB{s:7.3f}x"
                     f"{size_goal:6.2f}x {verdict(s, size_goal):8}{ours.best('cpu'):9.2f}s"
                     f"{peer.best('cpu'):7.2f}s{c:6.2f}x{cpu_goal:6.2f}x {verdict(c, cpu_goal):8}"
                     f"{ours.best('wall'):6.1f}s{peer.best('wall'):6.1f}s"
                     f"{ours.best('server_cpu'):10.2f}s{ours.best('rss_kib') / 1024:8.1f}MiB")
    if "lzh" in pairs:
        ours, _, zlib6 = pairs["lzh"]
        s, c = ratio(ours.size, zlib6.size), ratio(ours.best("cpu"), zlib6.best("cpu"))
        lines.append(f"  lzh against compress2 level 6 per file (python's zlib, streams only, no "
                     f"headers): {zlib6.size / 1e6:.2f} MB, {zlib6.best('cpu'):.2f} s: size "
                     f"{s:.3f}x ({verdict(s, 1.06)}), CPU {c:.2f}x ({verdict(c, 1.0)})")
    # Ours is the first job of each row; the 7z row runs it again on both cores.
    peaks = {k: pair[0].best("rss_kib") for k, pair in pairs.items()}
    if "7z" in pairs:
        ours_one_core, _, ours, peer = pairs["7z"]
        s, w = ratio(ours.size, peer.size), ratio(ours.best("wall"), peer.best("wall"))
        lines.append(f"  7z on both cores (wall, ours as built vs 7zz -mmt=1, neither held to a "
                     f"core): size {s:.3f}x (goal 1.02x, {verdict(s, 1.02)}), wall {w:.2f}x (goal "
                     f"0.5x, {verdict(w, 0.5)}); ours used {ours.best('cpu'):.2f} s CPU, "
                     f"{ours.best('cpu') / ours.best('wall'):.2f} CPU-seconds per second, "
                     f"{ratio(ours.best('cpu'), peer.best('cpu')):.2f}x the peer's CPU")
        same = ours.output.read_bytes() == ours_one_core.output.read_bytes()
        lines.append(f"  7z archive on both cores {'the same' if same else 'NOT the same'} to the "
                     f"byte as on one core")
        peaks["7z"] = max(peaks["7z"], ours.best("rss_kib"))
    lines.append(f"  peak RSS (goal <= 64 MiB per format, on one core or both): "
                 + ", ".join(f"{k} {peaks[k] / 1024:.1f} MiB "
                             f"({verdict(peaks[k], 64 * 1024)})" for k in pairs)
                 + f"; Wine alone takes {baseline.best('rss_kib') / 1024:.1f} MiB of that, "
                 f"{baseline.best('cpu'):.2f} s CPU, {baseline.best('wall'):.2f} s wall")
    lines += check_members(pairs, corpus)
    failed = [j.name for j in jobs if any(s.status != 0 for s in j.samples)]
    if failed:
        lines.append("  exit status not 0: " + ", ".join(failed))
    return lines


# -- many files -----------------------------------------------------------------------------------

def icons_folder(cache: Path, count: int) -> Path:
    folder = cache / f"icons-{count}"
    if not (folder / ".complete").exists():
        shutil.rmtree(folder, ignore_errors=True)
        hostlike_corpus.make_icons(folder, count)
        (folder / ".complete").write_bytes(b"")
    return folder


def one_file_folder(cache: Path, icons: Path, count: int) -> Path:
    """SETTINGS.ZKF and the same icon bytes as one file under ICONS."""
    folder = cache / f"one-{count}"
    if not (folder / ".complete").exists():
        shutil.rmtree(folder, ignore_errors=True)
        (folder / "ICONS").mkdir(parents=True)
        shutil.copy2(icons / "SETTINGS.ZKF", folder / "SETTINGS.ZKF")
        with open(folder / "ICONS" / "all.ico", "wb") as whole:
            for path in sorted((icons / "ICONS").iterdir()):
                whole.write(path.read_bytes())
        (folder / ".complete").write_bytes(b"")
    return folder


def format_jobs(programs: Path, folder: Path, out: Path, tag: str):
    wine = ["wine"]

    def library(ext):
        archive = out / f"{tag}.{ext}"
        return Job(f"{tag} {ext}", driver_for(programs) + [" ".join(
            ["a", windows_path(archive), *LIBRARY_MASKS])], folder, archive, WINE_ENV)

    lzh = out / f"{tag}.LZH"
    return {"lzh": Job(f"{tag} LZH", wine + [str(programs / "LHA.exe"), "A", "-X",
                       windows_path(lzh), *PROGRAM_MASKS], folder, lzh, WINE_ENV),
            "zip": library("zip"), "7z": library("lzm")}


def files(args, runner):
    cache = args.cache
    out = args.scratch / "files"
    out.mkdir(parents=True, exist_ok=True)
    counts = [int(n) for n in os.environ.get("BACKUPM_BENCH_FILE_COUNTS", "1000 5000 20000").split()]
    if os.environ.get("BACKUPM_BENCH_50K") == "1":
        counts.append(50000)
    empty = cache / "empty"
    if not empty.exists():
        hostlike_corpus.make_icons(empty, 0)
    startup = format_jobs(args.programs, empty, out, "no-icon")
    print("files: the formats on SETTINGS.ZKF alone (their fixed cost)")
    run_interleaved(runner, list(startup.values()), args.runs)
    rows = {}
    for count in counts:
        icons = icons_folder(cache, count)
        one = one_file_folder(cache, icons, count)
        floor = Job(f"floor {count}", ["wine", str(args.programs / "floor_reader.exe"),
                    *PROGRAM_MASKS], icons, None, WINE_ENV)
        many = format_jobs(args.programs, icons, out, f"many-{count}")
        single = format_jobs(args.programs, one, out, f"one-{count}")
        peer = Job(f"7zz -t7z -mx=1 {count}", ["7zz", "a", "-t7z", "-mx=1", "-mmt=1",
                   str(out / f"7zz-{count}.7z"), "SETTINGS.ZKF", "ICONS"], icons,
                   out / f"7zz-{count}.7z")
        print(f"files: {count} icons ({sum(p.stat().st_size for p in (icons / 'ICONS').iterdir()) / 1e6:.1f} MB)")
        read = subprocess.run(floor.command, cwd=icons, env=dict(os.environ, **WINE_ENV),
                              capture_output=True, text=True).stdout.strip()
        if not read.startswith(f"files={count + 1} "):
            raise RuntimeError(f"floor_reader read {read!r} in {icons}, not {count + 1} files")
        jobs = [floor] + [j for k in many for j in (many[k], single[k])] + [peer]
        run_interleaved(runner, jobs, args.runs)
        rows[count] = (floor, many, single, peer)

    def cpu(job):  # the process tree and the wineserver: the work done for this run
        return min(x.cpu + x.server_cpu for x in job.samples)

    def wall(job):
        return job.best("wall")

    lines = [f"many small files under Wine (min of {args.runs}): ratio = the format / (floor + "
             "the same bytes as one file), goal <= 1.5x at 20 000; cpu = user+sys of the process "
             "tree + the wineserver's; net = (time - the format on SETTINGS.ZKF alone) / files, "
             "goal constant +-20%"]
    for k in ("lzh", "zip", "7z"):
        lines.append(f"  {k:3} {'files':>6} {'wall':>7} {'cpu':>7} | {'1 file':>6} {'cpu':>6} | "
                     f"{'floor':>6} {'cpu':>6} | {'ratio':>6} {'cpu':>6} | {'ms/file':>7} "
                     f"{'net':>6} {'net cpu':>7}")
        series = {"wall": {}, "cpu": {}}
        for count, (floor, many, single, _) in rows.items():
            job, one = many[k], single[k]
            series["wall"][count] = (wall(job) - wall(startup[k])) / count * 1000
            series["cpu"][count] = (cpu(job) - cpu(startup[k])) / count * 1000
            lines.append(
                f"  {'':3} {count:6} {wall(job):6.2f}s {cpu(job):6.2f}s | {wall(one):5.2f}s "
                f"{cpu(one):5.2f}s | {wall(floor):5.2f}s {cpu(floor):5.2f}s | "
                f"{ratio(wall(job), wall(floor) + wall(one)):5.2f}x "
                f"{ratio(cpu(job), cpu(floor) + cpu(one)):5.2f}x | {wall(job) / count * 1000:7.3f} "
                f"{series['wall'][count]:6.3f} {series['cpu'][count]:7.3f}")
        spreads = []
        for kind, values in series.items():
            low, high = min(values.values()), max(values.values())
            spread = (high - low) / (high + low) if high + low > 0 else float("nan")
            spreads.append(f"{kind} {low:.3f}-{high:.3f} ms, +-{spread * 100:.0f}% "
                           f"({verdict(spread, 0.20)})")
        lines.append(f"  {'':3} net time per file over {min(rows)}-{max(rows)} files: "
                     + "; ".join(spreads))
    if 20000 in rows:
        floor, many, single, peer = rows[20000]
        lines.append("  at 20 000 files, ratio to floor + one file (goal 1.5x): " + ", ".join(
            f"{k} {ratio(wall(many[k]), wall(floor) + wall(single[k])):.2f}x wall "
            f"({verdict(ratio(wall(many[k]), wall(floor) + wall(single[k])), 1.5)}), "
            f"{ratio(cpu(many[k]), cpu(floor) + cpu(single[k])):.2f}x cpu "
            f"({verdict(ratio(cpu(many[k]), cpu(floor) + cpu(single[k])), 1.5)})" for k in many))
    for count, (floor, many, single, peer) in rows.items():
        s = ratio(many["7z"].size, peer.size)
        goal = f" (goal 1.0x, {verdict(s, 1.0)})" if count == 20000 else ""
        lines.append(f"  7z of {count} icons: ours {many['7z'].size:,} B vs 7zz -mx=1 "
                     f"{peer.size:,} B: {s:.3f}x{goal}; LZH {many['lzh'].size:,} B, ZIP "
                     f"{many['zip'].size:,} B; peak RSS " + ", ".join(
                         f"{k} {many[k].best('rss_kib') / 1024:.1f} MiB" for k in many))
    return lines


# -- the whole backup -----------------------------------------------------------------------------

def spare_drive(target: Path):
    devices = Path(os.environ["WINEPREFIX"]) / "dosdevices"
    for letter in "klmnopqrstuvw":
        link = devices / f"{letter}:"
        try:
            os.symlink(target, link)
        except FileExistsError:
            continue
        return letter, link
    raise RuntimeError("no spare drive letter in the Wine prefix")


def backup(args, runner):
    corpus = args.corpus.resolve()
    data = args.scratch / "backup-data"
    out = args.scratch / "backup-peers"
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(corpus, data, symlinks=True)
    out.mkdir(parents=True, exist_ok=True)
    for program in ("backupm.exe", "LHA.exe", "7-zip64.dll"):
        shutil.copy(args.programs / program, data / program)
    letter, link = spare_drive(data)
    try:
        names = {0: "lzh", 1: "zip", 2: "7z"}
        peers = {0: ["zip", "-6", "-r", "-q", str(out / "zip6.zip"), *taken_items(corpus, True)],
                 1: ["7zz", "a", "-tzip", "-mx=5", "-mmt=1", str(out / "7zz.zip"),
                     *taken_items(corpus, False)],
                 2: ["7zz", "a", "-t7z", "-mx=1", "-mmt=1", str(out / "7zz.7z"),
                     *taken_items(corpus, False)]}
        outputs = {0: out / "zip6.zip", 1: out / "7zz.zip", 2: out / "7zz.7z"}
        results = {}
        print(f"backup: backupm.exe in {letter.upper()}:\\ ({data})")
        for round_ in range(args.runs):
            for fmt, name in names.items():
                (data / "SETTINGS.ZKF").write_bytes(
                    f"Language=EN\r\nBackup format={fmt}\r\n".encode())
                for old in data.glob("BACKUPM*"):
                    old.unlink()
                ours = runner.run(["wine", f"{letter.upper()}:\\backupm.exe"], data, WINE_ENV)
                made = sorted(data.glob("BACKUPM*"))
                size = made[0].stat().st_size if len(made) == 1 else 0
                if outputs[fmt].exists():
                    outputs[fmt].unlink()
                peer = runner.run(peers[fmt], corpus)
                results.setdefault(fmt, []).append((ours, peer, size, outputs[fmt].stat().st_size))
                print(f"  [{round_ + 1}/{args.runs}] {name}: backupm wall {ours.wall:6.2f} s cpu "
                      f"{ours.cpu:6.2f} s size {size:,} ({[p.name for p in made]}); peer wall "
                      f"{peer.wall:6.2f} s cpu {peer.cpu:6.2f} s", flush=True)
    finally:
        link.unlink()
    lines = [f"whole backup (backupm.exe under Wine, min of {args.runs} wall times) vs the same "
             "files archived by the native peer:"]
    for fmt, name in names.items():
        rows = results[fmt]
        ours_wall = min(r[0].wall for r in rows)
        peer_wall = min(r[1].wall for r in rows)
        ours_cpu = min(r[0].cpu for r in rows)
        peer_cpu = min(r[1].cpu for r in rows)
        lines.append(f"  {name:3} {' '.join(peers[fmt][:4]):22} backupm {ours_wall:6.2f} s wall "
                     f"({ours_cpu:6.2f} s CPU, {rows[-1][2] / 1e6:.2f} MB) vs peer {peer_wall:6.2f} s "
                     f"wall ({peer_cpu:6.2f} s CPU, {rows[-1][3] / 1e6:.2f} MB): wall "
                     f"{ratio(ours_wall, peer_wall):.2f}x, CPU {ratio(ours_cpu, peer_cpu):.2f}x")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("part", choices=("companions", "files", "backup"))
    parser.add_argument("--programs", type=Path, required=True,
                        help="LHA.exe, 7-zip64.dll, sz_driver.exe, floor_reader.exe, backupm.exe")
    parser.add_argument("--scratch", type=Path, required=True, help="where everything is written")
    parser.add_argument("--corpus", type=Path, help="the host-like folder (companions, backup)")
    parser.add_argument("--cache", type=Path,
                        help="where the many-files folders are kept between runs (default: scratch)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the processor the companions' CPU rows run on (default: the last)")
    parser.add_argument("--formats", nargs="+", choices=("lzh", "zip", "7z"),
                        default=["lzh", "zip", "7z"], help="the companions' rows to run")
    args = parser.parse_args(argv)
    args.programs = args.programs.resolve()
    args.scratch = args.scratch.resolve()
    args.cache = (args.cache or args.scratch / "corpora").resolve()
    if args.part != "files" and args.corpus is None:
        parser.error("companions and backup need --corpus")
    args.scratch.mkdir(parents=True, exist_ok=True)
    runner = Runner(args.scratch / "output.log")
    lines = {"companions": companions, "files": files, "backup": backup}[args.part](args, runner)
    print("\n".join(lines))
    summary = os.environ.get("BACKUPM_BENCH_SUMMARY")
    if summary:
        with open(summary, "a") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
