"""Renders page 1 of a Letter PDF at 150 DPI as a whole process: our
pdf_render_bench --once (load the engine, read, render, write the bitmap as
a BMP) against `pdftoppm -r 150 -f 1 -l 1 -cropbox` writing a PPM (each
writes the picture in the layout it has in memory), best of N runs
each in the same run; prints both times and the ratio (target: at most
1.15). Also prints the in-process time of ReadPDFStream and each process's
CPU time and page faults (fresh pixel buffers and libraries to map are
where a whole process loses time beside the drawing itself).

usage: /usr/bin/python3 bench/pdf_render_vs_pdftoppm.py [BENCH] [--runs=N]
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import best_of, bench_and_runs, bench_runs, scratch_dir  # noqa: E402

# Text, shapes, a gradient and a scanned-looking image: a typical page.
PAGE = r"""%!PS
<< /PageSize [612 792] >> setpagedevice
/Times-Roman findfont 11 scalefont setfont
0 1 55 { /i exch def 50 740 i 12 mul sub moveto
  (The quick brown fox jumps over the lazy dog; 0123456789, again and again.) show } for
gsave 0.2 0.4 0.8 setrgbcolor 72 72 moveto 300 200 lineto 500 80 lineto closepath fill grestore
gsave 4 setlinewidth 1 0 0 setrgbcolor 306 396 120 0 360 arc stroke grestore
/s 4096 string def 0 1 4095 { s exch rand 255 and put } for
gsave 400 500 translate 150 150 scale 64 64 8 [64 0 0 64 0 0] { s } image grestore
showpage
"""

# The page drawn 20 times (the random image data differs from page to page,
# the work does not).
PAGE_LOOP = PAGE.replace(
    "<< /PageSize [612 792] >> setpagedevice\n", "<< /PageSize [612 792] >> setpagedevice\n20 {\n") + "} repeat\n"


def main():
    bench, runs = bench_and_runs("pdf_render_bench", runs=7)
    with scratch_dir() as d:
        ps, pdf = os.path.join(d, "page.ps"), os.path.join(d, "page.pdf")
        with open(ps, "w") as f:
            f.write(PAGE)
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", pdf, ps],
                       check=True)
        ours_out, peer_out = os.path.join(d, "ours.bmp"), os.path.join(d, "peer.ppm")

        ours_cmd = [bench, "--once=" + pdf]
        peer_cmd = ["pdftoppm", "-r", "150", "-f", "1", "-l", "1", "-cropbox", pdf]

        def ours():
            with open(ours_out, "wb") as out:
                subprocess.run(ours_cmd, check=True, stdout=out)

        def peer():
            with open(peer_out, "wb") as out:
                subprocess.run(peer_cmd, check=True, stdout=out)

        def usage(cmd):
            # Least CPU time (ms) of a few runs, and the page faults.
            cpu, faults = float("inf"), 0
            for _ in range(5):
                with open(os.devnull, "wb") as out:
                    child = subprocess.Popen(cmd, stdout=out)
                    _, status, use = os.wait4(child.pid, 0)
                if status != 0:
                    raise RuntimeError("%s failed" % cmd[0])
                cpu, faults = min(cpu, (use.ru_utime + use.ru_stime) * 1e3), use.ru_minflt
            return cpu, faults

        ours(), peer()
        with open(ours_out, "rb") as a, open(peer_out, "rb") as b:
            x, y = a.read(), b.read()
        ours_size = (int.from_bytes(x[18:22], "little"), abs(int.from_bytes(x[22:26], "little", signed=True)))
        same_size = b"%d %d" % ours_size == y.split(b"\n", 2)[1]
        # Alternate the two so that both meet the same state of the machine.
        t_ours, t_peer = float("inf"), float("inf")
        for _ in range(runs):
            t_ours = min(t_ours, best_of(1, ours))
            t_peer = min(t_peer, best_of(1, peer))
        ours_use, peer_use = usage(ours_cmd), usage(peer_cmd)
        # The same page 20 times in one document, every page written to a
        # file by each side: the one-time costs (start, loading the engine)
        # spread over the pages.
        ps20, pdf20 = os.path.join(d, "pages.ps"), os.path.join(d, "pages.pdf")
        with open(ps20, "w") as f:
            f.write(PAGE_LOOP)
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", pdf20, ps20],
                       check=True)
        # Pages go to memory-backed files where there are any, so that disk
        # write-back does not time one side more than the other.
        pages_root = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else d)
        ours_dir, peer_dir = os.path.join(pages_root, "ours"), os.path.join(pages_root, "peer")
        os.mkdir(ours_dir), os.mkdir(peer_dir)

        def ours20():
            subprocess.run([bench, "--pages=" + pdf20, "--out=" + ours_dir], check=True)

        def peer20():
            subprocess.run(["pdftoppm", "-r", "150", "-cropbox", pdf20, os.path.join(peer_dir, "p")], check=True)

        t20_ours, t20_peer = float("inf"), float("inf")
        try:
            for _ in range(max(5, runs // 2)):
                t20_ours = min(t20_ours, best_of(1, ours20))
                t20_peer = min(t20_peer, best_of(1, peer20))
        finally:
            shutil.rmtree(pages_root, ignore_errors=True)
        best, _ = bench_runs(bench, 3, ["--pdf=" + pdf])
        inproc = next(iter(best.values()))
    print("page 1 of a Letter PDF at 150 DPI (1275 x 1650), whole process, best of %d" % runs)
    print("  ours (pdf_render_bench --once): %8.1f ms" % t_ours)
    print("  pdftoppm -r 150:                %8.1f ms" % t_peer)
    print("  ratio ours / pdftoppm:          %8.2f  (target <= 1.15)" % (t_ours / t_peer))
    print("  in process (ReadPDFStream):     %8.1f ms" % inproc)
    print("  CPU time, page faults: ours    %8.1f ms %7d" % ours_use)
    print("                         pdftoppm %8.1f ms %7d" % peer_use)
    print("  same picture size:", same_size)
    print("the same page 20 times in one document, every page to a file, best of several")
    print("  ours (pdf_render_bench --pages):  %8.1f ms  (%.1f ms a page)" % (t20_ours, t20_ours / 20))
    print("  pdftoppm -r 150:                  %8.1f ms  (%.1f ms a page)" % (t20_peer, t20_peer / 20))
    print("  ratio ours / pdftoppm:            %8.2f  (target <= 1.15)" % (t20_ours / t20_peer))


if __name__ == "__main__":
    main()
