#!/usr/bin/env python3
"""Writes the placeholder pictures (assets/pictures/*.svg) and sound clips
(assets/clips/*.wav) that the screen designs name.

Simple but legible: every picture says what it is. Run it again after adding
a name; it overwrites the files it owns and leaves every other file alone.

    python3 tools/make_placeholder_art.py
"""

import math
import os
import struct
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PICTURES = os.path.join(ROOT, "assets", "pictures")
CLIPS = os.path.join(ROOT, "assets", "clips")

# Kinds in the fixed order of the report sprite names, with their letter, a
# symbol for the picture and a colour.
KINDS = [
    ("Bos", "~", "#2f6fd0"),   # water
    ("Iki", "2", "#2e9e5b"),   # two-cell piece
    ("Uc", "3", "#d4a106"),    # three-cell piece
    ("Dort", "4", "#e06a00"),  # four-cell piece
    ("Bes", "5", "#c62828"),   # seven-cell piece
]

FONT = "font-family='DejaVu Sans, Arial, sans-serif' font-weight='bold'"


def svg(width, height, body):
    return ("<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' viewBox='0 0 %d %d'>\n"
            "%s\n</svg>\n" % (width, height, width, height, body))


def text(x, y, size, content, fill="#ffffff", anchor="middle", stroke=None):
    outline = ""
    if stroke:
        outline = " stroke='%s' stroke-width='%g' paint-order='stroke'" % (stroke, size / 8)
    return ("<text x='%g' y='%g' font-size='%g' %s fill='%s' text-anchor='%s' "
            "dominant-baseline='central'%s>%s</text>" % (x, y, size, FONT, fill, anchor, outline,
                                                        content))


def tile(fill, inner=""):
    return svg(100, 100, "<rect x='2' y='2' width='96' height='96' rx='10' fill='%s' "
               "stroke='#0b1a30' stroke-width='3'/>%s" % (fill, inner))


def report_sprite(kinds):
    # Three discs in the fixed kind order: the salvo's content as a whole.
    body = "<rect x='2' y='2' width='96' height='96' rx='10' fill='#1b2a44' " \
           "stroke='#0b1a30' stroke-width='3'/>"
    for i, k in enumerate(kinds):
        _, symbol, colour = KINDS[k]
        cx = 20 + 30 * i
        body += "<circle cx='%d' cy='55' r='14' fill='%s' stroke='#ffffff' stroke-width='2'/>" % (
            cx, colour)
        body += text(cx, 56, 18, symbol)
    return svg(100, 100, body)


def shot_number(n):
    # Drawn over a tile, in its top-left corner; the rest stays clear.
    return svg(100, 100, text(8, 20, 26, str(n), fill="#ffffff", anchor="start", stroke="#000000"))


def panel(fill, title):
    return svg(900, 600, "<rect x='4' y='4' width='892' height='592' rx='40' fill='%s' "
               "stroke='#ffffff' stroke-width='8'/>%s" % (fill, text(450, 90, 64, title)))


def bar(fill):
    return svg(1080, 100, "<rect width='1080' height='100' fill='%s'/>" % fill)


def button(fill):
    return svg(300, 120, "<rect x='3' y='3' width='294' height='114' rx='24' fill='%s' "
               "stroke='#ffffff' stroke-width='5'/>" % fill)


def mode_picture(label, symbol, fill):
    return svg(300, 300, "<circle cx='150' cy='150' r='140' fill='%s' stroke='#ffffff' "
               "stroke-width='10'/>%s%s" % (fill, text(150, 130, 120, symbol),
                                            text(150, 235, 44, label)))


def cells(coords, colour, unit=20, ox=0, oy=0):
    return "".join("<rect x='%d' y='%d' width='%d' height='%d' fill='%s' stroke='#0b1a30' "
                   "stroke-width='2'/>" % (ox + c * unit, oy + r * unit, unit, unit, colour)
                   for r, c in coords)


def fleet_legend():
    # The fleet: the seven-cell cross, the four, two threes and three twos.
    body = "<rect width='600' height='200' rx='20' fill='#13213a'/>"
    besli = [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (0, 3), (2, 3)]
    body += cells(besli, KINDS[4][2], 24, 20, 28)
    body += cells([(0, c) for c in range(4)], KINDS[3][2], 24, 170, 40)
    body += cells([(0, c) for c in range(3)], KINDS[2][2], 24, 290, 40)
    body += cells([(0, c) for c in range(3)], KINDS[2][2], 24, 290, 100)
    for i in range(3):
        body += cells([(0, 0), (0, 1)], KINDS[1][2], 24, 390 + 64 * i, 70)
    for x, label in [(80, "1 x 7"), (218, "1 x 4"), (326, "2 x 3"), (485, "3 x 2")]:
        body += text(x, 175, 24, label, fill="#cfd8e6")
    return svg(600, 200, body)


