"""Every picture Salvo's screen designs can name, by name.

`picture(name)` gives the SVG text of a picture or None when there is no
drawing for that name. Families are recognised by their name pattern
(report sprites, shot numbers, kind pictures); everything else is a single
drawing in SINGLES. Sizes are the sizes the designs draw the pictures at
(the engine stretches a picture into its rectangle), so strokes keep their
weight on the phone.
"""

import itertools
import math
import re

from look import (INK, PAPER, NIGHT, DEEP, STEEL, SLATE, SLATE_HI, SLATE_LO, REPORT, FOAM,
                  OI_ORANGE, OI_SKY, OI_GREEN, OI_YELLOW, OI_BLUE, OI_VERMILION,
                  WATER, KINDS, PIECES, svg, f, rect, circle, path, polygon, group, regular,
                  glyphs, text_width, waves, shape_path, badge)

KIND_BY_WORD = {k.word: k for k in KINDS}


# ---- Report sprites and shot numbers -------------------------------------------

def report_names():
    """The 35 report sprite names: three kind words in the fixed order."""
    return ["".join(KINDS[i].word for i in combo)
            for combo in itertools.combinations_with_replacement(range(len(KINDS)), 3)]


REPORT_NAMES = report_names()
REPORT_RE = re.compile("^(%s)$" % "|".join(REPORT_NAMES))
SHOT_RE = re.compile(r"^AtSay([1-9][0-9]?)$")


def split_report(name):
    words, rest = [], name
    while rest:
        for k in KINDS:
            if rest.startswith(k.word):
                words.append(k)
                rest = rest[len(k.word):]
                break
        else:
            raise ValueError(name)
    return words


# A tile is 100 x 100; the engine draws it 0.96 of a world unit wide.
# Reported tile: dark ground, the three kinds as three badges in the top
# right, bottom left and bottom right quarters; the top left quarter stays
# free for the shot number that the tile's number child draws over it.
REPORT_SLOTS = [(73, 27), (27, 73), (73, 73)]
BADGE = 43


def tile_frame(fill, edge, width=3):
    return rect(2.5, 2.5, 95, 95, fill, rx=11, stroke=edge, sw=width)


def report_sprite(name):
    kinds = split_report(name)
    body = tile_frame(REPORT, STEEL, 3)
    # A faint salvo mark where the shot number goes: three dots.
    for dx in (-9, 0, 9):
        body += circle(27 + dx, 27, 3, "#2b3d5c")
    for (cx, cy), k in zip(REPORT_SLOTS, kinds):
        body += badge(k, cx, cy, BADGE)
    return svg(100, 100, body)


def shot_number(n):
    """Salvo n's number, a small dark tag in the tile's top left corner; the
    rest of the picture is transparent so the report below stays seen."""
    s = str(n)
    h = 30
    w = 30 if len(s) == 1 else 44
    body = rect(3, 3, w, h, INK, rx=8, stroke=PAPER, sw=2.5, extra=" fill-opacity='0.92'")
    body += glyphs(s, 3 + w / 2, 3 + h / 2, 16, PAPER, pen=2.4)
    return svg(100, 100, body)


# ---- Tiles ---------------------------------------------------------------------

def tile_covered():
    body = rect(2.5, 2.5, 95, 95, SLATE_LO, rx=11)
    body += rect(2.5, 2.5, 95, 89, SLATE_HI, rx=11)
    body += rect(7, 7, 86, 82, SLATE, rx=8)
    body += rect(2.5, 2.5, 95, 95, "none", rx=11, stroke="#1c2c44", sw=2.5)
    return svg(100, 100, body)


def reticle(cx, cy, r, colour, sw, ticks=True, dot=True):
    out = circle(cx, cy, r, "none", stroke=colour, sw=sw)
    if ticks:
        t = r * 0.55
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            out += path("M%s %sL%s %s" % (f(cx + dx * (r - t)), f(cy + dy * (r - t)),
                                          f(cx + dx * (r + t)), f(cy + dy * (r + t))),
                        stroke=colour, sw=sw)
    if dot:
        out += circle(cx, cy, sw * 0.8, colour)
    return out


def tile_selected():
    body = tile_frame(PAPER, INK, 4)
    body += reticle(50, 50, 24, INK, 7.5)
    return svg(100, 100, body)


