"""The one look of Salvo's pictures: palette, kinds, SVG helpers and a stroke
font for numerals and the few letters of the logo.

Everything is drawn for a phone in sunlight: thick strokes, high contrast,
and no meaning carried by colour alone. Every kind has its own shape and
numeral as well as its colour (an Okabe-Ito colour, chosen to stay apart
under the common colour-vision deficiencies); water is a wave mark, never a
badge.

Glyphs are our own stroke paths, not a font: they look the same in every
browser and in the development renderer, and they stay bold at any size.
"""

import math

# ---- Palette ---------------------------------------------------------------

INK = "#0b1220"          # outlines and dark numerals
PAPER = "#ffffff"        # light numerals and outlines on dark ground
NIGHT = "#0d1729"        # the screens' background
DEEP = "#14233d"         # panels
STEEL = "#8fb3d9"        # light frame lines on dark ground
SLATE = "#4f6e98"        # covered tile
SLATE_HI = "#7590b6"     # its sunlit edge
SLATE_LO = "#324a6c"     # its shaded edge
REPORT = "#101b2e"       # ground of a reported tile
FOAM = "#eaf6ff"         # wave marks on dark ground

# Okabe-Ito colours.
OI_ORANGE = "#E69F00"
OI_SKY = "#56B4E9"
OI_GREEN = "#009E73"
OI_YELLOW = "#F0E442"
OI_BLUE = "#0072B2"
OI_VERMILION = "#D55E00"
OI_PURPLE = "#CC79A7"


class Kind:
    def __init__(self, word, letter, shape, colour, numeral):
        self.word = word        # kind word in the report sprite names
        self.letter = letter    # the numeral shown
        self.shape = shape      # badge shape
        self.colour = colour    # badge fill
        self.numeral = numeral  # numeral colour on that fill


# The fixed order of the report sprite names: water first, then the pieces
# from the two-cell to the seven-cell one.
# Light to dark: sky blue, yellow, bluish green, and a deep reddish purple
# (Okabe-Ito's, darkened) so that the two-cell and seven-cell kinds, both
# bluish to a red-green colour-blind eye, stay apart by lightness too.
BES_PURPLE = "#A03C7E"
WATER = Kind("Bos", "", "wave", OI_BLUE, PAPER)
KINDS = [
    WATER,
    Kind("Iki", "2", "circle", OI_SKY, INK),
    Kind("Uc", "3", "triangle", OI_YELLOW, INK),
    Kind("Dort", "4", "square", OI_GREEN, INK),
    Kind("Bes", "5", "cross", BES_PURPLE, PAPER),
]
PIECES = KINDS[1:]


# ---- SVG -------------------------------------------------------------------

def svg(width, height, body, defs=""):
    d = "<defs>%s</defs>" % defs if defs else ""
    return ("<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' "
            "viewBox='0 0 %d %d'>%s%s</svg>\n" % (width, height, width, height, d, body))


def f(v):
    """A number for SVG text: short, stable."""
    s = ("%.2f" % v).rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


def rect(x, y, w, h, fill, rx=0, stroke=None, sw=0, extra=""):
    s = " stroke='%s' stroke-width='%s'" % (stroke, f(sw)) if stroke else ""
    r = " rx='%s'" % f(rx) if rx else ""
    return "<rect x='%s' y='%s' width='%s' height='%s'%s fill='%s'%s%s/>" % (
        f(x), f(y), f(w), f(h), r, fill, s, extra)


def circle(cx, cy, r, fill, stroke=None, sw=0, extra=""):
    s = " stroke='%s' stroke-width='%s'" % (stroke, f(sw)) if stroke else ""
    return "<circle cx='%s' cy='%s' r='%s' fill='%s'%s%s/>" % (f(cx), f(cy), f(r), fill, s, extra)


def path(d, fill="none", stroke=None, sw=0, extra=""):
    s = (" stroke='%s' stroke-width='%s' stroke-linecap='round' stroke-linejoin='round'"
         % (stroke, f(sw))) if stroke else ""
    return "<path d='%s' fill='%s'%s%s/>" % (d, fill, s, extra)


