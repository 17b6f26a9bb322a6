#!/usr/bin/env python3
# A stand-in for sd-cli and crispasr: one run per request. It behaves by the name it is
# installed under (its branch in BRANCHES; another name exits 3 with a message) and is steered
# by "control.json" beside it (read at start):
#   exit      exit status (default 0)
#   sleep_s   seconds to sleep before writing the output (default 0)
#   output    "png" (default): a small PNG; "none": nothing; "bytes": the text of "bytes"
#   bytes     the output's content for "bytes" (latin-1 text, one byte per character)
#   json      crispasr: the text written to the output (default {"segments": []})
#   latin1    crispasr: write "json" one byte per character (to make bytes that are not UTF-8)
#   output_size  the output's size in bytes once written: cut to it or extended with a hole
# Every start appends {"pid", "argv", "input"} to "argv.jsonl" beside it (input: the size of
# the -f file for crispasr), and touches "started.{pid}" once the arguments are recorded.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
try:
    with open(os.path.join(here, "control.json")) as f:
        ctl = json.load(f)
except FileNotFoundError:
    ctl = {}
args = sys.argv[1:]


def value_of(flag):
    if flag in args:
        i = args.index(flag)
        if i + 1 < len(args):
            return args[i + 1]
    return None


rec = {"pid": os.getpid(), "argv": args}
audio = value_of("-f")
if audio is not None:
    try:
        rec["input"] = os.path.getsize(audio)
    except OSError:
        rec["input"] = -1
with open(os.path.join(here, "argv.jsonl"), "a") as f:
    f.write(json.dumps(rec) + "\n")
open(os.path.join(here, "started.%d" % os.getpid()), "w").close()
print("%s: %d arguments" % (name, len(args)), flush=True)

time.sleep(float(ctl.get("sleep_s", 0)))


def crispasr():
    # The JSON result beside the -of base.
    base = value_of("-of")
    if base is None or ctl.get("output", "json") == "none":
        return None
    text = ctl.get("json", '{"segments": []}')
    with open(base + ".json", "wb") as f:
        f.write(text.encode("latin-1" if ctl.get("latin1") else "utf-8"))
    return base + ".json"


def sd_cli():
    # The image at -o.
    out = value_of("-o")
    kind = ctl.get("output", "png")
    if out is None or kind == "none":
        return None
    if kind == "bytes":
        data = ctl.get("bytes", "").encode("latin-1")
    else:
        data = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24
    with open(out, "wb") as f:
        f.write(data)
    return out


# One branch per engine it stands in for, by the name it is installed under; any other name is
# refused, so an engine without its own branch here fails its tests instead of being handed
# another engine's output.
BRANCHES = {"crispasr": crispasr, "sd-cli": sd_cli}
if name not in BRANCHES:
    sys.stderr.write("%s: no branch of the stand-in for this engine (tests/fakes/media_tools/run_once_tool.py)\n" % name)
    sys.exit(3)
written = BRANCHES[name]()
if written is not None and "output_size" in ctl:
    with open(written, "r+b") as f:
        f.truncate(int(ctl["output_size"]))
sys.stderr.write("%s done\n" % name)
sys.exit(int(ctl.get("exit", 0)))
