#!/usr/bin/env python3
"""Writes the placeholder pictures and clips of the online match screens
("GamePlayABO", "GamePlayABOB", "Result") in the style of
make_placeholder_art.py. It overwrites only the files named here.

    python3 tools/make_match_art.py
"""

import os

import make_placeholder_art as art


def turn_picture(label, symbol, fill):
    # The turn clock's indicator: whether the local player may touch tiles.
    return art.svg(300, 300, "<rect x='10' y='10' width='280' height='280' rx='40' fill='%s' "
                   "stroke='#ffffff' stroke-width='10'/>%s%s" % (
                       fill, art.text(150, 125, 120, symbol), art.text(150, 235, 44, label)))


def turn_mark():
    # A white disc: the match controller tints it green or red.
    return art.svg(100, 100, "<circle cx='50' cy='50' r='44' fill='#ffffff' stroke='#0b1a30' "
                   "stroke-width='6'/>")


def fleet_legend_online():
    # The fleet both players search, on the match screens' colours.
    body = "<rect width='600' height='200' rx='20' fill='#1b2a44' stroke='#4f8fe0' stroke-width='4'/>"
    besli = [(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (0, 3), (2, 3)]
    body += art.cells(besli, art.KINDS[4][2], 24, 20, 28)
    body += art.cells([(0, c) for c in range(4)], art.KINDS[3][2], 24, 170, 40)
    body += art.cells([(0, c) for c in range(3)], art.KINDS[2][2], 24, 290, 40)
    body += art.cells([(0, c) for c in range(3)], art.KINDS[2][2], 24, 290, 100)
    for i in range(3):
        body += art.cells([(0, 0), (0, 1)], art.KINDS[1][2], 24, 390 + 64 * i, 70)
    body += art.text(300, 178, 24, "ONE FLEET, TWO PLAYERS", fill="#cfd8e6")
    return art.svg(600, 200, body)


def pictures():
    return {
        "turn_idle": turn_picture("WAIT", "&#8987;", "#455a64"),
        "turn_play": turn_picture("YOUR TURN", "&#8756;", "#ef6c00"),
        "turn_mark": turn_mark(),
        "sekil1": fleet_legend_online(),
    }


def clips():
    return {
        "turn_change": art.tone([(660, 0.08, 0.5, 0.4), (880, 0.12, 0.5, 0.0)]),
        "match_win": art.tone([(523, 0.12, 0.6, 0.5), (659, 0.12, 0.6, 0.5), (784, 0.12, 0.6, 0.5),
                               (1047, 0.4, 0.6, 0.0)]),
        "match_lose": art.tone([(392, 0.2, 0.6, 0.5), (330, 0.2, 0.6, 0.5), (262, 0.45, 0.6, 0.0)]),
    }


def main():
    for name, content in sorted(pictures().items()):
        with open(os.path.join(art.PICTURES, name + ".svg"), "w", encoding="utf-8") as f:
            f.write(content)
    for name, samples in sorted(clips().items()):
        art.write_wav(os.path.join(art.CLIPS, name + ".wav"), samples)


if __name__ == "__main__":
    main()
