#!/usr/bin/env python3
"""Times a loader exchange against the floor of the same work and prints one table.

Rows: forward chains (each link points further into the file) of 1 MiB/10 links,
16 MiB/100,000, 256 MiB/100,000, 64 MiB/1,000,000 (a node every 64 bytes) and 1 GiB/10 where
the disk has room; shuffled chains (the same nodes in file order, visited in random order) of
256 MiB/100,000 and 64 MiB/1,000,000; and the start of `kedro --version`.

The floor of an exchange (`kedro-floor`) is one process that makes the new file with in-kernel
copies (copy_file_range), flushes it and makes the two renames an exchange makes: the same
bytes moved, with no checks, no records and no link walk. The floor of `--version` is a
trivial C program built in the same build with the same flags (`kedro-trivial`).

Each row runs the two sides in turn, `runs` times (each exchange on fresh copies of the inputs,
made and flushed outside the timing); `--version` and its floor start VERSION_STARTS times
each. Shown: the medians of the times, the median of the run-by-run ratios kedro / floor, and
the largest peak resident memory of the kedro runs (the child's ru_maxrss, taken by
`kedro-measure` from wait4), each beside its goal.

    bench/run.sh [runs]        (builds first; default 5 runs of each side per row)
"""
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
KEDRO = os.path.join(BUILD, "kedro")
SAMPLES = os.path.join(BUILD, "kedro-samples")
MEASURE = os.path.join(BUILD, "kedro-measure")
FLOOR = os.path.join(BUILD, "kedro-floor")
TRIVIAL = os.path.join(BUILD, "kedro-trivial")
WORK = os.path.join(BUILD, "bench-data")
MIB = 1024 * 1024
GIB = 1024 * MIB
LOADER_LENGTH = 70000
OS_OFFSET = 60000
SHUFFLE_SEED = 1
VERSION_STARTS = 200
# An exchange keeps the inputs' copies, the new file and the backup side by side; the pair
# itself lies beside them.
ROOM_PER_TAIL_BYTE = 4


class Row:
    def __init__(self, shape, tail, links, step=0, ratio_goal=None, flat_memory=False):
        self.shape, self.tail, self.links, self.step = shape, tail, links, step
        self.ratio_goal, self.flat_memory = ratio_goal, flat_memory

    def label(self):
        size = f"{self.tail // GIB} GiB" if self.tail >= GIB else f"{self.tail // MIB} MiB"
        return f"{self.shape:<8} {size:>7} / {self.links:>9,}"


ROWS = [
    Row("forward", 1 * MIB, 10, ratio_goal=1.05),
    Row("forward", 16 * MIB, 100_000, ratio_goal=1.05),
    Row("forward", 256 * MIB, 100_000, ratio_goal=1.05),
    Row("forward", 64 * MIB, 1_000_000, step=64, ratio_goal=1.05, flat_memory=True),
    Row("forward", 1 * GIB, 10, ratio_goal=1.05),
    Row("shuffled", 256 * MIB, 100_000, ratio_goal=1.25),
    Row("shuffled", 64 * MIB, 1_000_000, step=64, flat_memory=True),
]
VERSION_GOAL = 1.10
FLAT_MEMORY_SLACK_KIB = 1024


