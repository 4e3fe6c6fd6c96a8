#!/usr/bin/env python3
"""Runs a command and samples the memory of its whole process tree.

    tree_memory.py REPORT -- COMMAND...

Every few milliseconds the resident memory of every process below COMMAND
(COMMAND itself left out: it is /usr/bin/time in run_benchmarks.sh) is
summed. REPORT gets two numbers in KiB: the largest sum seen over the whole
tree, and the largest sum seen over one job, a job being one child of the
tree's first process together with everything below it (xargs -P runs each
command line as one such child, a pipeline and all). The exit status is
COMMAND's.
"""
import os
import subprocess
import sys
import time

PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
INTERVAL = 0.005


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(p) for p in f.read().split())
    except OSError:
        pass
    return found


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_KIB
    except (OSError, IndexError, ValueError):
        return 0


def subtree_kib(pid):
    total = resident_kib(pid)
    for child in children(pid):
        total += subtree_kib(child)
    return total


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: tree_memory.py REPORT -- COMMAND...")
    report = sys.argv[1]
    process = subprocess.Popen(sys.argv[3:])
    peak_total = 0
    peak_job = 0
    while process.poll() is None:
        total = 0
        for first in children(process.pid):
            total += resident_kib(first)
            for job in children(first):
                size = subtree_kib(job)
                peak_job = max(peak_job, size)
                total += size
        peak_total = max(peak_total, total)
        time.sleep(INTERVAL)
    with open(report, "w") as f:
        f.write(f"{peak_total} {peak_job}\n")
    sys.exit(process.returncode)


if __name__ == "__main__":
    main()
