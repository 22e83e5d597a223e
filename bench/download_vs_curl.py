#!/usr/bin/python3
"""Download speed and memory against curl, as ratios taken in one run.

A local server (tests/support/net_servers.py on 127.0.0.1) sends a 200 MB
body with its Content-Length. Timed, each as a whole process, best of N:
  ours   download_bench --once=URL: DownloadURLToStream into a memory stream
         that grows as the bytes come (nothing reserved from the length);
  curl   curl -s -o /dev/null URL;
  curl into memory  curl -s -o FILE URL with FILE on /dev/shm, which keeps the
         body in memory as ours does and pays the same first touch of every
         page (on a loaded machine that alone costs as much as the transfer).
Peak memory (maximum resident set) of each process is read from wait4. The
body must arrive whole in both.

Usage: bench/download_vs_curl.py [path/to/download_bench] [--runs=N] [--mb=200]
"""

import os
import subprocess
import sys
import time

from peers import bench_and_runs, scratch_dir


def run_measured(cmd):
    """Wall time in ms and peak resident memory in MiB of one process."""
    t = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = (time.perf_counter() - t) * 1000
    proc.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(cmd))
    return elapsed, usage.ru_maxrss / 1024.0, out


def main():
    mb = 200
    for a in list(sys.argv[1:]):
        if a.startswith("--mb="):
            mb = int(a.split("=")[1])
            sys.argv.remove(a)
    bench, runs = bench_and_runs("download_bench")
    here = os.path.dirname(os.path.abspath(__file__))
    server_script = os.path.join(here, "..", "tests", "support", "net_servers.py")
    server = subprocess.Popen(["/usr/bin/python3", server_script, "http", "--timeout", "600"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline())
        size = mb * 1024 * 1024
        url = "http://127.0.0.1:%d/body?size=%d" % (port, size)

        ours_ms, ours_mem = float("inf"), 0.0
        curl_ms, curl_mem = float("inf"), 0.0
        shm_ms = float("inf")
        # Interleaved, so that a slow moment of the machine hits all three.
        with scratch_dir() as tmp:
            target = os.path.join(tmp, "body")
            for _ in range(runs):
                ms, mem, out = run_measured([bench, "--once=" + url])
                if int(out) != size:
                    sys.exit("ours received %s bytes of %d" % (out.strip(), size))
                ours_ms, ours_mem = min(ours_ms, ms), max(ours_mem, mem)
                ms, mem, _ = run_measured(["curl", "-s", "-o", "/dev/null", url])
                curl_ms, curl_mem = min(curl_ms, ms), max(curl_mem, mem)
                ms, _, _ = run_measured(["curl", "-s", "-o", target, url])
                shm_ms = min(shm_ms, ms)
                os.remove(target)
    finally:
        server.stdin.close()
        server.terminate()
        server.wait()

    print("%d MiB body from 127.0.0.1, best of %d" % (mb, runs))
    print("time: ours %.0f ms, curl -o /dev/null %.0f ms, ratio %.2f" % (ours_ms, curl_ms, ours_ms / curl_ms))
    print("       curl -o /dev/shm/file %.0f ms, ratio %.2f" % (shm_ms, ours_ms / shm_ms))
    print("peak memory: ours %.0f MiB (%.2f x the body), curl %.0f MiB"
          % (ours_mem, ours_mem / mb, curl_mem))


if __name__ == "__main__":
    main()
