"""Speaks the /db protocol with Debian's python3-websocket, a client we did
not write: accounts over HTTP, then auth, listen, update, get, the access
rules, bad requests and the close code for a client that keeps sending garbage.

Usage: python_client_test.py PATH-TO-salvo-server
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import websocket


def main():
    binary = sys.argv[1]
    data = tempfile.mkdtemp(prefix="salvo-py-")
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--data", data, "--log-level", "warn"],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(line.strip().rsplit(":", 1)[1])
        run(port)
    finally:
        proc.terminate()
        code = proc.wait(timeout=30)
        shutil.rmtree(data, ignore_errors=True)
    check(code == 0, "clean stop exits 0, got %r" % code)
    print("python client: all checks passed")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def post(port, path, body=None, token=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method="POST",
                                 data=json.dumps(body or {}).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def connect(port):
    return websocket.create_connection("ws://127.0.0.1:%d/db" % port, timeout=10)


def call(ws, req):
    ws.send(json.dumps(req))
    return json.loads(ws.recv())


def run(port):
    status, a = post(port, "/auth/signup", {"email": "b123456789@salvo.example", "password": "482916"})
    check(status == 200 and len(a["token"]) == 43, "sign-up: %r %r" % (status, a))
    status, b = post(port, "/auth/signup", {"email": "c123456789@salvo.example", "password": "482916"})
    check(status == 200, "second sign-up")
    status, dup = post(port, "/auth/signup", {"email": "B123456789@salvo.example", "password": "482916"})
    check(status == 409 and dup["error"]["code"] == "email_taken", "duplicate: %r" % dup)

    ws = connect(port)
    r = call(ws, {"op": "get", "id": 1, "path": "Users"})
    check(r == {"id": 1, "ok": False, "error": r["error"]} and r["error"]["code"] == "unauthenticated", repr(r))
    r = call(ws, {"op": "auth", "id": 2, "token": a["token"], "protocol": 1})
    check(r["ok"] and r["uid"] == a["uid"] and r["protocol"] == 1, repr(r))

    me = "Users/" + a["uid"]
    r = call(ws, {"op": "listen", "id": 3, "path": me})
    check(r["ok"] and isinstance(r["listen"], int), repr(r))
    lid = r["listen"]
    ev = json.loads(ws.recv())
    check(ev == {"listen": lid, "value": None}, "first event: %r" % ev)

    ws.send(json.dumps({"op": "update", "id": 4, "path": me, "value": {"Username": "ada", "Score": 0}}))
    ev = json.loads(ws.recv())
    check(ev == {"listen": lid, "value": {"Score": 0, "Username": "ada"}}, "event: %r" % ev)
    r = json.loads(ws.recv())
    check(r == {"id": 4, "ok": True}, "update answer after the event: %r" % r)

    r = call(ws, {"op": "get", "id": "s", "path": me + "/Score"})
    check(r == {"id": "s", "ok": True, "value": 0} and type(r["value"]) is int, repr(r))
    r = call(ws, {"op": "push", "id": 5, "path": "Rooms"})
    check(r["ok"] and len(r["key"]) == 20 and "/" not in r["key"], repr(r))
    r = call(ws, {"op": "unlisten", "id": 6, "listen": lid})
    check(r == {"id": 6, "ok": True}, repr(r))

    # A stranger may not write this account's entry.
    other = connect(port)
    check(call(other, {"op": "auth", "id": 1, "token": b["token"]})["ok"], "second auth")
    r = call(other, {"op": "update", "id": 2, "path": me, "value": {"Score": 99}})
    check(r["error"]["code"] == "permission_denied", repr(r))
    r = call(ws, {"op": "get", "id": 7, "path": me})
    check(r["value"] == {"Score": 0, "Username": "ada"}, "refused write changed nothing: %r" % r)

    for frame, code in [("nope", "bad_request"), ('{"op":"x","id":1}', "unknown_op"),
                        ('{"op":"get","id":1,"path":"a/../b"}', "invalid_path"),
                        ('{"op":"update","id":1,"path":"Rooms/x","value":[1]}', "invalid_argument")]:
        other.send(frame)
        r = json.loads(other.recv())
        check(r["error"]["code"] == code, "%s -> %r" % (frame, r))

    # Garbage without end: a close frame with 1008.
    for _ in range(10):
        other.send("garbage")
    close_code = None
    for _ in range(20):
        opcode, payload = other.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            close_code = struct.unpack("!H", payload[:2])[0]
            break
    check(close_code == 1008, "close code %r" % close_code)

    # A deleted account's token is refused.
    status, _ = post(port, "/auth/delete", token=b["token"])
    check(status == 200, "delete")
    third = connect(port)
    r = call(third, {"op": "auth", "id": 1, "token": b["token"]})
    check(r["error"]["code"] == "invalid_token", repr(r))
    ws.close()
    third.close()


if __name__ == "__main__":
    main()
