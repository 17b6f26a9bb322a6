#!/usr/bin/env python3
# A stand-in for audiocpp_server: reads "--config FILE" (host, port, models) and "--no-ui",
# answers GET /health with 200 and POST /v1/audio/speech by "control.json" beside it (read for
# every request):
#   status        the answer's status (default 200)
#   body          "wav" (default): a 1 s mono 16 kHz WAV; "empty"; "text": the text of "text";
#                 "error_json": {"error": {"message": the text of "message"}}
#   content_type  Content-Type of the answer (default audio/wav or text/plain)
#   latin1        "text" is sent one byte per character
# and by its "answer" record, as every resident stand-in is (resident_answer.py; output_bytes: a
# WAV of that size). Each request appends {"path", "body"} to "requests.jsonl" and the argv to
# "argv.jsonl".
import json
import os
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import resident_answer  # noqa: E402
args = sys.argv[1:]
if "--config" not in args or "--no-ui" not in args:
    sys.stderr.write("usage: audiocpp_server --config FILE --no-ui\n")
    sys.exit(2)
with open(args[args.index("--config") + 1]) as f:
    cfg = json.load(f)
with open(os.path.join(here, "argv.jsonl"), "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "argv": args}) + "\n")


def control():
    try:
        with open(os.path.join(here, "control.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def wav(seconds=1, size=None):
    data = b"\x00\x01" * (16000 * seconds) if size is None else b"\x00" * max(0, size - 44)
    fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt +
            b"data" + struct.pack("<I", len(data)) + data)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self.reply(200, b'{"status":"ok"}', "application/json")
        else:
            self.reply(404, b"not found", "text/plain")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(os.path.join(here, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if self.path != "/v1/audio/speech":
            self.reply(404, b"not found", "text/plain")
            return
        ans = resident_answer.load(here)
        resident_answer.note_received(ans, self.path, body)
        if resident_answer.withheld(self, ans):
            return
        ctl = control()
        kind = ctl.get("body", "wav")
        if kind == "wav":
            data, ctype = wav(), "audio/wav"
        elif kind == "empty":
            data, ctype = b"", "audio/wav"
        elif kind == "error_json":
            data = json.dumps({"error": {"message": ctl.get("message", "")}}).encode()
            ctype = "application/json"
        else:
            data = ctl.get("text", "").encode("latin-1" if ctl.get("latin1") else "utf-8")
            ctype = "text/plain"
        if "output_bytes" in ans:
            data, ctype = wav(size=int(ans["output_bytes"])), "audio/wav"
        resident_answer.reply(self, ans, int(ctl.get("status", 200)), data, ctl.get("content_type", ctype),
                              lambda m: json.dumps({"error": {"message": m}}).encode())


ThreadingHTTPServer((cfg["host"], int(cfg["port"])), Handler).serve_forever()
