#!/usr/bin/env python3
"""Contact sheets of the generated pictures, to look at them as a player
would: a board at phone tile size with every tile state (the opened water
tinted red as the game tints it), every report sprite at full and half tile
size, and the other pictures at their design sizes. The same sheet is
written as seen with deuteranopia, protanopia and tritanopia (colour-matrix
filters), so the kinds can be checked to stay apart.

    python3 tools/art/contact_sheet.py [OUT_DIR]

writes OUT_DIR/sheet*.svg and, with rsvg-convert installed, OUT_DIR/sheet*.png
(default OUT_DIR: build/art).
"""

import base64
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PICTURES = os.path.join(ROOT, "assets", "pictures")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import pictures as P  # noqa: E402

# Colour-vision deficiency simulation matrices (full severity), applied in
# linear RGB, the filters' default colour space.
CVD = {
    "": None,
    "_deuteranopia": "0.367322 0.860646 -0.227968 0 0  0.280085 0.672501 0.047413 0 0  "
                     "-0.011820 0.042940 0.968881 0 0  0 0 0 1 0",
    "_protanopia": "0.152286 1.052583 -0.204868 0 0  0.114503 0.786281 0.099216 0 0  "
                   "-0.003882 -0.048116 1.051998 0 0  0 0 0 1 0",
    "_tritanopia": "1.255528 -0.076749 -0.178779 0 0  -0.078411 0.930809 0.146039 0 0  "
                   "0.004733 0.691367 0.303900 0 0  0 0 0 1 0",
}

TINTS = {"red": (1, 0, 0), "green": (0, 1, 0)}


def uri(file):
    with open(file, "rb") as fh:
        return "data:image/svg+xml;base64," + base64.b64encode(fh.read()).decode("ascii")


class Sheet:
    def __init__(self):
        self.body = []
        self.cache = {}

    def image(self, name, x, y, w, h, tint=None, opacity=1.0):
        self.image_file(os.path.join(PICTURES, name + ".svg"), x, y, w, h, tint, opacity)

    def image_file(self, file, x, y, w, h, tint=None, opacity=1.0):
        if file not in self.cache:
            self.cache[file] = uri(file)
        filt = " filter='url(#tint_%s)'" % tint if tint else ""
        op = " opacity='%g'" % opacity if opacity < 1 else ""
        self.body.append("<image x='%g' y='%g' width='%g' height='%g' preserveAspectRatio='none' "
                         "href='%s'%s%s/>" % (x, y, w, h, self.cache[file], filt, op))

    def label(self, x, y, s, size=18, colour="#cfd8e6"):
        self.body.append("<text x='%g' y='%g' font-family='DejaVu Sans' font-size='%g' fill='%s'>%s</text>"
                         % (x, y, size, colour, s))

    def rect(self, x, y, w, h, fill):
        self.body.append("<rect x='%g' y='%g' width='%g' height='%g' fill='%s'/>" % (x, y, w, h, fill))


