# A stand-in for the OCR sidecar, run by python3: "ocr_server.py --port N --workers W". GET
# /healthz answers 200; POST /ocr with {"image_b64": ...} answers by "control.json" beside it
# (read for every request), any other path 404:
#   status   the answer's status (default 200)
#   raw      a raw answer body (instead of the default)
#   texts    the "texts" array of the default answer (default ["probe"])
# and by its "answer" record, as every resident stand-in is (resident_answer.py; output_bytes: one
# text that makes the answer that size). Each request appends {"path", "body"} to
# "requests.jsonl" and the argv to "argv.jsonl".
import base64
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import resident_answer  # noqa: E402
args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
workers = int(args[args.index("--workers") + 1])
with open(os.path.join(here, "argv.jsonl"), "a") as f:
    f.write(json.dumps({"pid": os.getpid(), "argv": sys.argv, "executable": sys.executable}) + "\n")


def control():
    try:
        with open(os.path.join(here, "control.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(200 if self.path == "/healthz" else 404, b'{"ok":true}')

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(os.path.join(here, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        if self.path != "/ocr":
            self.reply(404, b'{"error":"not found"}')
            return
        ans = resident_answer.load(here)
        resident_answer.note_received(ans, self.path, body)
        if resident_answer.withheld(self, ans):
            return
        ctl = control()
        try:
            base64.b64decode(json.loads(body)["image_b64"], validate=True)
        except Exception:
            self.reply(400, b'{"error":"bad image"}')
            return
        if "output_bytes" in ans:
            empty = len(json.dumps({"texts": [""]}))
            data = json.dumps({"texts": ["x" * max(0, int(ans["output_bytes"]) - empty)]}).encode("utf-8")
        elif "raw" in ctl:
            data = ctl["raw"].encode("utf-8")
        else:
            data = json.dumps({"texts": ctl.get("texts", ["probe"])}).encode("utf-8")
        resident_answer.reply(self, ans, int(ctl.get("status", 200)), data, "application/json",
                              lambda m: json.dumps({"error": m}).encode("utf-8"))


ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
