"""The picture and clip names the screen designs use.

A name is used by an object part ("sprite"/"image" picture, "audio" clip) or
by a component field whose type is a picture (`Sprite`, a list or array of
them) or a clip (`Clip`). The field types live in the game's C++ headers;
they are read from there (declarations `Sprite a, b;`, `std::vector<Sprite>
x;`, `Clip c;`), and the board's two arrays of sprites are described by the
names of their members (the report sprites and shot numbers), which the
caller recognises by pattern.

A field value that names an object or template of its screen is a
reference, never an asset. A value of a field of unknown type that is
neither a reference nor a screen name is reported as `unsure`, so a new
kind of field is seen rather than silently skipped.
"""

import glob
import json
import os
import re

SOURCE_DIRS = ["board", "online_board", "screens", "services", "game", "engine", "platform"]
DECL = re.compile(r"^\s*(std::vector<\s*Sprite\s*>|Sprite|Clip)\s+([A-Za-z_][\w\s,={}]*);", re.M)


def field_types(root):
    """{field name: 'picture' | 'pictures' | 'clip'} from the headers."""
    types = {}
    for d in SOURCE_DIRS:
        for header in glob.glob(os.path.join(root, d, "**", "*.h"), recursive=True):
            with open(header, encoding="utf-8") as fh:
                text = fh.read()
            for kind, names in DECL.findall(text):
                kind = "clip" if kind == "Clip" else ("pictures" if "vector" in kind else "picture")
                for n in names.split(","):
                    n = n.split("=")[0].split("{")[0].strip()
                    if n and not n.endswith("_"):   # members of engine classes end in _
                        types[n] = kind
    return types


class Use:
    def __init__(self, name, kind, where):
        self.name, self.kind, self.where = name, kind, where


def _names(objects):
    out = set()
    for o in objects:
        out.add(o.get("name"))
        out |= _names(o.get("children", []))
    return out


def uses(root, is_picture_family=lambda name: False):
    """Every use of a picture or clip name by the designs, and the unsure
    field values, as (uses, unsure); each a list of Use."""
    types = field_types(root)
    files = sorted(glob.glob(os.path.join(root, "assets", "screens", "*.json")))
    screens = set()
    loaded = []
    for path in files:
        with open(path, encoding="utf-8") as fh:
            design = json.load(fh)
        loaded.append((os.path.basename(path), design))
        screens.add(design.get("name", ""))
    found, unsure = [], []
    for fname, design in loaded:
        refs = _names(design.get("objects", [])) | _names(design.get("templates", []))

        def walk(o, fname=fname, refs=refs):
            where = "%s: %s" % (fname, o.get("name"))
            for part in ("sprite", "image"):
                pic = (o.get(part) or {}).get("picture")
                if pic:
                    found.append(Use(pic, "picture", "%s %s" % (where, part)))
            clip = o.get("audio", {}).get("clip") if isinstance(o.get("audio"), dict) else None
            if clip:
                found.append(Use(clip, "clip", where + " audio"))
            for comp in o.get("components", []):
                for key, value in comp.get("fields", {}).items():
                    values = value if isinstance(value, list) else [value]
                    values = [v for v in values if isinstance(v, str) and v]
                    at = "%s %s.%s" % (where, comp.get("class"), key)
                    kind = types.get(key)
                    if kind is None and is_picture_family(key):
                        kind = "picture"
                    for v in values:
                        if kind in ("picture", "pictures"):
                            found.append(Use(v, "picture", at))
                        elif kind == "clip":
                            found.append(Use(v, "clip", at))
                        elif v not in refs and v not in screens:
                            unsure.append(Use(v, "?", at))
            for child in o.get("children", []):
                walk(child)

        for o in design.get("objects", []) + design.get("templates", []):
            walk(o)
    return found, unsure