def polygon(points, fill, stroke=None, sw=0, extra=""):
    pts = " ".join("%s,%s" % (f(x), f(y)) for x, y in points)
    s = (" stroke='%s' stroke-width='%s' stroke-linejoin='round'" % (stroke, f(sw))) if stroke else ""
    return "<polygon points='%s' fill='%s'%s%s/>" % (pts, fill, s, extra)


def group(body, transform=None, extra=""):
    t = " transform='%s'" % transform if transform else ""
    return "<g%s%s>%s</g>" % (t, extra, body)


def regular(cx, cy, r, n, rotation=-90):
    return [(cx + r * math.cos(math.radians(rotation + 360 * i / n)),
             cy + r * math.sin(math.radians(rotation + 360 * i / n))) for i in range(n)]


# ---- Stroke font -------------------------------------------------------------
# Centre lines on a box 6 wide and 10 high (y down); drawn with a round pen of
# width PEN, so the ink reaches PEN/2 beyond the box. (width, path)

PEN = 2.1
GLYPHS = {
    "0": (6, "M3 0C1.2 0 0 2 0 5C0 8 1.2 10 3 10C4.8 10 6 8 6 5C6 2 4.8 0 3 0Z"),
    "1": (4, "M0.4 2.2L3.2 0V10"),
    "2": (6, "M0.3 2.4C0.8 0.8 1.8 0 3.1 0C4.8 0 5.9 1.1 5.9 2.8C5.9 4.3 5 5.3 3.6 6.5L0.2 10H6.1"),
    "3": (6, "M0.4 1C1.1 0.3 2 0 3 0C4.7 0 5.7 1 5.7 2.5C5.7 4 4.5 4.9 2.7 4.9"
             "C4.8 4.9 6.1 5.9 6.1 7.4C6.1 9 4.8 10 3 10C1.8 10 0.8 9.6 0.1 8.8"),
    "4": (6.4, "M4.6 10V0L0 7H6.4"),
    "5": (6, "M5.5 0H1.1L0.6 4.3C1.3 3.9 2.1 3.7 3 3.7C4.9 3.7 6.1 4.9 6.1 6.8"
             "C6.1 8.7 4.8 10 2.9 10C1.8 10 0.8 9.6 0.1 8.9"),
    "6": (6, "M5.3 0.6C4.7 0.2 3.9 0 3.2 0C1.2 0 0 2.1 0 5.6C0 8.4 1.2 10 3.1 10"
             "C4.9 10 6 8.7 6 6.8C6 5 4.9 3.8 3.1 3.8C1.6 3.8 0.4 4.8 0 6.2"),
    "7": (6, "M0 0H6L2.2 10"),
    "8": (6, "M3 4.8C1.5 4.8 0.5 3.9 0.5 2.4C0.5 0.9 1.5 0 3 0C4.5 0 5.5 0.9 5.5 2.4"
             "C5.5 3.9 4.5 4.8 3 4.8C1.3 4.8 0 5.8 0 7.4C0 9 1.3 10 3 10C4.7 10 6 9 6 7.4"
             "C6 5.8 4.7 4.8 3 4.8Z"),
    "9": (6, "M0.7 9.4C1.3 9.8 2.1 10 2.8 10C4.8 10 6 7.9 6 4.4C6 1.6 4.8 0 2.9 0"
             "C1.1 0 0 1.3 0 3.2C0 5 1.1 6.2 2.9 6.2C4.4 6.2 5.6 5.2 6 3.8"),
    "S": (6, "M5.6 1.3C4.9 0.4 4 0 3 0C1.4 0 0.3 0.9 0.3 2.5C0.3 5.6 5.9 4.4 5.9 7.5"
             "C5.9 9 4.7 10 3 10C1.8 10 0.8 9.5 0 8.6"),
    "A": (7, "M0 10L3.5 0L7 10M1.2 6.6H5.8"),
    "L": (5.4, "M0.4 0V10H5.4"),
    "V": (7, "M0 0L3.5 10L7 0"),
    "O": (7, "M3.5 0C1.4 0 0 2 0 5C0 8 1.4 10 3.5 10C5.6 10 7 8 7 5C7 2 5.6 0 3.5 0Z"),
    "x": (5, "M0.5 3.5L4.5 9.5M4.5 3.5L0.5 9.5"),
}
SPACING = 1.9  # between glyph boxes, in glyph units