def timed(argv, cwd):
    """Runs argv under the measuring helper; gives (seconds, peak resident KiB)."""
    result = subprocess.run([MEASURE] + argv, cwd=cwd, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {result.returncode}")
    seconds, rss = result.stdout.split()
    return float(seconds), int(rss)


def flush(paths):
    for path in paths:
        descriptor = os.open(path, os.O_RDONLY)
        os.fsync(descriptor)
        os.close(descriptor)


def make_pair(folder, row):
    os.makedirs(folder, exist_ok=True)
    loader = os.path.join(folder, "LOADER.EXE")
    server = os.path.join(folder, "SERVER.EXE")
    argv = [SAMPLES, loader, server, "--loader-length", str(LOADER_LENGTH), "--os-offset", str(OS_OFFSET),
            "--tail-length", str(row.tail), "--links", str(row.links), "--link-step", str(row.step)]
    if row.shape == "shuffled":
        argv += ["--shuffle", str(SHUFFLE_SEED)]
    subprocess.run(argv, check=True)
    return loader, server


def fresh_inputs(run_folder, loader, server):
    shutil.rmtree(run_folder, ignore_errors=True)
    os.makedirs(run_folder)
    copies = [os.path.join(run_folder, "LOADER.EXE"), os.path.join(run_folder, "SERVER.EXE")]
    shutil.copyfile(loader, copies[0])
    shutil.copyfile(server, copies[1])
    flush(copies + [run_folder])


def run_exchanges(folder, loader, server, runs):
    kedro_times, floor_times, ratios, peak = [], [], [], 0
    run_folder = os.path.join(folder, "run")
    for _ in range(runs):
        fresh_inputs(run_folder, loader, server)
        seconds, rss = timed([KEDRO, "LOADER.EXE", "SERVER.EXE"], run_folder)
        kedro_times.append(seconds)
        peak = max(peak, rss)
        fresh_inputs(run_folder, loader, server)
        seconds, _ = timed([FLOOR, "LOADER.EXE", "SERVER.EXE", str(OS_OFFSET)], run_folder)
        floor_times.append(seconds)
        ratios.append(kedro_times[-1] / floor_times[-1])
    return statistics.median(kedro_times), statistics.median(floor_times), statistics.median(ratios), peak


def run_starts(starts):
    kedro_times, floor_times, ratios, peak = [], [], [], 0
    for _ in range(5):  # the programs' pages into the cache first
        timed([KEDRO, "--version"], BUILD)
        timed([TRIVIAL], BUILD)
    for _ in range(starts):
        seconds, rss = timed([KEDRO, "--version"], BUILD)
        kedro_times.append(seconds)
        peak = max(peak, rss)
        seconds, _ = timed([TRIVIAL], BUILD)
        floor_times.append(seconds)
        ratios.append(kedro_times[-1] / floor_times[-1])
    return statistics.median(kedro_times), statistics.median(floor_times), statistics.median(ratios), peak


def verdict(met):
    return "yes" if met else "no"


def print_row(label, figures, ratio_goal, memory_goal_kib):
    kedro_s, floor_s, ratio, peak = figures
    ratio_text = f"<= {ratio_goal:.2f} {verdict(ratio <= ratio_goal):>3}" if ratio_goal else "shown"
    memory_text = ""
    if memory_goal_kib is not None:
        memory_text = f"<= {memory_goal_kib / 1024:.1f} MiB {verdict(peak <= memory_goal_kib):>3}"
    print(f"{label:<30} {kedro_s:>9.4f} {floor_s:>9.4f} {ratio:>6.2f}  {ratio_text:<11}  "
          f"{peak / 1024:>6.1f} MiB  {memory_text}".rstrip(), flush=True)


def room_for(row):
    """None when the disk holds the row's files, else why the row is skipped."""
    free = shutil.disk_usage(WORK).free
    needed = ROOM_PER_TAIL_BYTE * row.tail
    if free >= needed:
        return None
    return f"skipped: {free / GIB:.1f} GiB free in {WORK}, {needed / GIB:.1f} GiB needed"


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    print(f"{'row (chain, tail / links)':<30} {'kedro s':>9} {'floor s':>9} {'ratio':>6}  {'goal':<11}  "
          f"{'peak RSS':>10}  goal")
    reference_peak = None
    for row in ROWS:
        reason = room_for(row)
        if reason:
            print(f"{row.label():<30} {reason}", flush=True)
            continue
        folder = os.path.join(WORK, f"{row.shape}-{row.tail}-{row.links}")
        loader, server = make_pair(folder, row)
        figures = run_exchanges(folder, loader, server, runs)
        shutil.rmtree(folder)
        if reference_peak is None:
            reference_peak = figures[3]  # the 10-link row's, which comes first
        memory_goal = reference_peak + FLAT_MEMORY_SLACK_KIB if row.flat_memory else None
        print_row(row.label(), figures, row.ratio_goal, memory_goal)
    print_row("--version (floor: trivial C)", run_starts(VERSION_STARTS), VERSION_GOAL, None)
    print(f"{runs} runs of each side per row, {VERSION_STARTS} starts of each for --version; medians; ratio = "
          f"median of the run-by-run kedro / floor; peak RSS = the largest of the kedro runs' ru_maxrss")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
