#!/usr/bin/python3
"""Raw stream form and hash speed, as ratios taken in one run.

A 24-bit 6000 x 4000 image:
  save+load  the raw form saved into a new memory stream and loaded back
             (raw_form_bench Raw/SaveLoad) against writing the same number of
             bytes into a new memory stream in one piece (Raw/CopyBytes); and
             the same with stream and target memory already in place
             (Raw/SaveLoadWarm) against one memcpy of the bytes into a stream
             that has the room (Raw/CopyBytesWarm), the strictest floor;
  hash       the full MD5 hash of the rows (Raw/Hash) against
             `openssl dgst -md5` over the same bytes in a file on /dev/shm
             (the whole process, start-up and reading included); the two
             digests must agree.
Each time is the best of several runs; the machines are shared, so only ratios
taken in one run mean anything.

Usage: bench/raw_form_vs_copy.py [path/to/raw_form_bench] [--runs=N]
"""

import os
import subprocess
import sys

from peers import bench_and_runs, best_of, our_times, scratch_dir


def main():
    bench, runs = bench_and_runs("raw_form_bench")
    ours = our_times(bench, runs)

    with scratch_dir() as tmp:
        data = os.path.join(tmp, "rows.bin")
        our_digest = subprocess.run([bench, "--write-hash-input=" + data], check=True, capture_output=True,
                                    text=True).stdout.strip()
        command = ["openssl", "dgst", "-md5", "-r", data]
        their_digest = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()[0]
        if their_digest != our_digest:
            sys.exit("digests differ: ours %s, openssl %s" % (our_digest, their_digest))
        openssl = best_of(runs, lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL))
        size = os.path.getsize(data)

    print("24-bit 6000 x 4000, %d bytes of rows" % size)
    print("save+load, new stream: %.1f ms, one copy into a new stream %.1f ms, ratio %.2f"
          % (ours["SaveLoad"], ours["CopyBytes"], ours["SaveLoad"] / ours["CopyBytes"]))
    print("save+load, memory in place: %.1f ms, one memcpy into a ready stream %.1f ms, ratio %.2f"
          % (ours["SaveLoadWarm"], ours["CopyBytesWarm"], ours["SaveLoadWarm"] / ours["CopyBytesWarm"]))
    print("full MD5 hash: %.1f ms, openssl dgst -md5 %.1f ms, ratio %.2f"
          % (ours["Hash"], openssl, ours["Hash"] / openssl))


if __name__ == "__main__":
    main()
