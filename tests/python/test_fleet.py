"""The fleet of shop days on Dask: the same summary on a local cluster and on a scheduler with
workers on loopback (one of them lost mid-day), and many images against one scenario."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

import s3cev40._board as built
from s3cev40.fleet import EVENT_TOPIC

SEEDS = "1-4"
DURATION = "5m"
SCENARIO = os.path.join(os.path.dirname(__file__), "..", "scenarios", "tienda.scn")


def fleet(*args):
    return subprocess.Popen([sys.executable, "-m", "s3cev40.fleet", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish(proc, timeout=400):
    out, _ = proc.communicate(timeout=timeout)
    return proc.returncode, out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def comparable(summary):
    """The summary without what may differ from one run to the next: wall times, where the
    days ran, and the note on days run again."""
    summary = re.sub(r"\n## Days run again\n.*?(?=\n## |\Z)", "", summary, flags=re.S)
    lines = []
    for line in summary.splitlines():
        if line.startswith("Wall time:"):
            continue
        lines.append(re.sub(r"\| [0-9.]+ s \|$", "|", line))
    return "\n".join(lines)


@pytest.fixture
def loopback(tmp_path):
    """A Dask scheduler and workers on 127.0.0.1: two that stay, and a spare to be lost."""
    port = free_port()
    procs = {}
    logs = tmp_path / "dask-logs"
    logs.mkdir()

    def start(name, *cmd):
        log = open(logs / f"{name}.log", "w")
        procs[name] = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)

    start("scheduler", "dask-scheduler", "--host", "127.0.0.1", "--port", str(port),
          "--no-dashboard")
    address = f"tcp://127.0.0.1:{port}"
    for name in ("worker-1", "worker-2", "spare"):
        start(name, "dask-worker", address, "--name", name, "--nthreads", "1", "--no-nanny",
              "--no-dashboard", "--host", "127.0.0.1")
    from distributed import Client
    client = Client(address, timeout=60)
    client.wait_for_workers(3, timeout=120)
    yield address, client, procs
    client.close()
    for p in procs.values():
        if p.poll() is None:
            p.terminate()
    for p in procs.values():
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()


def lose_spare_mid_day(client, procs, within=300):
    """Loses the spare worker in the middle of a day: as soon as it says it started one, it is
    stopped where it is (a day may take well under a second), then killed. Returns the days it
    held (started, running or queued) and its address."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        spare = [a for a, w in client.scheduler_info()["workers"].items() if w["name"] == "spare"]
        started = [m["key"] for _, m in client.get_events(EVENT_TOPIC)
                   if spare and m.get("worker") == spare[0]]
        if started:
            procs["spare"].send_signal(signal.SIGSTOP)
            days = set(started) | set(client.processing(spare).get(spare[0], []))
            procs["spare"].send_signal(signal.SIGKILL)
            procs["spare"].wait()
            return {re.search(r"day-\d+$", d).group(0) for d in days}, spare[0]
        time.sleep(0.01)
    raise AssertionError("the spare worker never took a day")


def test_same_days_on_a_local_cluster_and_on_loopback_workers(tmp_path, loopback):
    address, client, procs = loopback
    local = fleet("--seeds", SEEDS, "--duration", DURATION, "--out", str(tmp_path / "local"),
                  "--workers", "4")
    remote = fleet("--seeds", SEEDS, "--duration", DURATION, "--out", str(tmp_path / "remote"),
                   "--scheduler", address)
    held, spare = lose_spare_mid_day(client, procs)
    local_status, local_out = finish(local)
    remote_status, remote_out = finish(remote)
    assert local_status == 0, local_out
    assert remote_status == 0, remote_out
    assert "4/4 done, 0 failed checks so far" in local_out
    one = (tmp_path / "local" / "summary.md").read_text()
    other = (tmp_path / "remote" / "summary.md").read_text()
    assert comparable(one) == comparable(other)
    # Every day's row is there, with its checks counted.
    rows = re.findall(r"^\| \[(\d+)\]\(day-\d+/report.md\) \| passed \| (\d+) \| 0 \| 0 \|",
                      one, re.M)
    assert sorted(int(s) for s, _ in rows) == [1, 2, 3, 4] and all(int(c) > 0 for _, c in rows)
    # The day the lost worker was running was run again, and the summary says so.
    again = re.findall(r"^- (day-\d+): ran 2 times; a worker was lost while it ran \((.*?)\)",
                       other, re.M)
    assert again and {day for day, _ in again} <= held and all(w == spare for _, w in again)
    assert "Days run again" not in one
    for seed in range(1, 5):
        assert (tmp_path / "remote" / f"day-{seed}" / "report.md").is_file()


def test_images_against_one_scenario(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    shutil.copy(built.DEFAULT_FIRMWARE, images / "good.elf")
    # A build whose call to the register says something else.
    elf = open(built.DEFAULT_FIRMWARE, "rb").read()
    assert elf.count(b"Pase a caja") == 1
    (images / "broken.elf").write_bytes(elf.replace(b"Pase a caja", b"Pase a cajX"))
    status, out = finish(fleet("--images", str(images), "--script", SCENARIO,
                               "--out", str(tmp_path / "out"), "--workers", "2"))
    assert status == 1, out
    summary = (tmp_path / "out" / "summary.md").read_text()
    rows = re.findall(r"^\| \[(\w+)\]\(image-\w+/console.txt\) \| (\w+) \| .*? \| (.*?) \|",
                      summary, re.M)
    assert [(name, result) for name, result, _ in rows] == [("broken", "FAILED"),
                                                             ("good", "passed")]
    assert "Pase a caja 3" in rows[0][2]
    assert (tmp_path / "out" / "image-good" / "console.txt").read_bytes().count(
        b"Pase a caja 3\n") == 2
