"""A fleet of shop days on Dask: each seed's day at the shop (as --shop-day SEED runs it) as a
task, on a local cluster (one worker per core) or on a running Dask scheduler; or many firmware
images each checked against one scenario script.

    python3 -m s3cev40.fleet --seeds 1-64 --duration 2h --out fleet
    python3 -m s3cev40.fleet --seeds 1-8 --scheduler tcp://127.0.0.1:8786 --out fleet
    python3 -m s3cev40.fleet --images builds/ --script tests/scenarios/tienda.scn --out check

The images and the script travel with the tasks, so a worker needs only this package. Into
--out go each day's report folder (day-SEED/, as --shop-report writes it) or each image's
result (image-NAME/), and summary.md: one row per day or image, the worst first, and plots
across the days (gnuplot). A task whose worker was lost is run again by Dask on another worker;
the summary names each one that ran more than once.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EVENT_TOPIC = "s3cev40-fleet"
DAY_START = "2018-12-21 08:45:00"
SCRIPT_RTC = "2018-12-21 10:04:00"


# ---- What runs on a worker -----------------------------------------------------------------

def _started(key):
    """Tells the scheduler a task started here (a task started twice was run again)."""
    try:
        from distributed import get_worker
        w = get_worker()
        w.log_event(EVENT_TOPIC, {"key": key, "worker": w.address, "pid": os.getpid()})
    except (ImportError, ValueError):
        pass


def _write_inputs(folder, files):
    paths = {}
    for name, data in files.items():
        if data is None:
            paths[name] = None
            continue
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        paths[name] = path
    return paths


def _read_outputs(folder):
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


def run_day(seed, duration, start, images, run):
    """One seed's day on a fresh board: its result and the report folder's files."""
    import s3cev40
    _started(f"{run}/day-{seed}")
    with tempfile.TemporaryDirectory(prefix="s3cev40-day-") as tmp:
        paths = _write_inputs(os.path.join(tmp, "in"), images)
        out = os.path.join(tmp, "day")
        t0 = time.monotonic()
        status = s3cev40.shop_day(seed, duration=duration, out=out, start=start,
                                  image=paths["firmware.elf"], media=paths["media.bin"],
                                  rom=paths["loader.bin"])
        wall = time.monotonic() - t0
        files = _read_outputs(out)
    result = parse_report(files.get("report.md", b"").decode("utf-8", "replace"))
    result.update(seed=seed, status=status, wall=wall)
    return result, files


def run_script(name, image, script_name, script_files, media, rom, rtc, run):
    """One image against the scenario on a fresh board: its result and the files it left."""
    import s3cev40
    _started(f"{run}/image-{name}")
    with tempfile.TemporaryDirectory(prefix="s3cev40-image-") as tmp:
        paths = _write_inputs(os.path.join(tmp, "in"), {"image.elf": image, "media.bin": media,
                                                        "loader.bin": rom})
        scripts = os.path.join(tmp, "script")
        _write_inputs(scripts, script_files)
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        t0 = time.monotonic()
        cwd = os.getcwd()
        os.chdir(out)  # files a script writes go beside its result
        try:
            b = s3cev40.Board(image=paths["image.elf"], media=paths["media.bin"],
                              rom=paths["loader.bin"], rtc=rtc)
            status, message = b.run_script(os.path.join(scripts, script_name))
            b.save_lcd("lcd.png")
            with open("console.txt", "wb") as f:
                f.write(b.console_bytes)
            now = b.now
        except s3cev40.BoardError as e:
            status, message, now = 2, str(e) + "\n", 0.0
        finally:
            os.chdir(cwd)
        wall = time.monotonic() - t0
        files = _read_outputs(out)
    return {"image": name, "status": status, "message": message.strip(), "virtual": now,
            "wall": wall}, files


# ---- The day's report ----------------------------------------------------------------------

def parse_report(text):
    """The figures of a day's report.md the summary shows."""
    r = {"checks": 0, "failed": None, "lost": None, "stack": None, "stack_mode": None,
         "guest_errors": None, "virtual": None, "failures": []}
    m = re.search(r"\*\*Result: \w+\*\*, (\d+) failed checks; (\d+) invariant checks.*?, (\d+) "
                  r"table comparisons, (\d+) console texts checked, (\d+) statistics checked; "
                  r"(\d+) guest errors", text)
    if m:
        failed, *checks, guest = (int(x) for x in m.groups())
        r.update(failed=failed, checks=sum(checks), guest_errors=guest)
    m = re.search(r"Ran (\d+) virtual s", text)
    if m:
        r["virtual"] = int(m.group(1))
    m = re.search(r"\| events dropped \(queue full at 255\) \| (\d+) \|", text)
    if m:
        r["lost"] = int(m.group(1))
    for mode, used in re.findall(r"^\| (\w+) \| 0x[0-9a-f]+ \| \d+ \| \d+ bytes \| ([0-9.]+)%",
                                 text, re.M):
        if r["stack"] is None or float(used) > r["stack"]:
            r["stack"], r["stack_mode"] = float(used), mode
    m = re.search(r"## Failed checks\n\n```\n(.*?)```", text, re.S)
    if m:
        r["failures"] = m.group(1).splitlines()
    return r


