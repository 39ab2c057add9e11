#!/usr/bin/env python3
"""Copies one of etcd's .proto files without what only its Go build needs.

etcd's protos import gogoproto (Go code generation options) and the
google.api HTTP annotations (its JSON gateway). Neither changes the wire
format, and neither is packaged for C++, so both are dropped: their imports,
the file-wide `option (gogoproto.*)` lines, field options `[(gogoproto.*)]`
and the `option (google.api.http) = { ... };` blocks of the services.

usage: strip_proto.py IN OUT
"""
import os
import re
import sys


def strip(text: str) -> str:
    text = re.sub(r'^\s*import\s+"(gogoproto/gogo|google/api/annotations)\.proto";\s*$\n?', "", text,
                  flags=re.M)
    text = re.sub(r"^\s*option\s+\(gogoproto\.[A-Za-z_]+\)\s*=\s*[^;]*;\s*$\n?", "", text, flags=re.M)
    # Field options: drop every (gogoproto.x) = y entry, then empty brackets.
    text = re.sub(r"\(gogoproto\.[A-Za-z_]+\)\s*=\s*[^,\]]*,?\s*", "", text)
    text = re.sub(r"\s*\[\s*\]", "", text)
    # HTTP annotation blocks, braces matched (their bodies hold no braces of
    # their own in etcd's files, but match them anyway).
    out = []
    i = 0
    pattern = re.compile(r"option\s+\(google\.api\.http\)\s*=\s*\{")
    while True:
        m = pattern.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        depth, j = 1, m.end()
        while depth and j < len(text):
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        if depth:
            sys.exit("strip_proto.py: unbalanced google.api.http block")
        j = text.find(";", j)
        i = j + 1
    text = "".join(out)
    # A method whose body held only the annotation keeps an empty body `{ }`,
    # which is valid proto3.
    if "gogoproto" in text or "google.api" in text:
        sys.exit("strip_proto.py: an option it does not know is left")
    return text


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(strip(text))


if __name__ == "__main__":
    main()