def board_mock(s, ox, oy, tile=100):
    """A game in progress on a 10 x 10 board at phone size."""
    rnd = random.Random(7)
    s.rect(ox, oy, tile * 10 + 20, tile * 10 + 20, "#0d1729")
    reports = P.REPORT_NAMES
    shot = 0
    cells = {}
    order = list(range(100))
    rnd.shuffle(order)
    for i, idx in enumerate(order):
        if i < 36:
            cells[idx] = ("report", reports[(i // 3 * 7) % 35], i // 3 + 1)
        elif i < 39:
            cells[idx] = ("selected", None, None)
        elif i < 50:
            word = ["iki", "uc", "dort", "bes"][i % 4]
            cells[idx] = ("kind", "kind_" + word, (i % 3) * 5 + 1 if i % 2 else None)
        elif i == 50:
            cells[idx] = ("water", None, 12)
        else:
            cells[idx] = ("covered", None, None)
    for idx in range(100):
        r, c = divmod(idx, 10)
        x = ox + 10 + c * tile + tile * 0.02
        y = oy + 10 + r * tile + tile * 0.02
        w = tile * 0.96
        state, pic, number = cells[idx]
        if state == "report":
            s.image(pic, x, y, w, w)
        elif state == "selected":
            s.image("tile_selected", x, y, w, w)
        elif state == "kind":
            s.image(pic, x, y, w, w)
        elif state == "water":
            s.image("tile_water", x, y, w, w, tint="red")
        else:
            s.image("tile_covered", x, y, w, w)
        if number:
            s.image("AtSay%d" % number, x, y, w, w)
        shot = max(shot, number or 0)


def build(filter_values):
    s = Sheet()
    W = 2300
    s.rect(0, 0, W, 2400, "#0d1729")
    s.label(20, 36, "Salvo pictures: a board at phone tile size (100 px), the opened water tinted red", 24)
    board_mock(s, 20, 50)
    # Right column: every report at tile size and at half size.
    x0, y0 = 1080, 50
    s.label(x0, y0 + 20, "35 report sprites with a shot number, 100 px and 50 px")
    for i, name in enumerate(P.REPORT_NAMES):
        r, c = divmod(i, 7)
        x, y = x0 + c * 104, y0 + 36 + r * 124
        s.image(name, x, y, 96, 96)
        s.image("AtSay%d" % min(i + 1, 34), x, y, 96, 96)
        s.label(x, y + 114, name, 11)
    for i, name in enumerate(P.REPORT_NAMES):
        r, c = divmod(i, 18)
        s.image(name, x0 + c * 52, y0 + 680 + r * 52, 48, 48)
    y = y0 + 800
    s.label(x0, y, "tiles: covered, selected, water (plain / tinted red), kinds, shot numbers")
    row = ["tile_covered", "tile_selected", "tile_water", "tile_water!", "kind_iki", "kind_uc",
           "kind_dort", "kind_bes"]
    for i, name in enumerate(row):
        tint = None
        if name.endswith("!"):
            name, tint = name[:-1], "red"
        s.image(name, x0 + i * 104, y + 16, 96, 96, tint)
    for i, n in enumerate([1, 7, 9, 10, 23, 34]):
        s.image("tile_covered", x0 + i * 104, y + 124, 96, 96)
        s.image("AtSay%d" % n, x0 + i * 104, y + 124, 96, 96)
    s.image("kind_bes", x0 + 6 * 104, y + 124, 96, 96)
    s.image("AtSay17", x0 + 6 * 104, y + 124, 96, 96)
    s.image("tile_water", x0 + 7 * 104, y + 124, 96, 96, "red")
    s.image("AtSay5", x0 + 7 * 104, y + 124, 96, 96)
    # Mode and turn pictures.
    y += 250
    s.label(x0, y, "mode (salvo, open) / turn clock (play, idle) / turn marks (plain, green, red)")
    for i, name in enumerate(["mode_salvo", "mode_open", "turn_play", "turn_idle"]):
        s.image(name, x0 + i * 160, y + 16, 150, 150)
    for i, tint in enumerate([None, "green", "red"]):
        s.image("turn_mark", x0 + 650 + i * 80, y + 40, 60, 60, tint)
    for i, name in enumerate(["mode_salvo", "mode_open", "turn_play", "turn_idle"]):
        s.image(name, x0 + i * 60, y + 176, 50, 50)
    # Fleet and key pictures.
    y += 250
    s.label(x0, y, "sekil3 / sekil2 (menu alternation), sekil1 at 690 x 110 and 400 x 100")
    s.image("sekil3", x0, y + 16, 600, 200)
    s.image("sekil2", x0 + 620, y + 16, 600, 200)
    s.image("sekil1", x0, y + 230, 690, 110)
    s.image("sekil1", x0 + 720, y + 230, 400, 100)
    y += 360
    s.label(x0, y, "resim01 / resim02 (menu alternation), logo, app icon")
    s.image("resim01", x0, y + 16, 300, 300)
    s.image("resim02", x0 + 320, y + 16, 300, 300)
    s.image("logo", x0 + 640, y + 16, 560, 140)
    s.image_file(os.path.join(ROOT, "web", "icons", "icon.svg"), x0 + 660, y + 170, 160, 160)
    s.image_file(os.path.join(ROOT, "web", "icons", "icon.svg"), x0 + 840, y + 170, 48, 48)
    # Furniture at a few of its design sizes.
    y2 = 1100
    s.label(20, y2 + 20, "panels, bars, buttons and fields (at design sizes, halved)")
    s.image("panel_win", 20, y2 + 36, 450, 300)
    s.image("panel_lost", 490, y2 + 36, 450, 300)
    s.image("panel_plain", 20, y2 + 350, 510, 135)
    s.image("panel_plain", 550, y2 + 350, 450, 350)
    s.image("panel_invite", 20, y2 + 500, 450, 280)
    s.image("hud_bar", 20, y2 + 800, 540, 110)
    s.image("hud_bar", 20, y2 + 920, 540, 80)
    sizes = [(100, 65), (160, 65), (185, 75), (390, 75)]
    xx = 20
    for w, h in sizes:
        s.image("button", xx, y2 + 1020, w, h)
        s.image("button_quit", xx, y2 + 1100, w, h)
        xx += w + 12
    s.image("input_field", 20, y2 + 1190, 400, 65)
    s.image("dropdown_field", 440, y2 + 1190, 400, 70)
    y3 = 2050
    s.label(x0, y3, "effects (flame, fireworks, bubbles) and the menu globe, small and grown")
    s.image("fx_flame", x0, y3 + 20, 120, 120)
    s.image("fx_fireworks", x0 + 130, y3 + 20, 300, 300)
    s.image("fx_bubbles", x0 + 440, y3 + 20, 250, 250)
    s.image("dunya", x0 + 700, y3 + 20, 50, 50)
    s.image("dunya", x0 + 760, y3 + 20, 300, 300, opacity=0.35)
    defs = "".join("<filter id='tint_%s' color-interpolation-filters='sRGB'><feColorMatrix type='matrix' "
                   "values='%g 0 0 0 0  0 %g 0 0 0  0 0 %g 0 0  0 0 0 1 0'/></filter>" % (n, r, g, b)
                   for n, (r, g, b) in TINTS.items())
    content = "".join(s.body)
    if filter_values:
        defs += "<filter id='cvd'><feColorMatrix type='matrix' values='%s'/></filter>" % filter_values
        content = "<g filter='url(#cvd)'>%s</g>" % content
    return ("<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='2400'><defs>%s</defs>%s</svg>\n"
            % (W, defs, content))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "art")
    os.makedirs(out, exist_ok=True)
    rsvg = shutil.which("rsvg-convert")
    for suffix, values in CVD.items():
        path = os.path.join(out, "sheet%s.svg" % suffix)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(build(values))
        if rsvg:
            subprocess.run([rsvg, path, "-o", path[:-4] + ".png"], check=True)
        print(path)


if __name__ == "__main__":
    main()