# ---- The client ----------------------------------------------------------------------------

def seed_list(text):
    seeds = []
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+))?\s*", part)
        if not m or (m.group(2) and int(m.group(2)) < int(m.group(1))):
            raise argparse.ArgumentTypeError(f"'{text}' is not seeds like 1-64 or 1,5,9-12")
        lo = int(m.group(1))
        seeds.extend(range(lo, int(m.group(2) or lo) + 1))
    return sorted(set(seeds))


def _read(path):
    if path is None:
        return None
    with open(path, "rb") as f:
        return f.read()


def _digest(data):
    return hashlib.sha256(data).hexdigest()[:12] if data else "-"


class Progress:
    """Days done, failed checks so far and a bar, on one line of a terminal (a line each
    otherwise)."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.done, self.failed, self.stream = total, 0, 0, stream
        self.tty = stream.isatty()

    def step(self, what, failed):
        self.done += 1
        self.failed += failed
        width = 30
        filled = width * self.done // max(self.total, 1)
        line = (f"[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} done, "
                f"{self.failed} failed checks so far ({what})")
        self.stream.write(("\r" + line + "\x1b[K") if self.tty else line + "\n")
        if self.tty and self.done == self.total:
            self.stream.write("\n")
        self.stream.flush()


def _client(args):
    from distributed import Client, LocalCluster
    if args.scheduler:
        return Client(args.scheduler), None, f"the scheduler at {args.scheduler}"
    workers = args.workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=40)
    return Client(cluster), cluster, f"a local cluster of {workers} workers"


def _run_id():
    return f"fleet-{os.getpid()}-{time.time_ns()}"


def _runs(client, run, keys):
    """How many times each task of this run started, and where (the workers' start events)."""
    runs = {k: [] for k in keys}
    for _, msg in client.get_events(EVENT_TOPIC):
        key = msg.get("key", "")
        if key.startswith(run + "/") and key[len(run) + 1:] in runs:
            runs[key[len(run) + 1:]].append(msg["worker"])
    return runs


def _save(out, folder, files):
    dest = os.path.join(out, folder)
    shutil.rmtree(dest, ignore_errors=True)
    for name, data in files.items():
        path = os.path.join(dest, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def run_fleet(args):
    from distributed import as_completed
    images = {"firmware.elf": _read(args.image), "media.bin": _read(args.media),
              "loader.bin": _read(args.rom)}
    os.makedirs(args.out, exist_ok=True)
    run = _run_id()
    client, cluster, where = _client(args)
    try:
        [shared] = client.scatter([images], broadcast=True)
        futures = {client.submit(run_day, s, args.duration, args.start, shared, run,
                                 key=f"{run}/day-{s}"): s
                   for s in args.seeds}
        progress = Progress(len(futures))
        results = []
        t0 = time.monotonic()
        for fut in as_completed(futures):
            seed = futures[fut]
            try:
                result, files = fut.result()
            except Exception as e:  # the day could not run at all
                result, files = {"seed": seed, "status": 2, "error": f"{type(e).__name__}: {e}",
                                 "failed": None, "wall": 0.0}, {}
            _save(args.out, f"day-{seed}", files)
            results.append(result)
            progress.step(f"seed {seed}", result.get("failed") or 0)
        elapsed = time.monotonic() - t0
        runs = _runs(client, run, [f"day-{s}" for s in args.seeds])
    finally:
        client.close()
        if cluster:
            cluster.close()
    write_day_summary(args, results, runs, where, elapsed, images)
    return 0 if all(r["status"] == 0 for r in results) else 1


def run_images(args):
    from distributed import as_completed
    names = sorted(n for n in os.listdir(args.images) if n.endswith(".elf"))
    if not names:
        sys.exit(f"s3cev40.fleet: no *.elf image in {args.images}")
    script_dir = os.path.dirname(os.path.abspath(args.script))
    script_files = {}
    for root, _, files in os.walk(script_dir):
        for n in files:
            if n.endswith((".scn", ".png", ".wav")):
                p = os.path.join(root, n)
                script_files[os.path.relpath(p, script_dir)] = _read(p)
    os.makedirs(args.out, exist_ok=True)
    run = _run_id()
    client, cluster, where = _client(args)
    try:
        [media, rom, scripts] = client.scatter([_read(args.media), _read(args.rom), script_files],
                                               broadcast=True)
        futures = {}
        for n in names:
            name = n[:-len(".elf")]
            futures[client.submit(run_script, name, _read(os.path.join(args.images, n)),
                                  os.path.basename(args.script), scripts, media, rom, args.rtc,
                                  run, key=f"{run}/image-{name}")] = name
        progress = Progress(len(futures))
        results = []
        t0 = time.monotonic()
        for fut in as_completed(futures):
            result, files = fut.result()
            _save(args.out, f"image-{futures[fut]}", files)
            results.append(result)
            progress.step(futures[fut], result["status"] != 0)
        elapsed = time.monotonic() - t0
        runs = _runs(client, run, [f"image-{n}" for n in futures.values()])
    finally:
        client.close()
        if cluster:
            cluster.close()
    write_image_summary(args, results, runs, where, elapsed)
    return 0 if all(r["status"] == 0 for r in results) else 1


# ---- The summary ---------------------------------------------------------------------------

def _cell(v, fmt="{}"):
    return "-" if v is None else fmt.format(v)


def _reruns(runs):
    lines = []
    for key, workers in sorted(runs.items()):
        if len(workers) > 1:
            lines.append(f"- {key}: ran {len(workers)} times; a worker was lost while it ran "
                         f"({', '.join(workers[:-1])}), and it was run again on {workers[-1]}; "
                         "the result above is that last run's")
    return lines


def write_day_summary(args, results, runs, where, elapsed, images):
    def badness(r):
        return (r["status"] == 0, -(r.get("failed") or 0), -(r.get("lost") or 0),
                -(r.get("stack") or 0.0), r["seed"])
    rows = sorted(results, key=badness)
    failed_days = sum(r["status"] != 0 for r in rows)
    total_failed = sum(r.get("failed") or 0 for r in rows)
    day_wall = sum(r["wall"] for r in rows)
    lines = [
        "# A fleet of shop days", "",
        f"{len(rows)} days of {args.duration} from {args.start}, seeds {args.seeds[0]} to "
        f"{args.seeds[-1]}; image {_digest(images['firmware.elf'])}, media "
        f"{_digest(images['media.bin'])}, loader {_digest(images['loader.bin'])} (sha256).", "",
        f"**{len(rows) - failed_days} days passed, {failed_days} failed**; {total_failed} failed "
        "checks in all.", "",
        f"Wall time: ran on {where}: {elapsed:.1f} s for the fleet, {day_wall:.1f} s of days "
        f"({day_wall / elapsed if elapsed else 0:.1f} days at once on average).", "",
        "## Days, the worst first", "",
        "| seed | result | checks | failed checks | events lost | stack high-water | guest errors "
        "| wall time |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        result = "passed" if r["status"] == 0 else ("FAILED" if r["status"] == 1 else "ERROR")
        stack = (f"{r['stack']:.1f}% ({r['stack_mode']})" if r.get("stack") is not None else "-")
        lines.append(f"| [{r['seed']}](day-{r['seed']}/report.md) | {result} | "
                     f"{_cell(r.get('checks'))} | {_cell(r.get('failed'))} | "
                     f"{_cell(r.get('lost'))} | {stack} | {_cell(r.get('guest_errors'))} | "
                     f"{r['wall']:.1f} s |")
    failing = [r for r in rows if r.get("failures") or r.get("error")]
    if failing:
        lines += ["", "## Failed checks", ""]
        for r in failing:
            for f in (r.get("failures") or [r.get("error")])[:10]:
                lines.append(f"- seed {r['seed']}: {f}")
    again = _reruns(runs)
    if again:
        lines += ["", "## Days run again", ""] + again
    plots = _plot(args.out, sorted(results, key=lambda r: r["seed"]))
    if plots:
        lines += ["", "## Across the seeds", ""] + [f"![{t}]({f})" for f, t in plots]
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"s3cev40.fleet: {len(rows) - failed_days} of {len(rows)} days passed, "
          f"{total_failed} failed checks; summary in {os.path.join(args.out, 'summary.md')}")


def _plot(out, rows):
    """gnuplot's pictures of the figures per seed, as the day report draws its own."""
    if not rows or shutil.which("gnuplot") is None:
        return []
    with open(os.path.join(out, "seeds.dat"), "w") as f:
        f.write("# seed checks failed lost stack_percent wall_s\n")
        for r in rows:
            f.write(f"{r['seed']} {r.get('checks') or 0} {r.get('failed') or 0} "
                    f"{r.get('lost') or 0} {r.get('stack') or 0} {r['wall']:.3f}\n")
    plots = [("failed_checks.png", "Failed checks per seed", 3),
             ("events_lost.png", "Events lost per seed (queue full)", 4),
             ("stack_high_water.png", "Stack high-water per seed (% of the mode's room)", 5),
             ("wall_time.png", "Wall time per day (s)", 6)]
    script = ["set terminal pngcairo size 900,320 font ',10'", "set grid", "set key off",
              "set xlabel 'seed'", "set yrange [0:*]", "set style fill solid 0.6"]
    for name, title, col in plots:
        script += [f"set output '{name}'", f'set title "{title}"',
                   f"plot 'seeds.dat' using 1:{col} with boxes"]
    with open(os.path.join(out, "seeds.gp"), "w") as f:
        f.write("\n".join(script) + "\n")
    done = subprocess.run(["gnuplot", "seeds.gp"], cwd=out, capture_output=True)
    return [(n, t) for n, t, _ in plots] if done.returncode == 0 else []


def write_image_summary(args, results, runs, where, elapsed):
    rows = sorted(results, key=lambda r: (r["status"] == 0, -r["status"], r["image"]))
    failed = sum(r["status"] != 0 for r in rows)
    lines = [
        "# Firmware images against one scenario", "",
        f"{len(rows)} images from {args.images} against {args.script}.", "",
        f"**{len(rows) - failed} passed, {failed} failed.**", "",
        f"Wall time: ran on {where}: {elapsed:.1f} s.", "",
        "## Images, the failed first", "",
        "| image | result | virtual time | what the scenario reported | wall time |",
        "|---|---|---|---|---|",
    ]
    for r in rows:
        result = {0: "passed", 1: "FAILED"}.get(r["status"], "ERROR")
        what = r["message"].replace("|", "\\|").replace("\n", "<br>") or "-"
        lines.append(f"| [{r['image']}](image-{r['image']}/console.txt) | {result} | "
                     f"{r['virtual']:.1f} s | {what} | {r['wall']:.1f} s |")
    again = _reruns(runs)
    if again:
        lines += ["", "## Images run again", ""] + again
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"s3cev40.fleet: {len(rows) - failed} of {len(rows)} images passed; summary in "
          f"{os.path.join(args.out, 'summary.md')}")


def main(argv=None):
    from . import _board
    p = argparse.ArgumentParser(prog="python3 -m s3cev40.fleet", description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", type=seed_list, help="shop days to run: 1-64, 1,5,9-12")
    p.add_argument("--duration", default="24h", help="virtual time of each day (2h, 30m; 24h)")
    p.add_argument("--start", default=DAY_START, help=f"date and time typed at start-up ({DAY_START})")
    p.add_argument("--images", help="folder of firmware images (*.elf) to check against --script")
    p.add_argument("--script", help="scenario every image of --images runs")
    p.add_argument("--rtc", default=SCRIPT_RTC, help=f"power-on clock for --script ({SCRIPT_RTC})")
    p.add_argument("--image", default=_board.DEFAULT_FIRMWARE, help="firmware image of the days")
    p.add_argument("--media", default=_board.DEFAULT_MEDIA, help="media RAM image")
    p.add_argument("--rom", default=_board.DEFAULT_ROM, help="loader ROM")
    p.add_argument("--out", required=True, help="folder of the reports and summary.md")
    p.add_argument("--scheduler", help="a running Dask scheduler (tcp://HOST:8786); default: a "
                   "local cluster")
    p.add_argument("--workers", type=int, help="workers of the local cluster (one per core)")
    args = p.parse_args(argv)
    if bool(args.images) != bool(args.script):
        p.error("--images and --script go together")
    if not args.images and not args.seeds:
        p.error("give --seeds, or --images with --script")
    if args.media and not os.path.exists(args.media) and args.media == _board.DEFAULT_MEDIA:
        args.media = None
    for name in ("image", "media", "rom", "script"):
        path = getattr(args, name)
        if path and not os.path.isfile(path):
            p.error(f"--{name} '{path}': no such file")
    return run_images(args) if args.images else run_fleet(args)


if __name__ == "__main__":
    sys.exit(main())
