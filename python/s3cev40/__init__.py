"""The virtual S3CEV40 board running the checkout-queue firmware, from Python.

    from s3cev40 import Board
    b = Board(rtc="2018-12-21 10:04:00")
    b.run_until("Dia")
    b.type("21\\n12\\n18\\n10\\n4\\n0\\n")
    b.run_until("Bienvenidos")
    b.press("E"); b.press("A"); b.press("3")
    b.run_until("Pase a caja 3", within="20s")

Times are seconds (a number) or text as on the command line ("250ms", "2s", "3m"). Console
text is the firmware's ISO-8859-1 as str; what is typed must be within ISO-8859-1.
"""
import re

from ._board import Board as _Board
from ._board import BoardError, Symbol, shop_day

__all__ = ["Board", "BoardError", "Symbol", "shop_day"]

_EXPECT_SLICE = 0.02  # virtual seconds between looks at the console for a pattern
_SPECIAL = set(".^$*+?{}[]\\|()")


class Board(_Board):
    """The board the command line runs: image, media and ROM default to the ones built, the
    real-time clock to the host's local time ("YYYY-MM-DD HH:MM:SS" to set it)."""

    def expect(self, pattern, timeout=60.0):
        """Runs until the console since the last match matches `pattern` (a regular expression,
        str or compiled) within `timeout` virtual seconds, as pytest-embedded's dut.expect
        does; returns the match (over the text since the last match) and moves the mark past
        it. Raises TimeoutError naming the pattern and what the console showed."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(pattern)
        if isinstance(pattern, str) and not any(c in _SPECIAL for c in pattern):
            # A plain text: the board's own wait, exact to the byte.
            start = self.now
            text = self.run_until(pattern, within=timeout)
            match = regex.search(text)
            if match:
                return match
            raise TimeoutError(f"{pattern!r} matched by run_until but not by re ({start} s)")
        deadline = self.now + (timeout if not isinstance(timeout, str) else _seconds(timeout))
        while True:
            text = self.console_since_match
            match = regex.search(text)
            if match:
                self._advance(match.end())
                return match
            step = min(_EXPECT_SLICE, deadline - self.now)
            if step < 1e-9:
                raise TimeoutError(
                    f"expected {regex.pattern!r} within {timeout} s; the console since the "
                    f"last match: {text[-2000:]!r}")
            self.run(step)


def _seconds(text):
    units = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m|h)?", text)
    if not m:
        raise ValueError(f"{text!r} is not a time (e.g. 250ms, 2s, 1.5s, 3m, 1h)")
    return float(m.group(1)) * units[m.group(2) or "s"]