def tile_water():
    # Opened water: the game tints it red (the engine multiplies the colour),
    # so it is drawn light, with dark marks that stay dark under any tint.
    body = tile_frame("#f6f3ee", "#3a3a3a", 4)
    body += waves(50, 50, 70, INK, 8, lines=3, gap=21)
    return svg(100, 100, body)


def kind_tile(word):
    k = KIND_BY_WORD[word]
    body = tile_frame(k.colour, INK, 4)
    body += path(shape_path(k.shape, 54, 57, 58), fill=PAPER, stroke=INK, sw=5)
    from look import NUMERAL
    dy, nh = NUMERAL[k.shape]
    body += glyphs(k.letter, 54, 57 + dy * 58, nh * 58, INK, pen=2.3)
    return svg(100, 100, body)


def number_none():
    return svg(100, 100, "")


# ---- Mode and turn pictures --------------------------------------------------

def mode_salvo():
    # Firing mode: three shots, on a disc.
    body = circle(150, 150, 138, OI_BLUE, stroke=PAPER, sw=12)
    for cx, cy in [(150, 90), (94, 186), (206, 186)]:
        body += reticle(cx, cy, 36, PAPER, 13, ticks=False)
    return svg(300, 300, body)


def mode_open():
    # Opening mode: one shot, on a square: the tile opened alone.
    body = rect(14, 14, 272, 272, OI_ORANGE, rx=56, stroke=PAPER, sw=12)
    body += rect(76, 76, 148, 148, PAPER, rx=18, stroke=INK, sw=10)
    body += reticle(150, 150, 44, INK, 14, ticks=False)
    return svg(300, 300, body)


def turn_play():
    body = circle(150, 150, 138, OI_GREEN, stroke=PAPER, sw=12)
    body += polygon([(118, 86), (118, 214), (222, 150)], PAPER, stroke=PAPER, sw=14)
    return svg(300, 300, body)


def turn_idle():
    body = circle(150, 150, 138, "#5d6a7e", stroke=PAPER, sw=12)
    # An hourglass: waiting for the other side.
    body += path("M100 76H200M100 224H200", stroke=PAPER, sw=14)
    body += path("M112 84L188 84L150 150Z M112 216L188 216L150 150Z", fill="none", stroke=PAPER, sw=12)
    body += polygon([(124, 208), (176, 208), (150, 176)], PAPER)
    return svg(300, 300, body)


def turn_mark():
    # The game colours this mark pure green on the side whose turn it is and
    # pure red on the other (a multiplied tint). Parts drawn pure red vanish
    # to black under green, parts drawn pure green vanish under red: so green
    # shows a black play triangle and red shows black pause bars. The mark is
    # told apart by shape, not only by the tint.
    tri = "M46 32L46 88L92 60Z"
    bars = "M36 34H52V86H36Z M68 34H84V86H68Z"
    defs = "<clipPath id='turn_mark_tri'><path d='%s'/></clipPath>" % tri
    body = circle(60, 60, 56, "#ffffff")
    body += path(tri, fill="#ff0000", stroke="#ff0000", sw=6)
    body += path(bars, fill="#00ff00")
    body += group(path(bars, fill="#000000"), extra=" clip-path='url(#turn_mark_tri)'")
    return svg(120, 120, body, defs)


# ---- Fleet and key pictures ---------------------------------------------------

# The fleet's pieces as cells (row, column), with their kind.
FLEET = [
    ("Bes", [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (0, 3), (2, 3)]),
    ("Dort", [(1, 0), (1, 1), (1, 2), (1, 3)]),
    ("Uc", [(0, 0), (0, 1), (0, 2)]),
    ("Uc", [(2, 0), (2, 1), (2, 2)]),
    ("Iki", [(0, 0), (0, 1)]),
    ("Iki", [(1, 0), (1, 1)]),
    ("Iki", [(2, 0), (2, 1)]),
]


def piece(word, cells, ox, oy, u, mark=True):
    k = KIND_BY_WORD[word]
    out = ""
    for r, c in cells:
        out += rect(ox + c * u + 1.5, oy + r * u + 1.5, u - 3, u - 3, k.colour, rx=u * 0.18,
                    stroke=INK, sw=max(2, u * 0.09))
    if mark:
        for r, c in cells:
            out += path(shape_path(k.shape, ox + c * u + u / 2, oy + r * u + u / 2, u * 0.42),
                        fill=PAPER, stroke=INK, sw=max(1.2, u * 0.05))
    return out