def seven_cell_piece():
    body = "<rect width='600' height='200' rx='20' fill='#13213a'/>"
    body += cells([(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (0, 1), (2, 1)], KINDS[4][2], 40, 200,
                  40)
    return svg(600, 200, body)


def globe():
    body = "<circle cx='50' cy='50' r='48' fill='#16407a'/>"
    body += "<ellipse cx='50' cy='50' rx='20' ry='48' fill='none' stroke='#4f8fe0' stroke-width='2'/>"
    body += "<line x1='2' y1='50' x2='98' y2='50' stroke='#4f8fe0' stroke-width='2'/>"
    body += "<path d='M20 30 q15 -12 30 0 t25 5 l-5 12 q-20 8 -40 -4z' fill='#2e9e5b'/>"
    return svg(100, 100, body)


def salvo_frame(lit):
    # Three shells; the lit frame shows them fired.
    body = "<rect width='300' height='300' rx='30' fill='#13213a'/>"
    for i in range(3):
        cx = 75 + 75 * i
        if lit:
            body += "<circle cx='%d' cy='110' r='34' fill='#ffb300'/>" % cx
            body += "<circle cx='%d' cy='110' r='18' fill='#fff3c0'/>" % cx
        else:
            body += "<rect x='%d' y='80' width='30' height='90' rx='14' fill='#9aa7ba'/>" % (cx - 15)
    body += text(150, 240, 52, "SALVO" if lit else "READY")
    return svg(300, 300, body)


def effect(colour, rays):
    body = ""
    for i in range(rays):
        a = 2 * math.pi * i / rays
        body += "<line x1='50' y1='50' x2='%.1f' y2='%.1f' stroke='%s' stroke-width='6' " \
                "stroke-linecap='round'/>" % (50 + 44 * math.cos(a), 50 + 44 * math.sin(a), colour)
    return svg(100, 100, body + "<circle cx='50' cy='50' r='12' fill='%s'/>" % colour)


def bubbles():
    body = "".join("<circle cx='%d' cy='%d' r='%d' fill='none' stroke='#8fd3ff' stroke-width='4'/>"
                   % c for c in [(30, 65, 14), (60, 40, 18), (75, 75, 10), (40, 25, 8)])
    return svg(100, 100, body)


def flame():
    return svg(100, 100, "<path d='M50 8 C70 35 85 50 78 72 C72 92 28 92 22 72 C16 52 38 40 50 8z' "
               "fill='#ff6d00'/><path d='M50 40 C60 55 66 62 62 76 C58 86 42 86 38 76 "
               "C34 64 44 56 50 40z' fill='#ffd600'/>")


def pictures():
    p = {}
    p["tile_covered"] = tile("#3c5a86", "<rect x='14' y='14' width='72' height='72' rx='6' "
                             "fill='#4a6c9c'/>")
    p["tile_selected"] = tile("#f5f5f5", "<circle cx='50' cy='50' r='26' fill='none' "
                              "stroke='#c62828' stroke-width='8'/><circle cx='50' cy='50' r='6' "
                              "fill='#c62828'/>")
    p["tile_water"] = tile(KINDS[0][2], text(50, 52, 56, "~"))
    for word, symbol, colour in KINDS[1:]:
        p["kind_" + word.lower()] = tile(colour, text(50, 52, 60, symbol))
    p["number_none"] = svg(100, 100, "")
    for i in range(5):
        for j in range(i, 5):
            for k in range(j, 5):
                p[KINDS[i][0] + KINDS[j][0] + KINDS[k][0]] = report_sprite([i, j, k])
    for n in range(1, 35):
        p["AtSay%d" % n] = shot_number(n)
    p["mode_salvo"] = mode_picture("FIRE", "&#8756;", "#1565c0")
    p["mode_open"] = mode_picture("OPEN", "?", "#2e7d32")
    p["sekil2"] = seven_cell_piece()
    p["sekil3"] = fleet_legend()
    p["fx_flame"] = flame()
    p["fx_fireworks"] = effect("#ffca28", 12)
    p["fx_bubbles"] = bubbles()
    p["panel_win"] = panel("#1b5e20", "FLEET FOUND!")
    p["panel_lost"] = panel("#7f1010", "SPLASH!")
    p["panel_plain"] = svg(900, 600, "<rect x='4' y='4' width='892' height='592' rx='40' "
                           "fill='#13213a' stroke='#4f8fe0' stroke-width='6'/>")
    p["hud_bar"] = bar("#0d1b30")
    p["button"] = button("#1e88e5")
    p["button_quit"] = button("#b71c1c")
    p["dunya"] = globe()
    p["resim01"] = salvo_frame(False)
    p["resim02"] = salvo_frame(True)
    p["logo"] = svg(800, 200, text(400, 100, 150, "SALVO", fill="#ffca28", stroke="#0b1a30"))
    return p


RATE = 22050


def tone(parts):
    """parts: list of (frequency in Hz, seconds, start volume, end volume)."""
    samples = []
    for freq, seconds, v0, v1 in parts:
        n = int(RATE * seconds)
        for i in range(n):
            v = v0 + (v1 - v0) * i / n
            samples.append(v * math.sin(2 * math.pi * freq * i / RATE))
    return samples


def splash():
    # A falling tone: a shell into the water.
    samples = []
    n = int(RATE * 0.45)
    phase = 0.0
    for i in range(n):
        f = 700 - 550 * i / n
        phase += 2 * math.pi * f / RATE
        samples.append(0.6 * (1 - i / n) * math.sin(phase))
    return samples


def clips():
    return {
        "tile_splash": splash(),
        "win_fanfare": tone([(523, 0.15, 0.6, 0.5), (659, 0.15, 0.6, 0.5), (784, 0.35, 0.6, 0.0)]),
    }


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32767)) for s in samples))


def main():
    os.makedirs(PICTURES, exist_ok=True)
    os.makedirs(CLIPS, exist_ok=True)
    for name, content in sorted(pictures().items()):
        with open(os.path.join(PICTURES, name + ".svg"), "w", encoding="utf-8") as f:
            f.write(content)
    for name, samples in sorted(clips().items()):
        write_wav(os.path.join(CLIPS, name + ".wav"), samples)


if __name__ == "__main__":
    main()
