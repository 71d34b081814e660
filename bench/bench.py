#!/usr/bin/env python3
"""Times a loader exchange against two baselines doing the same work.

For each sample pair (server tails of about 1, 16 and 256 MiB; link chains of 10 and of
100,000 nodes) it runs, in turn, the full exchange (on fresh copies of the inputs, made
outside the timing) and two baselines that write the same bytes:
- the system's tools: `cat LOADER TAIL > NEW`, a flush of NEW to disk, and a rename;
- the floor of that I/O (`kedro-floor`): one process that makes the new file with in-kernel
  copies (copy_file_range), flushes it and makes the two renames an exchange makes.
It prints the median times, the medians of the pair-by-pair ratios exchange / baseline
and exchange / floor, and each side's peak resident memory.

    bench/run.sh [runs]        (builds first; default 5 runs of each side per pair)
"""
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEDRO = os.path.join(ROOT, "build", "kedro")
SAMPLES = os.path.join(ROOT, "build", "kedro-samples")
MEASURE = os.path.join(ROOT, "build", "kedro-measure")
FLOOR = os.path.join(ROOT, "build", "kedro-floor")
WORK = os.path.join(ROOT, "build", "bench-data")
MIB = 1024 * 1024
LOADER_LENGTH = 70000
OS_OFFSET = 60000


def timed(argv, cwd):
    """Runs argv under the measuring helper; gives (seconds, peak resident KiB)."""
    result = subprocess.run([MEASURE] + argv, cwd=cwd, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {result.returncode}")
    seconds, rss = result.stdout.split()
    return float(seconds), int(rss)


def make_pair(folder, tail, links):
    os.makedirs(folder, exist_ok=True)
    loader = os.path.join(folder, "LOADER.EXE")
    server = os.path.join(folder, "SERVER.EXE")
    subprocess.run([SAMPLES, loader, server, "--loader-length", str(LOADER_LENGTH), "--os-offset", str(OS_OFFSET),
                    "--tail-length", str(tail), "--links", str(links)], check=True)
    tail_file = os.path.join(folder, "TAIL")
    with open(server, "rb") as source, open(tail_file, "wb") as target:
        source.seek(OS_OFFSET)
        shutil.copyfileobj(source, target, 1 << 20)
    return loader, server, tail_file


def fresh_inputs(run_folder, loader, server):
    shutil.rmtree(run_folder, ignore_errors=True)
    os.makedirs(run_folder)
    shutil.copyfile(loader, os.path.join(run_folder, "LOADER.EXE"))
    shutil.copyfile(server, os.path.join(run_folder, "SERVER.EXE"))
    subprocess.run(["sync"], check=True)


def run_pair(folder, loader, server, tail_file, runs):
    exchange_times, baseline_times, floor_times, ratios, floor_ratios = [], [], [], [], []
    exchange_rss, baseline_rss = 0, 0
    run_folder = os.path.join(folder, "run")
    for _ in range(runs):
        fresh_inputs(run_folder, loader, server)
        seconds, rss = timed([KEDRO, "LOADER.EXE", "SERVER.EXE"], run_folder)
        exchange_times.append(seconds)
        exchange_rss = max(exchange_rss, rss)

        for name in ("NEW", "DONE"):
            if os.path.exists(os.path.join(run_folder, name)):
                os.remove(os.path.join(run_folder, name))
        subprocess.run(["sync"], check=True)
        script = f'cat "{loader}" "{tail_file}" > NEW && sync NEW && mv -n NEW DONE'
        seconds, rss = timed(["/bin/sh", "-c", script], run_folder)
        baseline_times.append(seconds)
        baseline_rss = max(baseline_rss, rss)
        ratios.append(exchange_times[-1] / baseline_times[-1])

        fresh_inputs(run_folder, loader, server)
        seconds, _ = timed([FLOOR, "LOADER.EXE", "SERVER.EXE", str(OS_OFFSET)], run_folder)
        floor_times.append(seconds)
        floor_ratios.append(exchange_times[-1] / floor_times[-1])
    return {
        "exchange": statistics.median(exchange_times),
        "baseline": statistics.median(baseline_times),
        "floor": statistics.median(floor_times),
        "ratio": statistics.median(ratios),
        "floor_ratio": statistics.median(floor_ratios),
        "exchange_rss": exchange_rss,
        "baseline_rss": baseline_rss,
    }


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    shutil.rmtree(WORK, ignore_errors=True)
    print(f"{'tail':>8} {'links':>7} {'exchange s':>11} {'baseline s':>11} {'floor s':>9} {'ratio':>6} "
          f"{'/floor':>6} {'exchange RSS':>13} {'baseline RSS':>13}")
    for tail_mib in (1, 16, 256):
        for links in (10, 100_000):
            folder = os.path.join(WORK, f"{tail_mib}-{links}")
            loader, server, tail_file = make_pair(folder, tail_mib * MIB, links)
            figures = run_pair(folder, loader, server, tail_file, runs)
            print(f"{tail_mib:>5} MiB {links:>7} {figures['exchange']:>11.4f} {figures['baseline']:>11.4f} "
                  f"{figures['floor']:>9.4f} {figures['ratio']:>6.2f} {figures['floor_ratio']:>6.2f} "
                  f"{figures['exchange_rss'] / 1024:>9.1f} MiB "
                  f"{figures['baseline_rss'] / 1024:>9.1f} MiB", flush=True)
            shutil.rmtree(folder)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