def sekil3():
    """The fleet, solo screens and menu (about 600 x 200): each piece in its
    kind's colour with its kind's mark on every cell, and the kind badge
    under each group."""
    u = 30
    body = ""
    groups = [("Bes", [FLEET[0]], 5), ("Dort", [FLEET[1]], 4), ("Uc", FLEET[2:4], 3), ("Iki", FLEET[4:], 2)]
    x = 40
    for word, pieces, width in groups:
        for _, cells in pieces:
            body += piece(word, cells, x, 12, u)
        body += badge(KIND_BY_WORD[word], x + width * u / 2, 160, 48, edge=INK, edge_width=4)
        x += width * u + 34
    return svg(600, 200, body)


def sekil1():
    """The fleet in one row, match screens (about 690 x 110)."""
    order = [(0, 5), (1, 4), (2, 3), (3, 3), (4, 2), (5, 2), (6, 2)]
    gap = 14
    u = min(30, (690 - 20 - gap * (len(order) - 1)) // sum(w for _, w in order))
    total = sum(w for _, w in order) * u + gap * (len(order) - 1)
    x = (690 - total) / 2
    body = ""
    for i, w in order:
        word, cells = FLEET[i]
        if word != "Bes":
            cells = [(1, c) for _, c in cells]   # one row, in the middle
        body += piece(word, cells, x, (110 - 3 * u) / 2, u)
        x += w * u + gap
    return svg(690, 110, body)


def sekil2():
    """The key of the report marks, menu (600 x 200): water, 2, 3, 4, 5."""
    body = rect(6, 6, 588, 188, REPORT, rx=26, stroke=STEEL, sw=5)
    for i, k in enumerate(KINDS):
        body += badge(k, 72 + i * 114, 100, 84, edge=PAPER, edge_width=5)
    return svg(600, 200, body)


def mini_grid(marked, face):
    """A 3 x 3 corner of the board with tiles `marked` drawn by `face`."""
    out = rect(18, 18, 264, 264, NIGHT, rx=30, stroke=STEEL, sw=6)
    for r in range(3):
        for c in range(3):
            x, y = 36 + c * 78, 36 + r * 78
            if (r, c) in marked:
                out += face(x, y, marked.index((r, c)))
            else:
                out += rect(x, y, 72, 72, SLATE_LO, rx=10)
                out += rect(x, y, 72, 66, SLATE_HI, rx=10)
                out += rect(x + 4, y + 4, 64, 60, SLATE, rx=8)
    return out


SALVO_TILES = [(0, 2), (1, 0), (2, 1)]


def resim01():
    # Aiming: three tiles selected.
    def face(x, y, i):
        return rect(x, y, 72, 72, PAPER, rx=10, stroke=INK, sw=3.5) + reticle(x + 36, y + 36, 17, INK, 6)
    return svg(300, 300, mini_grid(SALVO_TILES, face))


def resim02():
    # The salvo answered: the three tiles show one report.
    kinds = [WATER, KINDS[1], KINDS[2]]

    def face(x, y, i):
        out = rect(x, y, 72, 72, REPORT, rx=10, stroke=STEEL, sw=3)
        for (cx, cy), k in zip(REPORT_SLOTS, kinds):
            out += badge(k, x + cx * 0.72, y + cy * 0.72, BADGE * 0.72, edge_width=2.5)
        return out
    return svg(300, 300, mini_grid(SALVO_TILES, face))


# ---- Screens' furniture ----------------------------------------------------------
# Panels, bars and buttons are stretched to many rectangles: their frames are
# plain bands and small radii so they survive the stretch.

def hud_bar():
    defs = ("<linearGradient id='hud_bar_g' x1='0' y1='0' x2='0' y2='1'>"
            "<stop offset='0' stop-color='#1a2c4a'/><stop offset='1' stop-color='#0f1c31'/>"
            "</linearGradient>")
    body = rect(0, 0, 1080, 300, "url(#hud_bar_g)")
    body += rect(0, 294, 1080, 6, STEEL)
    return svg(1080, 300, body, defs)


def panel(fill, edge, width=6, inner="#23385a", w=900, h=700, rx=28):
    body = rect(width / 2, width / 2, w - width, h - width, fill, rx=rx, stroke=edge, sw=width)
    body += rect(16, 16, w - 32, h - 32, "none", rx=rx - 10, stroke=inner, sw=3)
    return body


def panel_plain():
    return svg(900, 700, panel(DEEP, STEEL))


def star(cx, cy, r, fill, stroke, sw):
    pts = []
    for i in range(10):
        rr = r if i % 2 == 0 else r * 0.45
        a = math.radians(-90 + 36 * i)
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return polygon(pts, fill, stroke=stroke, sw=sw)


def panel_win():
    # Decoration only above the texts (the game writes from y 200 down).
    body = panel("#0b3a31", OI_YELLOW, 8, "#1d5a4b", 900, 600)
    body += star(450, 102, 84, OI_YELLOW, INK, 6)
    for i, k in enumerate(PIECES):
        cx = [140, 262, 638, 760][i]
        body += badge(k, cx, 108, 88, edge=PAPER, edge_width=6)
    return svg(900, 600, body)


def splash(cx, base, w, h):
    """A crown of water thrown up where a shot fell, with drops."""
    out = ""
    spikes = [(-0.42, 0.55), (-0.22, 0.9), (0.0, 1.0), (0.22, 0.9), (0.42, 0.55)]
    d = "M%s %s" % (f(cx - w / 2), f(base))
    for i, (dx, dh) in enumerate(spikes):
        x = cx + dx * w
        d += "L%s %sL%s %s" % (f(x - w * 0.08), f(base - h * dh * 0.35), f(x), f(base - h * dh))
        d += "L%s %s" % (f(x + w * 0.08), f(base - h * dh * 0.35))
    d += "L%s %sZ" % (f(cx + w / 2), f(base))
    out += path(d, fill=FOAM, stroke=INK, sw=6)
    for dx, dy, r in [(-0.5, 0.85, 11), (0.5, 0.85, 11), (-0.3, 1.15, 9), (0.3, 1.15, 9), (0, 1.3, 10)]:
        out += circle(cx + dx * w, base - dy * h, r, FOAM, stroke=INK, sw=4)
    return out


def panel_lost():
    # Decoration only above the texts (the game writes from y 220 down).
    body = panel("#3d1410", OI_ORANGE, 8, "#5c2418", 900, 600)
    body += splash(450, 160, 200, 100)
    body += waves(450, 172, 300, FOAM, 10, lines=1)
    body += waves(200, 125, 160, OI_SKY, 10, lines=2, gap=34)
    body += waves(700, 125, 160, OI_SKY, 10, lines=2, gap=34)
    return svg(900, 600, body)


def panel_invite():
    body = panel(DEEP, OI_ORANGE, 8, "#23385a", 900, 560)
    body += rect(8, 8, 884, 26, OI_ORANGE, rx=18)
    return svg(900, 560, body)


def button(fill, low, high, hazard=False):
    w, h = 400, 140
    body = rect(3, 3, w - 6, h - 6, low, rx=22, stroke=PAPER, sw=5)
    body += rect(8, 8, w - 16, h - 30, fill, rx=16)
    body += rect(20, 14, w - 40, 8, high, rx=4)
    if hazard:
        # Stripes on the lower band mark the buttons that leave or refuse,
        # beside their colour.
        clip = "<clipPath id='button_quit_band'><rect x='8' y='114' width='384' height='18' rx='8'/></clipPath>"
        stripes = "".join(path("M%d 140L%d 110" % (x, x + 30), stroke=INK, sw=9) for x in range(-20, 420, 28))
        return svg(w, h, body + group(stripes, extra=" clip-path='url(#button_quit_band)'"), clip)
    return svg(w, h, body)


def field(chevron=False):
    w, h = 800, 136
    body = rect(3, 3, w - 6, h - 6, "#f4f7fb", rx=20, stroke=STEEL, sw=6)
    body += rect(14, 12, w - 28, 7, "#d7e0ea", rx=3)
    if chevron:
        body += path("M716 54L740 80L764 54", stroke=INK, sw=10)
    return svg(w, h, body)


def logo():
    w, h = 800, 200
    body = ""
    th = 118
    body += glyphs("SALVO", 400, 88, th, OI_YELLOW, outline=INK, outline_width=9, pen=2.6)
    tw = text_width("SALVO", th)
    # Three shots under the name.
    for i, k in enumerate([KINDS[1], KINDS[2], KINDS[4]]):
        body += badge(k, 400 + (i - 1) * 70, 176, 34, edge=INK, edge_width=3.5)
    body += path("M%s 176H%s M%s 176H%s" % (f(400 - tw / 2), f(310), f(490), f(400 + tw / 2)),
                 stroke=STEEL, sw=6)
    return svg(w, h, body)


def dunya():
    """The menu's background: a sea chart globe, drawn at 50 x 50 and grown
    40 times by the opening tween, so it is a centred motif whose middle
    keeps detail when large. The design draws it faint."""
    defs = ("<radialGradient id='dunya_g' cx='0.5' cy='0.5' r='0.5'>"
            "<stop offset='0' stop-color='#2a6db0'/><stop offset='1' stop-color='#0c2a4f'/>"
            "</radialGradient>")
    c = 500
    body = circle(c, c, 490, "url(#dunya_g)", stroke="#9fd4ff", sw=10)
    line = "#9fd4ff"
    for lat in (-60, -30, 0, 30, 60):
        y = c + 490 * math.sin(math.radians(lat))
        rx = 490 * math.cos(math.radians(lat))
        body += path("M%s %sH%s" % (f(c - rx), f(y), f(c + rx)), stroke=line, sw=3 if lat else 5)
    for lon in (15, 35, 55, 75):
        rx = 490 * math.sin(math.radians(lon))
        body += "<ellipse cx='%d' cy='%d' rx='%s' ry='490' fill='none' stroke='%s' stroke-width='3'/>" % (
            c, c, f(rx), line)
    body += path("M%d 10V990" % c, stroke=line, sw=5)
    # Sonar rings and a compass rose in the middle, the part seen at the end.
    for r in (40, 80, 130, 190):
        body += circle(c, c, r, "none", stroke="#d6ecff", sw=2.5)
    rose = []
    for i in range(8):
        a = math.radians(-90 + 45 * i)
        r = 120 if i % 2 == 0 else 70
        b1, b2 = a - math.radians(22.5), a + math.radians(22.5)
        rose.append(polygon([(c + r * math.cos(a), c + r * math.sin(a)),
                             (c + 22 * math.cos(b1), c + 22 * math.sin(b1)),
                             (c, c), (c + 22 * math.cos(b2), c + 22 * math.sin(b2))],
                            OI_YELLOW if i == 0 else "#d6ecff"))
    body += "".join(rose) + circle(c, c, 9, NIGHT, stroke="#d6ecff", sw=3)
    return svg(1000, 1000, body, defs)


# ---- Effects -----------------------------------------------------------------

def fx_flame():
    body = path("M60 6C74 30 98 44 98 74C98 100 80 114 60 114C40 114 22 100 22 74"
                "C22 54 34 44 40 30C46 42 50 46 54 48C54 34 56 20 60 6Z",
                fill=OI_VERMILION, stroke=INK, sw=5)
    body += path("M60 44C70 60 84 68 84 84C84 100 72 108 60 108C48 108 36 100 36 86"
                 "C36 74 44 68 48 60C52 68 54 70 57 71C57 62 58 54 60 44Z", fill=OI_ORANGE)
    body += path("M60 74C66 82 72 88 72 96C72 103 66 107 60 107C54 107 48 103 48 96"
                 "C48 88 55 84 60 74Z", fill=OI_YELLOW)
    return svg(120, 120, body)


def fx_fireworks():
    c = 150
    colours = [OI_YELLOW, OI_SKY, PAPER, "#f4b6d6", OI_ORANGE, "#7fe0c0"]
    body = ""
    n = 16
    for i in range(n):
        a = math.radians(360 * i / n + 4)
        r0, r1 = 36, 118 if i % 2 == 0 else 92
        x0, y0 = c + r0 * math.cos(a), c + r0 * math.sin(a)
        x1, y1 = c + r1 * math.cos(a), c + r1 * math.sin(a)
        col = colours[i % len(colours)]
        d = "M%s %sL%s %s" % (f(x0), f(y0), f(x1), f(y1))
        body += path(d, stroke=INK, sw=14) + path(d, stroke=col, sw=8)
        body += circle(x1 + 14 * math.cos(a), y1 + 14 * math.sin(a), 8, col, stroke=INK, sw=3)
    body += star(c, c, 34, PAPER, INK, 4)
    return svg(300, 300, body)


def fx_bubbles():
    body = ""
    for cx, cy, r in [(80, 170, 36), (150, 110, 46), (190, 190, 26), (110, 60, 20), (200, 60, 16),
                      (45, 95, 14), (135, 215, 14)]:
        body += circle(cx, cy, r, FOAM, stroke=INK, sw=3, extra=" fill-opacity='0.30'")
        body += circle(cx, cy, r - 4, "none", stroke=FOAM, sw=5)
        body += path("M%s %sA%s %s 0 0 1 %s %s" % (f(cx - r * 0.5), f(cy - r * 0.1), f(r * 0.5), f(r * 0.5),
                                                   f(cx - r * 0.05), f(cy - r * 0.55)), stroke=PAPER, sw=max(3, r * 0.14))
    return svg(250, 250, body)


# ---- The app icon ------------------------------------------------------------------

def app_icon(maskable=False):
    """The app icon. The maskable one fills its square and keeps the motif
    inside the middle 80 % circle, which every launcher's mask leaves."""
    s = 512
    motif = rect(40, 40, 432, 432, "none", rx=64, stroke=STEEL, sw=10)
    # A reported tile, large: three kinds, and the aim of the next shot.
    motif += rect(96, 96, 320, 320, REPORT, rx=40, stroke=PAPER, sw=12)
    for (cx, cy), k in zip([(336, 176), (176, 336), (336, 336)], [KINDS[1], KINDS[2], KINDS[4]]):
        motif += badge(k, cx, cy, 118, edge=PAPER, edge_width=10)
    motif += reticle(176, 176, 50, OI_YELLOW, 16)
    if maskable:
        return svg(s, s, rect(0, 0, s, s, NIGHT) + group(motif, "translate(256 256) scale(0.74) translate(-256 -256)"))
    return svg(s, s, rect(0, 0, s, s, NIGHT, rx=96) + motif)


SINGLES = {
    "tile_covered": tile_covered,
    "tile_selected": tile_selected,
    "tile_water": tile_water,
    "number_none": number_none,
    "mode_salvo": mode_salvo,
    "mode_open": mode_open,
    "turn_play": turn_play,
    "turn_idle": turn_idle,
    "turn_mark": turn_mark,
    "sekil1": sekil1,
    "sekil2": sekil2,
    "sekil3": sekil3,
    "resim01": resim01,
    "resim02": resim02,
    "hud_bar": hud_bar,
    "panel_plain": panel_plain,
    "panel_win": panel_win,
    "panel_lost": panel_lost,
    "panel_invite": panel_invite,
    "button": lambda: button(OI_BLUE, "#004f7c", "#3b93cf"),
    "button_quit": lambda: button("#b34700", "#7a3000", "#d9783a", hazard=True),
    "input_field": lambda: field(False),
    "dropdown_field": lambda: field(True),
    "logo": logo,
    "dunya": dunya,
    "fx_flame": fx_flame,
    "fx_fireworks": fx_fireworks,
    "fx_bubbles": fx_bubbles,
}

KIND_TILE_RE = re.compile("^kind_(iki|uc|dort|bes)$")


def picture(name):
    """The SVG of picture `name`, or None when we have no drawing for it."""
    if name in SINGLES:
        return SINGLES[name]()
    if REPORT_RE.match(name):
        return report_sprite(name)
    m = SHOT_RE.match(name)
    if m:
        return shot_number(int(m.group(1)))
    m = KIND_TILE_RE.match(name)
    if m:
        return kind_tile({"iki": "Iki", "uc": "Uc", "dort": "Dort", "bes": "Bes"}[m.group(1)])
    return None


def standard_names():
    """The names drawn whether or not a design names them today: every
    family member the board's fields can ask for, and every single."""
    names = list(SINGLES) + REPORT_NAMES + ["AtSay%d" % n for n in range(1, 35)]
    names += ["kind_" + w for w in ("iki", "uc", "dort", "bes")]
    return sorted(names)