def text_width(s, height):
    units = sum(GLYPHS[c][0] for c in s) + SPACING * (len(s) - 1)
    return units * height / 10.0


def glyphs(s, cx, cy, height, colour, outline=None, outline_width=0, pen=PEN):
    """The string centred on (cx, cy), `height` pixels from top to bottom of
    the centre lines. An outline is drawn under the strokes, `outline_width`
    pixels wide on each side."""
    k = height / 10.0
    x = cx - text_width(s, height) / 2
    y = cy - height / 2
    d = []
    for c in s:
        w, p = GLYPHS[c]
        d.append((x, p))
        x += (w + SPACING) * k
    out = ""
    layers = []
    if outline:
        layers.append((outline, pen + 2 * outline_width / k))
    layers.append((colour, pen))
    for col, width in layers:
        for gx, p in d:
            out += ("<path d='%s' transform='translate(%s %s) scale(%s)' fill='none' stroke='%s' "
                    "stroke-width='%s' stroke-linecap='round' stroke-linejoin='round'/>"
                    % (p, f(gx), f(y), f(k), col, f(width)))
    return out


# ---- Kind symbols ------------------------------------------------------------

def waves(cx, cy, w, colour, sw, lines=2, gap=None):
    """The water mark: `lines` wavy strokes, `w` wide, centred on (cx, cy)."""
    gap = gap if gap is not None else w * 0.36
    out = ""
    amp = w * 0.13
    for i in range(lines):
        y = cy + (i - (lines - 1) / 2) * gap
        x0 = cx - w / 2
        q = w / 4
        d = "M%s %s" % (f(x0), f(y))
        for j in range(4):
            d += "Q%s %s %s %s" % (f(x0 + q * j + q / 2), f(y + (-amp if j % 2 == 0 else amp)),
                                  f(x0 + q * (j + 1)), f(y))
        out += path(d, stroke=colour, sw=sw)
    return out


def shape_path(shape, cx, cy, s):
    """The outline of a kind badge of size `s` (its bounding box), centred."""
    h = s / 2
    if shape == "circle":
        r = h
        return "M%s %sA%s %s 0 1 1 %s %sA%s %s 0 1 1 %s %sZ" % (
            f(cx - r), f(cy), f(r), f(r), f(cx + r), f(cy), f(r), f(r), f(cx - r), f(cy))
    if shape == "triangle":
        top = cy - h * 1.02
        base = cy + h * 0.86
        return "M%s %sL%s %sL%s %sZ" % (f(cx), f(top), f(cx + h * 1.08), f(base), f(cx - h * 1.08), f(base))
    if shape == "square":
        a = h * 0.9
        return "M%s %sH%sV%sH%sZ" % (f(cx - a), f(cy - a), f(cx + a), f(cy + a), f(cx - a))
    if shape == "cross":
        a = h * 1.0   # arm reach
        b = h * 0.5   # half arm width
        pts = [(-b, -a), (b, -a), (b, -b), (a, -b), (a, b), (b, b), (b, a), (-b, a), (-b, b),
               (-a, b), (-a, -b), (-b, -b)]
        return "M" + "L".join("%s %s" % (f(cx + x), f(cy + y)) for x, y in pts) + "Z"
    raise ValueError(shape)


# Where the numeral sits in each badge, relative to the badge size: centre
# offset and numeral height.
NUMERAL = {
    "circle": (0.0, 0.54),
    "triangle": (0.2, 0.46),
    "square": (0.0, 0.56),
    "cross": (0.0, 0.52),
}


def badge(kind, cx, cy, s, edge=PAPER, edge_width=None):
    """A kind badge: the kind's shape in its colour, edged, with its numeral.
    Water gets its wave mark instead."""
    if kind.shape == "wave":
        return waves(cx, cy, s * 0.92, FOAM, s * 0.13)
    ew = edge_width if edge_width is not None else max(2.5, s * 0.07)
    out = path(shape_path(kind.shape, cx, cy, s), fill=kind.colour, stroke=edge, sw=ew)
    dy, nh = NUMERAL[kind.shape]
    out += glyphs(kind.letter, cx, cy + dy * s, nh * s, kind.numeral, pen=2.3)
    return out
