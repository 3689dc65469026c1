"""The operator's day on the virtual board, from Python."""
import numpy as np
import pytest


def test_morning_customers_sent_to_register_three(shop):
    # The README's example: customers wait, register 3 opens and takes the first of them.
    assert shop.lcd_picture() == "INICIO"
    shop.press("E")
    shop.expect(r"\(21/12/18 10:4:\d+\) Al menos hay un cliente esperando\n", timeout=120)
    assert shop.leds == (True, True)
    assert shop.digit == 0xE
    shop.run(1)
    assert shop.lcd_picture() == "ESPERE"
    shop.press("A")
    shop.press(3)
    said = shop.run_until("Pase a caja 3\n", within="2m")
    assert "Abre la caja n\u00famero 3\nPase a caja 3\n" in said
    shop.run(1)
    assert shop.lcd_picture() == "PASE"
    assert shop.digit == 3
    state = shop.app_state()
    assert state["clientes"] is True
    assert [c["abierta"] for c in state["cajas"]] == [n == 3 for n in range(10)]
    # The announcement "caja número ... tres" plays over the music: sound in the last seconds.
    shop.run(3)
    heard = shop.audio(3)
    assert heard.shape[1] == 2 and heard.dtype == np.int16
    assert np.abs(heard.astype(np.int32)).max() > 1000


def test_closing_a_register_reports_its_statistics(shop):
    for key in ("E", "A", 5):
        shop.press(key)
    shop.run_until("Pase a caja 5\n", within="2m")
    shop.press(5)
    shop.run_until("Est\u00e1 libre la caja n\u00famero 5", within="2m")
    shop.press("C")
    shop.press(5)
    shop.expect(r"Cierra la caja n\u00famero 5\n\*+ ESTAD\u00cdSTICAS DE LA CAJA \*+\n", timeout=120)
    times = {}
    for what in ("ABIERTA POR \u00daLTIMA VEZ", "ABIERTA UNA MEDIA DE", "ATENIENDO UNA MEDIA DE"):
        h, m, s = shop.expect(what + r" : \n(\d+) horas (\d+) mins (\d+) segs", timeout=5).groups()
        times[what] = int(h) * 3600 + int(m) * 60 + int(s)
    # One opening, one service: the last opening is the mean, the service lies within it.
    assert times["ABIERTA POR \u00daLTIMA VEZ"] == times["ABIERTA UNA MEDIA DE"] > 0
    assert 0 < times["ATENIENDO UNA MEDIA DE"] < times["ABIERTA UNA MEDIA DE"]
    assert shop.app_state()["cajas"][5]["abierta"] is False
    assert shop.app_state()["cajas"][5]["aperturas"] == 1


@pytest.mark.s3cev40(rtc="2018-12-21 20:39:55")
def test_closing_time_warning_once_at_2040(shop):
    shop.expect(r"AVISO !!!!! \nEl establecimiento cerrar\u00e1 dentro de 20 minutos", timeout=10)
    shop.run(1)
    assert shop.lcd_picture() == "CERRAR"
    shop.run(70)
    assert shop.console.count("AVISO") == 1
