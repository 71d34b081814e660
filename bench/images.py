#!/usr/bin/env python3
"""Times an exchange inside a disk image against the same made by hand with mtools; one table.

Rows: a 1 GiB image whose C: is a 200 MiB FAT16 volume, and a 4 GiB image whose C: is a 2 GiB
FAT32 volume (each one MBR partition at sector 2048, made as the tests make them: a sparse file,
sfdisk, mkfs.fat with its own cluster size). Each volume is lived in: a DOS folder of small
files, C:\\VXSERVER\\SERVER.EXE (the server file of a pair made by the sample maker, a 16 MiB
tail, 10 links) split round another file, a data file larger than 1 MiB after it, a gap left by
a removed file that the new file takes, and a folder of logs after that. The loader is a host
file. kedro runs `kedro --image vm.img --yes LOADER.EXE C:\\VXSERVER\\SERVER.EXE`. The side it
is timed against is bench/by_hand.sh: mcopy out, cat of the loader and the tail (no link moves,
as the floor of a host exchange), mcopy in as SERVER$$.SWP, mren twice, one fsync of the image.
For memory, the same pair is exchanged in a host folder (`kedro LOADER.EXE SERVER.EXE`).

Each run is made on a fresh copy of the image (cp --sparse=always, flushed) made outside the
timing, the sides in turn, `runs` times (5 unless told). Shown: the median times, the median of
the run-by-run ratios kedro / by hand, the largest peak resident memory of the kedro runs in the
image and of the host-folder runs (ru_maxrss from wait4), and, for scale, the size of the
volume's FATs; then the two volumes' kedro times against each other. kedro's TMPDIR points at a
folder of the benchmark's own, which must stay empty: `kedro-measure --watch` samples its disk
usage every millisecond, it is listed after every run, and one run under strace must name it in
no call. That traced run also says where the time goes: the image's, the journal's and the
folder's calls counted and timed by phase (strace -T), beside the CPU time of an untraced run.

    bench/images.py [runs]      (bench/run.sh builds first and runs it after the host table)
"""
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys

from bench import BUILD, KEDRO, LOADER_LENGTH, MEASURE, MIB, GIB, OS_OFFSET, SAMPLES, flush, verdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BY_HAND = os.path.join(ROOT, "bench", "by_hand.sh")
WORK = os.path.join(BUILD, "bench-images")
TAIL = 16 * MIB
LINKS = 10
FIRST_SECTOR = 2048
SERVER = "C:\\VXSERVER\\SERVER.EXE"
RATIO_GOAL = 0.75
VOLUMES_GOAL = 1.10
MEMORY_SLACK_KIB = 2048
DEFAULT_RUNS = 5


class Volume:
    def __init__(self, bits, volume, image):
        self.bits, self.volume, self.image = bits, volume, image

    def label(self):
        def size(n):
            return f"{n // GIB} GiB" if n >= GIB else f"{n // MIB} MiB"
        return f"FAT{self.bits} {size(self.volume):>7} in {size(self.image)}"


VOLUMES = [Volume(16, 200 * MIB, 1 * GIB), Volume(32, 2 * GIB, 4 * GIB)]


def quiet_mtools(folder):
    """mtools for the by-hand side and for making the images: no settings of the caller's."""
    settings = os.path.join(folder, "mtoolsrc")
    open(settings, "w").close()
    return dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC=settings, HOME=folder)


