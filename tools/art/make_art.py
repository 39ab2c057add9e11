#!/usr/bin/env python3
"""Writes Salvo's pictures (assets/pictures/<name>.svg) and clips
(assets/clips/<name>.wav), and the app icon (web/icons/).

It reads every screen design (assets/screens/*.json), collects every picture
and clip name they use (object parts and component fields), and draws each
one: families by name pattern (report sprites, shot numbers, kind pictures),
the rest by name. A used name with no drawing is an error: the run lists
them and exits non-zero, so a new design cannot silently lack its art.

    python3 tools/art/make_art.py            write everything
    python3 tools/art/make_art.py --check    write nothing; fail if a used
                                             name has no drawing, or a file
                                             on disk differs from what this
                                             generator writes (run it again)
    python3 tools/art/make_art.py --icons    also render the PNG icons of the
                                             web page from the SVG (needs
                                             rsvg-convert; the PNGs are
                                             committed, the build needs nothing)

Only the Python standard library is used (rsvg-convert only for --icons).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import designs  # noqa: E402
import pictures  # noqa: E402
import sounds  # noqa: E402

PICTURES = os.path.join(ROOT, "assets", "pictures")
CLIPS = os.path.join(ROOT, "assets", "clips")
ICONS = os.path.join(ROOT, "web", "icons")
MAX_CLIP_BYTES = 60 * 1024


def is_picture_family(field):
    return bool(pictures.REPORT_RE.match(field) or pictures.SHOT_RE.match(field))


def planned_files(root=ROOT):
    """({path: bytes} of every file to write, [problems])."""
    used, unsure = designs.uses(root, is_picture_family)
    problems = []
    files = {}
    picture_names = set(pictures.standard_names())
    clip_names = set(sounds.SOUNDS)
    for u in used:
        (picture_names if u.kind == "picture" else clip_names).add(u.name)
    for u in unsure:
        # A field whose type the headers do not tell: fine when we draw it.
        if pictures.picture(u.name) is not None:
            picture_names.add(u.name)
        elif sounds.clip(u.name) is None:
            print("note: %s = %r is neither a known asset nor an object of its screen; "
                  "taken as a plain value" % (u.where, u.name), file=sys.stderr)
    for name in sorted(picture_names):
        content = pictures.picture(name)
        if content is None:
            where = sorted({u.where for u in used if u.name == name and u.kind == "picture"})
            problems.append("picture %r has no drawing (used by %s)" % (name, "; ".join(where)))
            continue
        files[os.path.join(PICTURES, name + ".svg")] = content.encode("utf-8")
    for name in sorted(clip_names):
        samples = sounds.clip(name)
        if samples is None:
            where = sorted({u.where for u in used if u.name == name and u.kind == "clip"})
            problems.append("clip %r has no sound (used by %s)" % (name, "; ".join(where)))
            continue
        data = sounds.wav_bytes(samples)
        if len(data) > MAX_CLIP_BYTES:
            problems.append("clip %r is %d bytes, over %d" % (name, len(data), MAX_CLIP_BYTES))
        files[os.path.join(CLIPS, name + ".wav")] = data
    files[os.path.join(ICONS, "icon.svg")] = pictures.app_icon().encode("utf-8")
    return files, problems


def render_icons():
    rsvg = shutil.which("rsvg-convert")
    if not rsvg:
        sys.exit("make_art: --icons needs rsvg-convert (Debian package librsvg2-bin)")
    with tempfile.TemporaryDirectory() as tmp:
        maskable = os.path.join(tmp, "maskable.svg")
        with open(maskable, "w", encoding="utf-8") as fh:
            fh.write(pictures.app_icon(maskable=True))
        for source, size, out in [(os.path.join(ICONS, "icon.svg"), 192, "icon-192.png"),
                                  (os.path.join(ICONS, "icon.svg"), 512, "icon-512.png"),
                                  (maskable, 512, "icon-maskable-512.png")]:
            subprocess.run([rsvg, "-w", str(size), "-h", str(size), source, "-o", os.path.join(ICONS, out)],
                           check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="write nothing, report what is missing or stale")
    parser.add_argument("--icons", action="store_true", help="also render the PNG icons")
    args = parser.parse_args()

    files, problems = planned_files()
    if args.check:
        stale = []
        for path, data in sorted(files.items()):
            try:
                with open(path, "rb") as fh:
                    same = fh.read() == data
            except FileNotFoundError:
                same = False
            if not same:
                stale.append(os.path.relpath(path, ROOT))
        if stale:
            problems.append("files differ from the generator's output (run tools/art/make_art.py): "
                            + ", ".join(stale))
    if not args.check:
        # Everything that can be drawn is written even when a name is missing.
        for path, data in sorted(files.items()):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(data)
        if args.icons:
            render_icons()
        print("make_art: wrote %d files" % len(files))
    if problems:
        for p in problems:
            print("make_art: " + p, file=sys.stderr)
        sys.exit(1)
    if args.check:
        print("make_art: every used picture and clip is drawn and up to date (%d files)" % len(files))


if __name__ == "__main__":
    main()
