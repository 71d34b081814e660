#!/usr/bin/env python3
"""Times an exchange inside a disk image against the same made by hand with mtools; one table.

Rows: a 1 GiB image whose C: is a 200 MiB FAT16 volume, and a 4 GiB image whose C: is a 2 GiB
FAT32 volume (each one MBR partition at sector 2048, made as the tests make them: a sparse file,
sfdisk, mkfs.fat with its own cluster size), each holding C:\\VXSERVER\\SERVER.EXE, the server
file of a pair made by the sample maker (a 16 MiB tail, 10 links); the loader is a host file.
kedro runs `kedro --image vm.img --yes LOADER.EXE C:\\VXSERVER\\SERVER.EXE`. The side it is timed
against is bench/by_hand.sh: mcopy out, cat of the loader and the tail (no link moves, as the
floor of a host exchange), mcopy in, mren twice, one fsync of the image.

Each run is made on a fresh copy of the image (cp --sparse=always, flushed) made outside the
timing, the two sides in turn, `runs` times (11 unless told). Shown: the median times, the
median of the run-by-run ratios kedro / by hand, the largest peak resident memory of the kedro
runs (ru_maxrss from wait4, so the largest of kedro and the mtools programs it ran), the largest
staging folder seen (kedro's TMPDIR points at a folder of the benchmark's own, whose disk usage,
allocated blocks as du counts them, `kedro-measure --watch` samples every millisecond) and, for
scale, the size of the volume's FATs; then the two volumes' kedro times against each other.

    bench/images.py [runs]      (bench/run.sh builds first and runs it after the host table)
"""
import os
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
RATIO_GOAL = 1.50
VOLUMES_GOAL = 1.10
DEFAULT_RUNS = 11  # a run of each side takes well under a second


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


def make_image(path, volume, server, environment):
    sectors = volume.volume // 512
    with open(path, "wb") as image:
        image.truncate(volume.image)
    kind = "c" if volume.bits == 32 else "6"
    run_tool(["sfdisk", "-q", path], environment, f"label: dos\nstart={FIRST_SECTOR}, size={sectors}, type={kind}\n")
    run_tool(["mkfs.fat", "-F", str(volume.bits), "--offset", str(FIRST_SECTOR), path, str(sectors // 2)], environment)
    at = f"{path}@@{FIRST_SECTOR * 512}"
    run_tool(["mmd", "-i", at, "::/VXSERVER"], environment)
    run_tool(["mcopy", "-i", at, server, "::/VXSERVER/SERVER.EXE"], environment)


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


def fresh(base, run_folder, staging):
    """A new copy of the image in an empty run folder, flushed, and an empty staging folder."""
    for folder in (run_folder, staging):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    image = os.path.join(run_folder, "vm.img")
    subprocess.run(["cp", "--sparse=always", base, image], check=True)
    flush([image, run_folder])
    return image


def backup_is_old_server(image, server, environment, folder):
    copy = os.path.join(folder, "SERVER.OLD")
    run_tool(["mcopy", "-i", f"{image}@@{FIRST_SECTOR * 512}", "::/VXSERVER/SERVER.OLD", copy], environment)
    with open(copy, "rb") as backup, open(server, "rb") as original:
        return backup.read() == original.read()


def run_volume(folder, volume, loader, server, runs, environment):
    base = os.path.join(folder, f"fat{volume.bits}.img")
    make_image(base, volume, server, environment)
    run_folder, staging = os.path.join(folder, "run"), os.path.join(folder, "staging")
    kedro_times, hand_times, ratios, rss_peak, staging_peak = [], [], [], 0, 0
    kedro_environment = dict(os.environ, TMPDIR=staging)
    for run in range(runs):
        image = fresh(base, run_folder, staging)
        shutil.copyfile(loader, os.path.join(run_folder, "LOADER.EXE"))
        flush([os.path.join(run_folder, "LOADER.EXE")])
        seconds, rss, used = timed([KEDRO, "--image", "vm.img", "--yes", "LOADER.EXE", SERVER], run_folder, staging,
                                   kedro_environment)
        if run == 0 and not backup_is_old_server(image, server, environment, folder):
            sys.exit(f"kedro left no SERVER.OLD equal to the old server file in {image}")
        kedro_times.append(seconds)
        rss_peak, staging_peak = max(rss_peak, rss), max(staging_peak, used)
        image = fresh(base, run_folder, staging)
        seconds, _, _ = timed([BY_HAND, image, str(FIRST_SECTOR * 512), loader, str(OS_OFFSET), staging], run_folder,
                              staging, environment)
        hand_times.append(seconds)
        ratios.append(kedro_times[-1] / hand_times[-1])
    figures = (statistics.median(kedro_times), statistics.median(hand_times), statistics.median(ratios), rss_peak,
               staging_peak, fats_size(base))
    os.remove(base)
    shutil.rmtree(run_folder)
    return figures


def make_pair(folder):
    loader, server = os.path.join(folder, "LOADER.EXE"), os.path.join(folder, "SERVER.EXE")
    subprocess.run([SAMPLES, loader, server, "--loader-length", str(LOADER_LENGTH), "--os-offset", str(OS_OFFSET),
                    "--tail-length", str(TAIL), "--links", str(LINKS)], check=True)
    return loader, server


def print_row(volume, figures):
    kedro_s, hand_s, ratio, rss, staging, fats = figures
    print(f"{volume.label():<26} {kedro_s:>9.4f} {hand_s:>9.4f} {ratio:>6.2f}  "
          f"<= {RATIO_GOAL:.2f} {verdict(ratio <= RATIO_GOAL):>3}  {rss / 1024:>6.1f} MiB  "
          f"{staging / MIB:>8.1f} MiB  {fats / MIB:>6.1f} MiB", flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_RUNS
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    environment = quiet_mtools(WORK)
    loader, server = make_pair(WORK)
    print(f"{'image (C: in disk)':<26} {'kedro s':>9} {'by hand':>9} {'ratio':>6}  {'goal':<11}  {'peak RSS':>10}  "
          f"{'staging':>12}  {'FATs':>10}")
    times = []
    for volume in VOLUMES:
        figures = run_volume(WORK, volume, loader, server, runs, environment)
        print_row(volume, figures)
        times.append(figures[0])
    spread = max(times) / min(times)
    print(f"{'FAT32 / FAT16 kedro s':<26} {times[1] / times[0]:>26.2f}  larger / smaller <= {VOLUMES_GOAL:.2f} "
          f"{verdict(spread <= VOLUMES_GOAL)}")
    print(f"{runs} runs of each side per image, each on a fresh copy; medians; ratio = median of the run-by-run "
          f"kedro / by hand (bench/by_hand.sh); peak RSS = the largest ru_maxrss of the kedro runs (mtools "
          f"included); staging = the largest disk usage seen of kedro's TMPDIR")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