def run_tool(argv, environment, given=None):
    """Runs a tool quietly (mkfs.fat warns that the volume is smaller than the disk); its words only when it fails."""
    result = subprocess.run(argv, input=given, text=True, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {result.returncode}: {result.stdout}")
    return result.stdout


def patterned(path, length, seed):
    """A file of a pattern of its own, so that no two files of the volume look alike."""
    step = 2 * seed + 1
    block = bytes((seed + n * step) & 0xFF for n in range(4096))
    with open(path, "wb") as out:
        for start in range(0, length, len(block)):
            out.write(block[:length - start])
    return path


# The files around the server file, as (DOS path, length); written in this order, so that the
# server file is split round KEEP.DAT and the new file's first clusters go where HOLE.TMP was.
FIRST_FILES = [("::/CONFIG.SYS", 310), ("::/AUTOEXEC.BAT", 1200)] + \
              [(f"::/DOS/TOOL{n:02}.EXE", 3000 + 7919 * n) for n in range(24)] + \
              [("::/VXSERVER/GAP.TMP", MIB), ("::/VXSERVER/KEEP.DAT", 300 * 1024)]
AFTER_SERVER = [("::/VXSERVER/HOLE.TMP", 6 * MIB), ("::/VXSERVER/DATA.DB", 3 * MIB + 123)] + \
               [(f"::/VXSERVER/LOGS/DAY{n:02}.LOG", 5000 + 3331 * n) for n in range(12)]
REMOVED_FIRST, REMOVED_AFTER = "::/VXSERVER/GAP.TMP", "::/VXSERVER/HOLE.TMP"
KEPT = [name for name, _ in FIRST_FILES + AFTER_SERVER if name not in (REMOVED_FIRST, REMOVED_AFTER)]


def copy_in(at, files, folder, environment, seed):
    for n, (name, length) in enumerate(files):
        source = patterned(os.path.join(folder, "piece"), length, seed + n)
        run_tool(["mcopy", "-i", at, source, name], environment)


def make_image(path, volume, server, folder, environment):
    sectors = volume.volume // 512
    with open(path, "wb") as image:
        image.truncate(volume.image)
    kind = "c" if volume.bits == 32 else "6"
    run_tool(["sfdisk", "-q", path], environment, f"label: dos\nstart={FIRST_SECTOR}, size={sectors}, type={kind}\n")
    run_tool(["mkfs.fat", "-F", str(volume.bits), "--offset", str(FIRST_SECTOR), path, str(sectors // 2)], environment)
    at = volume_at(path)
    run_tool(["mmd", "-i", at, "::/DOS", "::/VXSERVER", "::/VXSERVER/LOGS"], environment)
    copy_in(at, FIRST_FILES, folder, environment, 1)
    run_tool(["mdel", "-i", at, REMOVED_FIRST], environment)
    if volume.bits == 32:
        next_free_unknown(path)
    run_tool(["mcopy", "-i", at, server, "::/VXSERVER/SERVER.EXE"], environment)
    copy_in(at, AFTER_SERVER, folder, environment, 100)
    run_tool(["mdel", "-i", at, REMOVED_AFTER], environment)
    os.remove(os.path.join(folder, "piece"))
    chains = run_tool(["mshowfat", "-i", at, "::/VXSERVER/SERVER.EXE"], environment)
    if chains.count("<") < 2:
        sys.exit(f"the server file in {path} is in one piece: {chains}")


def next_free_unknown(path):
    """FSInfo's next free cluster set to unknown, so that mtools fills the gap from the volume's start on FAT32 too."""
    start = FIRST_SECTOR * 512
    with open(path, "r+b") as image:
        image.seek(start)
        fsinfo, = struct.unpack_from("<H", image.read(512), 48)
        image.seek(start + fsinfo * 512 + 492)
        image.write(struct.pack("<I", 0xFFFFFFFF))


def volume_at(image):
    return f"{image}@@{FIRST_SECTOR * 512}"


def fats_size(path):
    """The bytes of every FAT copy, from the volume's boot sector."""
    with open(path, "rb") as image:
        image.seek(FIRST_SECTOR * 512)
        boot = image.read(512)
    sector_bytes, = struct.unpack_from("<H", boot, 11)
    copies = boot[16]
    sectors, = struct.unpack_from("<H", boot, 22)
    if sectors == 0:
        sectors, = struct.unpack_from("<I", boot, 36)
    return copies * sectors * sector_bytes


def timed(argv, cwd, watched, environment):
    """Runs argv under the measuring helper; gives (seconds, peak resident KiB, watched folder's peak bytes)."""
    result = subprocess.run([MEASURE, "--watch", watched] + argv, cwd=cwd, stdout=subprocess.PIPE, text=True,
                            env=environment)
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {result.returncode}")
    seconds, rss, peak = result.stdout.split()
    return float(seconds), int(rss), int(peak)


def emptied(*folders):
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)


def fresh(base, run_folder, loader):
    """A new copy of the image and the loader in an empty run folder, flushed."""
    emptied(run_folder)
    image = os.path.join(run_folder, "vm.img")
    subprocess.run(["cp", "--sparse=always", base, image], check=True)
    shutil.copyfile(loader, os.path.join(run_folder, "LOADER.EXE"))
    flush([image, os.path.join(run_folder, "LOADER.EXE"), run_folder])
    return image


def staging_stays_empty(staging, used):
    left = os.listdir(staging)
    if used != 0 or left:
        sys.exit(f"kedro's TMPDIR was used ({used} bytes seen, {left} left); an exchange in an image stages nothing")


def read_back(image, name, folder, environment):
    copy = os.path.join(folder, "read-back")
    run_tool(["mcopy", "-o", "-i", volume_at(image), name, copy], environment)
    with open(copy, "rb") as read:
        return read.read()


def contents(path):
    with open(path, "rb") as read:
        return read.read()


def check_exchange(image, base, server, host_result, folder, environment):
    """After the first run: the backup is the old server file, the new one is the host exchange's, the rest as before."""
    if read_back(image, "::/VXSERVER/SERVER.OLD", folder, environment) != contents(server):
        sys.exit(f"kedro left no SERVER.OLD equal to the old server file in {image}")
    if read_back(image, "::/VXSERVER/SERVER.EXE", folder, environment) != contents(host_result):
        sys.exit(f"the new SERVER.EXE in {image} differs from the host folder exchange's")
    for name in KEPT:
        if read_back(image, name, folder, environment) != read_back(base, name, folder, environment):
            sys.exit(f"{name} in {image} changed")


def host_exchange(folder, loader, server, staging, environment):
    """The same pair exchanged in a host folder: (seconds, peak resident KiB, the new server file's path)."""
    emptied(folder)
    for source in (loader, server):
        shutil.copyfile(source, os.path.join(folder, os.path.basename(source)))
    flush([os.path.join(folder, "LOADER.EXE"), os.path.join(folder, "SERVER.EXE"), folder])
    seconds, rss, _ = timed([KEDRO, "LOADER.EXE", "SERVER.EXE"], folder, staging, environment)
    return seconds, rss, os.path.join(folder, "SERVER.EXE")


def cpu_times(argv, cwd, environment):
    """The user and system seconds of one untraced run."""
    child = subprocess.Popen(argv, cwd=cwd, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, used = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return used.ru_utime, used.ru_stime


CALL = re.compile(r"^\d+ +(\d+\.\d+) (\w+)\((.*)\) += (-?\d+)(?: [^<]*)? <(\d+\.\d+)>$")
PHASES = ["reading the volume", "new file (old read, new written)", "journal written, flushed",
          "data flushed", "metadata written, flushed", "read back", "journal removed"]


def traced(argv, cwd, environment, staging):
    """One run under strace: each phase's (wall s, image reads, bytes, writes, bytes, flushes, flush s, other s)."""
    log = os.path.join(os.path.dirname(cwd), "strace.txt")
    subprocess.run(["strace", "-f", "-ttt", "-T", "-o", log] + argv, cwd=cwd, env=environment, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(log) as lines:
        calls = [CALL.match(line.rstrip("\n")) for line in lines]
    os.remove(log)
    calls = [(float(c[1]), c[2], c[3], int(c[4]), float(c[5])) for c in calls if c]
    if any(staging in arguments for _, _, arguments, _, _ in calls):
        sys.exit(f"kedro named its TMPDIR ({staging}) in a call")
    image = journal = None
    phase, after, fsyncs_of_image = 0, None, 0
    figures = [[0.0, 0, 0, 0, 0, 0, 0.0, 0.0] for _ in PHASES]
    start, end = calls[0][0], calls[-1][0] + calls[-1][4]
    edges = [start] + [None] * len(PHASES)
    for at, name, arguments, result, took in calls:
        fd = arguments.split(",")[0]
        if after is not None:
            phase, after = after, None
        if name == "pwrite64" and fd == image and phase == 0:
            phase = 1
        elif name == "openat" and "-journal.new" in arguments:
            phase = 2
        elif name == "fsync" and fd == image:
            fsyncs_of_image += 1
            if fsyncs_of_image == 1:
                phase, after = 3, 4  # what follows the data's flush is the metadata
            else:
                phase, after = 4, 5  # and what follows the metadata's, the read back
        elif name == "unlink" and "-journal" in arguments:
            phase = 6
        if name == "openat" and '"vm.img"' in arguments:
            image = str(result)
        elif name == "openat" and "-journal.new" in arguments:
            journal = str(result)
        if edges[phase] is None:
            edges[phase] = at
        row = figures[phase]
        if fd == image and name in ("pread64", "read"):
            row[1] += 1
            row[2] += max(result, 0)
        elif fd in (image, journal) and name in ("pwrite64", "write"):
            row[3] += 1
            row[4] += max(result, 0)
        elif name in ("fsync", "fdatasync"):
            row[5] += 1
            row[6] += took
        else:
            row[7] += took
    edges[len(PHASES)] = end
    for n in reversed(range(len(PHASES))):
        if edges[n] is None:
            edges[n] = edges[n + 1]  # a phase not seen took no time
    for n in range(len(PHASES)):
        figures[n][0] = edges[n + 1] - edges[n]
    return figures, end - start


# The CPU a profile finds, in a few kinds; the first pattern that a symbol holds names its kind.
CPU_KINDS = [("crc32", ("kedro::crc32",)),
             ("FAT walks", ("FatTable", "linkedFromElsewhere", "entryInRun", "walkChain", "fat_chain", "Chain")),
             ("copies, fills", ("memmove", "memcpy", "memset")),
             ("kernel", ("[k]",))]


def profiled(argv, cwd, environment):
    """One run under perf record: each kind's share of the run's CPU, or None where perf cannot profile here."""
    data = os.path.join(os.path.dirname(cwd), "perf.data")
    if shutil.which("perf") is None:
        return None
    recorded = subprocess.run(["perf", "record", "-q", "-F", "4000", "-o", data] + argv, cwd=cwd, env=environment,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if recorded.returncode != 0:
        return None
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "--sort", "symbol", "-g", "none",
                             "-q"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    os.remove(data)
    shares = dict.fromkeys([kind for kind, _ in CPU_KINDS] + ["other"], 0.0)
    for line in report.splitlines():
        found = re.match(r"^\s*(\d+\.\d+)%\s+(.*)$", line)
        if found:
            kind = next((kind for kind, marks in CPU_KINDS if any(mark in found[2] for mark in marks)), "other")
            shares[kind] += float(found[1])
    return shares


def where_time_goes(base, run_folder, loader, staging, environment, kedro_median):
    image_argv = [KEDRO, "--image", "vm.img", "--yes", "LOADER.EXE", SERVER]
    fresh(base, run_folder, loader)
    user, system = cpu_times(image_argv, run_folder, environment)
    fresh(base, run_folder, loader)
    shares = profiled(image_argv, run_folder, environment)
    fresh(base, run_folder, loader)
    figures, total = traced(image_argv, run_folder, environment, staging)
    print(f"  where the time goes: an untraced run used {user:.3f} s user and {system:.3f} s system CPU "
          f"(the median run {kedro_median:.3f} s wall)")
    if shares:
        print("  its CPU by perf record: " + ", ".join(f"{kind} {share:.0f}%" for kind, share in shares.items()))
    print(f"  the calls by phase, one run under strace -T ({total:.3f} s traced, each call's cost inflated):")
    print(f"    {'phase':<34} {'wall ms':>8} {'reads':>7} {'MiB':>6} {'writes':>7} {'MiB':>6} {'fsyncs':>6} "
          f"{'fsync ms':>9}")
    for label, (wall, reads, read_bytes, writes, write_bytes, fsyncs, fsync_s, _) in zip(PHASES, figures):
        print(f"    {label:<34} {wall * 1000:>8.1f} {reads:>7} {read_bytes / MIB:>6.1f} {writes:>7} "
              f"{write_bytes / MIB:>6.1f} {fsyncs:>6} {fsync_s * 1000:>9.1f}")


def run_volume(folder, volume, loader, server, runs, environment):
    base = os.path.join(folder, f"fat{volume.bits}.img")
    make_image(base, volume, server, folder, environment)
    run_folder, staging, scratch = (os.path.join(folder, name) for name in ("run", "staging", "scratch"))
    host_folder = os.path.join(folder, "host")
    emptied(staging, scratch)
    kedro_environment = dict(environment, TMPDIR=staging)
    kedro_times, hand_times, ratios, host_times, rss_peak, host_peak = [], [], [], [], 0, 0
    for run in range(runs):
        seconds, rss, host_result = host_exchange(host_folder, loader, server, staging, kedro_environment)
        host_times.append(seconds)
        host_peak = max(host_peak, rss)
        image = fresh(base, run_folder, loader)
        seconds, rss, used = timed([KEDRO, "--image", "vm.img", "--yes", "LOADER.EXE", SERVER], run_folder, staging,
                                   kedro_environment)
        staging_stays_empty(staging, used)
        if run == 0:
            check_exchange(image, base, server, host_result, scratch, environment)
        kedro_times.append(seconds)
        rss_peak = max(rss_peak, rss)
        image = fresh(base, run_folder, loader)
        emptied(scratch)
        seconds, _, _ = timed([BY_HAND, image, str(FIRST_SECTOR * 512), loader, str(OS_OFFSET), scratch], run_folder,
                              scratch, environment)
        hand_times.append(seconds)
        ratios.append(kedro_times[-1] / hand_times[-1])
    figures = (statistics.median(kedro_times), statistics.median(hand_times), statistics.median(ratios), rss_peak,
               host_peak, statistics.median(host_times), fats_size(base), min(ratios), max(ratios))
    print_row(volume, figures)
    where_time_goes(base, run_folder, loader, staging, kedro_environment, figures[0])
    staging_stays_empty(staging, 0)
    os.remove(base)
    for gone in (run_folder, host_folder, scratch, staging):
        shutil.rmtree(gone)
    return figures


def make_pair(folder):
    loader, server = os.path.join(folder, "LOADER.EXE"), os.path.join(folder, "SERVER.EXE")
    subprocess.run([SAMPLES, loader, server, "--loader-length", str(LOADER_LENGTH), "--os-offset", str(OS_OFFSET),
                    "--tail-length", str(TAIL), "--links", str(LINKS)], check=True)
    return loader, server


def print_row(volume, figures):
    kedro_s, hand_s, ratio, rss, host_rss, host_s, fats, lowest, highest = figures
    memory_met = rss <= host_rss + MEMORY_SLACK_KIB
    print(f"{volume.label():<20} {kedro_s:>8.4f} {hand_s:>8.4f} {ratio:>6.2f} ({lowest:.2f}-{highest:.2f}) "
          f"<= {RATIO_GOAL:.2f} {verdict(ratio <= RATIO_GOAL):>3}  {rss / 1024:>5.1f} MiB {host_rss / 1024:>5.1f} MiB "
          f"({host_s:.4f} s) <= +2 MiB {verdict(memory_met):>3}  {fats / MIB:>4.1f} MiB", flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_RUNS
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    environment = quiet_mtools(WORK)
    loader, server = make_pair(WORK)
    print(f"{'image (C: in disk)':<20} {'kedro s':>8} {'by hand':>8} {'ratio (lowest-highest)':<22} {'goal':<8}  "
          f"{'peak RSS':>9} {'host':>9} {'(host s)':>10} {'goal':<12}  {'FATs':>8}")
    times = []
    for volume in VOLUMES:
        times.append(run_volume(WORK, volume, loader, server, runs, environment)[0])
    spread = max(times) / min(times)
    print(f"{'FAT32 / FAT16 kedro s':<20} {times[1] / times[0]:>24.2f}  larger / smaller <= {VOLUMES_GOAL:.2f} "
          f"{verdict(spread <= VOLUMES_GOAL)}")
    print(f"{runs} runs of each side per image, each on a fresh copy; medians; ratio = median of the run-by-run "
          f"kedro / by hand (bench/by_hand.sh); peak RSS = the largest ru_maxrss of the kedro runs in the image, "
          f"host = of the same pair's exchange in a host folder; kedro's TMPDIR stayed empty")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
