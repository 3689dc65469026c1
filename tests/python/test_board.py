"""The module's edges: errors as Python exceptions, memory and symbols, boards in threads."""
import subprocess
import threading
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import s3cev40
from s3cev40 import Board, BoardError

RTC = "2018-12-21 10:04:00"


@pytest.mark.parametrize("make, error, message", [
    (lambda: Board(image="/nonexistent.elf"), BoardError, "/nonexistent.elf"),
    (lambda: Board(rtc="21/12/2018"), ValueError, "YYYY-MM-DD HH:MM:SS"),
    (lambda: Board(rtc=RTC).run("3 parsecs"), ValueError, "is not a time"),
    (lambda: Board(rtc=RTC).run(-1), ValueError, "is not a time"),
    (lambda: Board(rtc=RTC).press("G"), ValueError, "not a key"),
    (lambda: Board(rtc=RTC).press(16), ValueError, "not a key"),
    (lambda: Board(rtc=RTC).button("middle"), ValueError, "left or right"),
    (lambda: Board(rtc=RTC).type("\u20ac"), UnicodeEncodeError, "latin-1"),
    (lambda: Board(rtc=RTC).symbol("no_such_symbol"), KeyError, "no_such_symbol"),
    (lambda: Board(rtc=RTC).run_until("Nunca", within="2s"), TimeoutError, "Introduzca fecha"),
])
def test_errors_are_exceptions_with_the_boards_message(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_memory_symbols_and_time():
    b = Board(rtc=RTC)
    b.run_until("  - Dia: ", within=10)
    assert 0 < b.now < 10
    cajas = b.symbol("cajas")
    assert cajas.size == 10 * 52 and not cajas.is_func
    b.write(cajas.addr + 44, (1).to_bytes(4, "little"))  # register 0 open
    assert b.read(cajas.addr + 44, 4) == (1).to_bytes(4, "little")
    assert b.app_state()["cajas"][0]["abierta"] is True
    # Before the dialog is answered the panel is dark: no picture is named.
    assert b.lcd().shape == (240, 320) and b.lcd().dtype == np.uint8
    assert b.lcd_picture() is None


def test_run_until_returns_the_console_since_the_last_match():
    b = Board(rtc=RTC)
    first = b.run_until("Introduzca fecha\n", within=10)
    second = b.run_until("  - Dia: ", within=10)
    assert first.endswith("Introduzca fecha\n") and second == "  - Dia: "
    assert b.console.endswith(first + second)


def day(rtc, out):
    b = Board(rtc=rtc)
    s3cev40.pytest_plugin.answer_dialog(b, rtc)
    for key in ("E", "A", 2, "A", 7):
        b.press(key)
    b.run(40)
    out.append((b.console_bytes, b.lcd().tobytes(), b.audio().tobytes(), b.now))


def test_boards_in_threads_run_as_one_alone():
    # Boards share nothing: four at once in threads end exactly as one run alone.
    alone = []
    day(RTC, alone)
    together = []
    threads = [threading.Thread(target=day, args=(RTC, together)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(together) == 4 and all(r == alone[0] for r in together)
    assert b"Pase a caja 7" in alone[0][0]


def test_one_board_is_driven_from_one_thread_at_a_time():
    # While one thread runs the board, another's call is refused rather than racing it. The
    # run plays the music (past the dialog) so that it lasts long enough in host time to be
    # caught: waiting at the dialog, 600 virtual seconds pass in about a millisecond.
    b = Board(rtc=RTC)
    s3cev40.pytest_plugin.answer_dialog(b, RTC)
    start = b.now
    refused = []
    t = threading.Thread(target=b.run, args=(60,))
    t.start()
    while t.is_alive() and not refused:
        try:
            b.lcd()
        except BoardError as e:
            refused.append(str(e))
    t.join()
    assert refused == ["the board is in use by another thread"]
    assert b.now == pytest.approx(start + 60, abs=1e-9)


FAILING = """
def test_operator_expects_a_register_that_never_opens(shop):
    shop.press("E")
    shop.expect("Pase a caja 9", timeout=30)
"""


def test_a_failed_test_carries_the_lcd_console_and_audio(pytester):
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("-p", "s3cev40.pytest_plugin", "--junitxml=out.xml")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*s3cev40 board*", "*Al menos hay un cliente esperando*"])
    props = {p.get("name"): p.get("value")
             for p in ET.parse(pytester.path / "out.xml").iter("property")}
    lcd = props["s3cev40.lcd"]
    from PIL import Image
    with Image.open(lcd) as im:
        assert im.size == (320, 240)
    with open(props["s3cev40.audio"], "rb") as f:
        assert f.read(4) == b"RIFF"
    assert "Al menos hay un cliente esperando" in props["s3cev40.console_tail"]


def test_shop_day_on_an_image_without_its_state_says_why(tmp_path, capsys):
    stripped = tmp_path / "stripped.elf"
    subprocess.run(["arm-none-eabi-objcopy", "--strip-all", s3cev40._board.DEFAULT_FIRMWARE,
                    str(stripped)], check=True)
    status = s3cev40.shop_day(1, duration="1s", out=str(tmp_path / "day"), image=str(stripped))
    assert status == 2
    err = capsys.readouterr().err
    assert str(stripped) in err and "cajas" in err
    assert not (tmp_path / "day").exists()
