#!/usr/bin/python3
"""The Python module's speed (run from a build tree with the module built):

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [cli|threads|fleet ...]

cli      the busy shop (bench/busy_shop.scn, then registers 3 and 5 reporting themselves free
         in turn while customers wait) for 600 virtual s: Board.run and Board.press beside the
         program (s3cev40-sim --script) running the same session; the best of three each
         (goal: the module within 5% of the program)
threads  8 boards in 8 threads of one process beside one board alone, 60 virtual s of the busy
         shop each: the throughput in virtual s per wall s (goal: 8 threads >= 7x one)
fleet    shop days on a local Dask cluster (one worker per core) beside one day alone: the
         aggregate of virtual s per wall s (goal: >= 0.9 x workers x one day)

Each prints its figures and whether the goal is met; on a shared machine the figures vary with
the load of the others.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import s3cev40
from s3cev40 import fleet

HERE = os.path.dirname(os.path.abspath(__file__))
BUSY = os.path.join(HERE, "busy_shop.scn")
CYCLE_S = 20  # register 3 then 5 report free, each press followed by 9.65 s


def cycles(n):
    return "".join("press 3\nrun 9650ms\npress 5\nrun 9650ms\n" for _ in range(n))


def board_session(seconds):
    b = s3cev40.Board(rtc="2018-12-21 10:04:00", audio_seconds=0)
    status, message = b.run_script(BUSY)
    if status:
        sys.exit(f"bench_python: the shop did not open: {message}")
    for _ in range(seconds // CYCLE_S):
        b.press(3)
        b.run(9.65)
        b.press(5)
        b.run(9.65)
    return b


def bench_cli(args):
    sim = os.path.join(args.build, "sim", "s3cev40-sim")
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "session.scn")
        with open(script, "w") as f:
            f.write(open(BUSY).read() + cycles(args.seconds // CYCLE_S))
        cli, module = [], []
        for _ in range(3):
            t0 = time.perf_counter()
            subprocess.run([sim, "--fast", "--console", "none", "--rtc", "2018-12-21 10:04:00",
                            "--script", script], check=True)
            cli.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            board_session(args.seconds)
            module.append(time.perf_counter() - t0)
    ratio = min(module) / min(cli)
    print(f"busy shop, {args.seconds} virtual s: program {min(cli):.2f} s, Board {min(module):.2f} s"
          f" (best of 3); the module takes {ratio:.3f}x the program's time "
          f"(goal <= 1.05: {'met' if ratio <= 1.05 else 'missed'})")
    return ratio <= 1.05


def bench_threads(args):
    def timed(n):
        threads = [threading.Thread(target=board_session, args=(args.seconds,)) for _ in range(n)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return n * args.seconds / (time.perf_counter() - t0)

    one = max(timed(1) for _ in range(2))
    many = max(timed(args.threads) for _ in range(2))
    print(f"busy shop, {args.seconds} virtual s a board: 1 board {one:.0f} virtual s/s, "
          f"{args.threads} boards in threads {many:.0f} virtual s/s: {many / one:.2f}x "
          f"(goal >= {0.875 * args.threads:g}x: "
          f"{'met' if many / one >= 0.875 * args.threads else 'missed'}; {os.cpu_count()} cores)")
    return many / one >= 0.875 * args.threads


def bench_fleet(args):
    workers = args.workers or os.cpu_count()
    seeds = f"1-{args.days or workers}"
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        s3cev40.shop_day(1, duration=args.duration, out=os.path.join(tmp, "alone"), plots=False)
        alone = time.perf_counter() - t0
        t0 = time.perf_counter()
        status = fleet.main(["--seeds", seeds, "--duration", args.duration, "--workers",
                             str(workers), "--out", os.path.join(tmp, "fleet")])
        together = time.perf_counter() - t0
    days = len(fleet.seed_list(seeds))
    gain = days * alone / together
    goal = 0.9 * workers
    print(f"shop days of {args.duration}: one alone {alone:.1f} s; {days} on {workers} workers "
          f"{together:.1f} s (cluster start-up included): {gain:.2f} days' worth at once "
          f"(goal >= {goal:.1f}: {'met' if gain >= goal else 'missed'}); status {status}")
    return gain >= goal


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("which", nargs="*", default=["cli", "threads", "fleet"])
    p.add_argument("--build", default="build", help="build tree with sim/s3cev40-sim (build)")
    p.add_argument("--seconds", type=int, default=None, help="virtual s of the busy shop")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--workers", type=int, default=None)
    p.add_argument("--days", type=int, default=None, help="days of the fleet (one per worker)")
    p.add_argument("--duration", default="30m", help="virtual time of each fleet day (30m)")
    args = p.parse_args()
    met = True
    for which in args.which:
        a = argparse.Namespace(**vars(args))
        a.seconds = args.seconds or (600 if which == "cli" else 60)
        met &= {"cli": bench_cli, "threads": bench_threads, "fleet": bench_fleet}[which](a)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
