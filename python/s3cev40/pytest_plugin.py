"""pytest plugin for the virtual S3CEV40 board (`-p s3cev40.pytest_plugin`, or
`pytest_plugins = ["s3cev40.pytest_plugin"]` in a conftest.py).

Fixtures:
  board  a fresh board just out of reset (image from --s3cev40-image, power-on clock from
         --s3cev40-rtc)
  shop   a board whose start-up dialog has been answered with the clock's date and time, the
         welcome picture up

A test may set its own clock or image: @pytest.mark.s3cev40(rtc="2018-12-21 20:39:55").
board.expect(pattern, timeout) runs until the console matches, as pytest-embedded's dut.expect.

When a test that used a board fails, its LCD (PNG), its console and the last seconds of its
audio (WAV) are written to --s3cev40-artifacts (s3cev40-artifacts/), named in the report and in
JUnit XML (testcase properties), and the console's end is shown in the report.
"""
import os
import re

import pytest

from . import Board

DEFAULT_RTC = "2018-12-21 10:04:00"
AUDIO_SECONDS = 5.0
CONSOLE_TAIL = 3000
PROMPTS = ["  - Dia: ", "  - Mes: ", "  - A\u00f1o (2 digitos): ", "  - Hora: ", "  - Minuto: ",
           "  - Segundo: "]


def pytest_addoption(parser):
    group = parser.getgroup("s3cev40", "virtual S3CEV40 board")
    group.addoption("--s3cev40-image", default=None,
                    help="firmware image (ELF) for the board fixture (default: the one built)")
    group.addoption("--s3cev40-rtc", default=DEFAULT_RTC,
                    help=f"power-on date and time, typed in the shop's dialog too ({DEFAULT_RTC})")
    group.addoption("--s3cev40-artifacts", default="s3cev40-artifacts",
                    help="folder for a failed test's LCD, console and audio")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "s3cev40(rtc=None, image=None): the board's clock and image for this test")


def _options(request):
    marker = request.node.get_closest_marker("s3cev40")
    given = dict(marker.kwargs) if marker else {}
    return (given.get("image") or request.config.getoption("--s3cev40-image"),
            given.get("rtc") or request.config.getoption("--s3cev40-rtc"))


@pytest.fixture
def board(request):
    image, rtc = _options(request)
    b = Board(image=image, rtc=rtc)
    request.node._s3cev40_board = b
    yield b


def answer_dialog(b, when):
    """Answers the start-up dialog with `when` ("YYYY-MM-DD HH:MM:SS") as the operator does,
    each answer after its question, and lets the welcome picture come up."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)", when)
    if not m:
        raise ValueError(f"{when!r} is not YYYY-MM-DD HH:MM:SS")
    year, mon, day, hour, minute, sec = (int(x) for x in m.groups())
    for prompt, value in zip(PROMPTS, (day, mon, year % 100, hour, minute, sec)):
        b.run_until(prompt, within=10)
        b.type(f"{value}\n")
    b.run(3)


@pytest.fixture
def shop(board, request):
    answer_dialog(board, _options(request)[1])
    return board


def _safe(nodeid):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    b = getattr(item, "_s3cev40_board", None)
    if b is None or not report.failed or report.when == "teardown":
        return
    folder = os.path.abspath(item.config.getoption("--s3cev40-artifacts"))
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, _safe(item.nodeid))
    files = {"lcd": base + ".lcd.png", "audio": base + ".audio.wav", "console": base + ".console.txt"}
    b.save_lcd(files["lcd"])
    b.save_audio(files["audio"], AUDIO_SECONDS)
    with open(files["console"], "wb") as f:
        f.write(b.console_bytes)
    tail = b.console[-CONSOLE_TAIL:]
    report.sections.append(("s3cev40 board", (
        f"virtual time {b.now:.3f} s; LEDs {b.leds}; digit {b.digit}; "
        f"picture {b.lcd_picture()}\nLCD: {files['lcd']}\n"
        f"audio (last {AUDIO_SECONDS:g} s): {files['audio']}\nconsole: {files['console']}\n"
        f"--- console (end) ---\n{tail}")))
    for name, path in files.items():
        item.user_properties.append((f"s3cev40.{name}", path))
    item.user_properties.append(("s3cev40.console_tail", tail))
