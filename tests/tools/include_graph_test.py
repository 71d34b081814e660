#!/usr/bin/env python3
"""tools/include_graph.py --check on small trees: one whose includes all run down passes, and
one with an include that runs up and one that runs sideways fails naming both.

    include_graph_test.py TOOL
"""

import subprocess
import sys
import tempfile
from pathlib import Path


def tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(tool, src):
    return subprocess.run([sys.executable, tool, "--check", str(src)], capture_output=True, text=True)


def main():
    tool = sys.argv[1]
    failures = []
    down = {
        "cli/main.cpp": '#include "swap/install.h"\n#include "platform/system/system_platform.h"\n',
        "swap/install.h": '#include "records/records.h"\n',
        "records/records.h": '#include <string>\n',
        "platform/system/system_platform.cpp": '#include "platform/linux/linux_file.h"\n'
                                               '#include "platform/windows/win32_console.h"\n',
        "platform/linux/linux_file.h": '#include "platform/disk_image/host_file.h"\n',
        "platform/windows/win32_console.h": '#include "platform/console.h"\n',
        "platform/disk_image/host_file.h": '#include "platform/platform.h"\n#include "block_device.h"\n',
        "platform/disk_image/block_device.h": "",
        "platform/platform.h": "",
        "platform/console.h": "",
    }
    wrong = dict(down)
    wrong["platform/disk_image/fat_volume.cpp"] = '#include "platform/platform.h"\n\n#include "platform/linux/linux_file.h"\n'
    wrong["platform/windows/win32_file.cpp"] = '#include "platform/linux/linux_file.h"\n'
    wrong["records/records.cpp"] = '#include "run/swap_job.h"\n'
    with tempfile.TemporaryDirectory() as folder:
        good, bad = Path(folder) / "good", Path(folder) / "bad"
        tree(good, down)
        tree(bad, wrong)
        result = check(tool, good)
        if result.returncode != 0 or result.stderr:
            failures.append("a tree whose includes run down: %d\n%s" % (result.returncode, result.stderr))
        if "src/platform/system -> src/platform/linux (1), src/platform/windows (1)" not in result.stdout:
            failures.append("the graph lacks the system room's edges:\n" + result.stdout)
        result = check(tool, bad)
        expected = [
            'src/platform/disk_image/fat_volume.cpp:3: #include "platform/linux/linux_file.h" runs up, '
            "from src/platform/disk_image to src/platform/linux above it",
            'src/platform/windows/win32_file.cpp:1: #include "platform/linux/linux_file.h" runs sideways, '
            "between src/platform/windows and src/platform/linux",
            'src/records/records.cpp:1: #include "run/swap_job.h" runs up, from src/records to src/run above it',
        ]
        if result.returncode != 1:
            failures.append("a tree with wrong includes exits %d" % result.returncode)
        for line in expected:
            if line not in result.stderr.splitlines():
                failures.append("not named: " + line + "\n" + result.stderr)
        if len(result.stderr.splitlines()) != len(expected) + 1:
            failures.append("more than the wrong includes named:\n" + result.stderr)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("the include graph's check passes the ordered tree and names each wrong include")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
