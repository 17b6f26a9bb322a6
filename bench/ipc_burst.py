#!/usr/bin/env python3
"""Measures the page-to-native bridge of the real program on a virtual display (run under
xvfb-run and dbus-run-session): a burst of calls fired at once, one call made during the burst,
and calls made after hostile values sent through the bridge.

    xvfb-run -a dbus-run-session -- python3 bench/ipc_burst.py --binary build/src/shell/orvanta [--calls 10000]
        [--smoke]

Prints one line per measurement; nothing is asserted on time. --smoke (the smoke run of ctest's
bench-smoke label) makes 20 calls a burst and sends the hostile values at a hundredth of their
size, and fails unless every call has its answer and every hostile value its outcome.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


BURST = """
const [cmd, args, n, loneCmd, loneArgs] = [arguments[0], arguments[1], arguments[2], arguments[3], arguments[4]];
const done = arguments[arguments.length - 1];
const b = window.__ORVANTA__;
const t0 = performance.now();
let answered = 0, lone = null, last = 0;
const all = [];
for (let i = 0; i < n; i++) {
  all.push(b.invoke(cmd, args).then(() => {}, () => {}).then(() => { answered++; last = performance.now() - t0; }));
  if (i === Math.floor(n / 2)) {
    const s = performance.now();
    all.push(b.invoke(loneCmd, loneArgs).then(() => {}, () => {}).then(() => { lone = performance.now() - s; }));
  }
}
const fired = performance.now() - t0;
Promise.all(all).then(() => done({fired, drained: last, lone, answered}));
"""

HOSTILE = """
const [kind, size] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
let v;
if (kind === "deep") { v = {}; for (let i = 0; i < size; i++) v = {a: v}; }
else if (kind === "deep-array") { v = []; for (let i = 0; i < size; i++) v = [v]; }
else if (kind === "wide") { v = []; for (let i = 0; i < size; i++) v.push({k: i}); }
else { v = "x".repeat(size); }
const t0 = performance.now();
let refused = null;
// The message handler lives in the bridge's own script world: the page's world reaches native
// code only through the bridge, so a hostile value goes as a call's argument.
const handlers = window.webkit && window.webkit.messageHandlers;
if (handlers && handlers.orvanta) refused = ["handler reachable from the page", 0, ""];
else {
  try {
    window.__ORVANTA__.invoke("get_app_version", {v}).then(
        (r) => { refused = ["answer", performance.now() - t0, String(r).slice(0, 80)]; },
        (e) => { refused = ["error", performance.now() - t0, String(e).slice(0, 80)]; });
  } catch (e) { refused = ["throw", performance.now() - t0, String(e).slice(0, 80)]; }
}
const s = performance.now();
window.__ORVANTA__.invoke("get_app_version").then(() => {
  const next = performance.now() - s;
  // The refusal itself, for up to 20 s (the driver gives a script 30 s).
  const wait = () => (refused || performance.now() - t0 > 20000 ? done({next, refused}) : setTimeout(wait, 50));
  wait();
});
"""


def own_program(driver_pid, binary):
    """The newest process of `binary` that the driver started (another run of the same binary,
    a test beside this one, is not it); any newest one when the driver started it otherwise."""
    for args in (["-P", str(driver_pid)], []):
        found = subprocess.run(["pgrep", "-n", *args, "-f", binary], capture_output=True, text=True).stdout.split()
        if found:
            return int(found[0])
    raise RuntimeError(f"no process of {binary} found")


def main_thread_cpu_ms(pid):
    """CPU time the native process's main (GTK) thread has used so far."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--calls", type=int, default=10000)
    ap.add_argument("--smoke", action="store_true")
    opts = ap.parse_args()
    if opts.smoke:
        opts.calls = 20
    scale = 100 if opts.smoke else 1
    faults = []
    home = tempfile.mkdtemp(prefix="orvanta-bench-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "d"), "XDG_CONFIG_HOME": os.path.join(home, "c"),
                "XDG_CACHE_HOME": os.path.join(home, "k"), "XDG_RUNTIME_DIR": run, "GDK_BACKEND": "x11",
                "ORVANTA_AUTOMATION": "1", "ORVANTA_API_BASE": "http://127.0.0.1:9/orv"})
    port = free_port()
    driver = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = Driver(port)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if wd.ready():
                    break
            except Exception:  # not listening yet
                pass
            time.sleep(0.2)
        wd.new_session(os.path.abspath(opts.binary), [])
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if wd.js("return document.readyState === 'complete' && typeof window.__ORVANTA__ === 'object'"):
                break
            time.sleep(0.2)
        # The program the driver started: another run of the same binary (the tests beside this)
        # is not it.
        pid = own_program(driver.pid, os.path.abspath(opts.binary))
        quick = ("get_withdrawals", {"page": "x"})  # asynchronous, ends at its argument
        for cmd, args, n, lone in [("get_app_version", {}, opts.calls, ("get_app_version", {})),
                                   ("is_feedback_log_enabled", {}, opts.calls, quick),
                                   ("get_withdrawals", {"page": "x"}, opts.calls, quick),
                                   ("get_machine_metrics", {}, opts.calls // 10, quick),
                                   ("detect_gpu", {}, opts.calls // 10, quick),
                                   ("get_user_info", {}, opts.calls // 10, quick)]:
            cpu = main_thread_cpu_ms(pid)
            r = wd.js_async(BURST, cmd, args, n, lone[0], lone[1])
            print(f"burst {n} x {cmd}: fired {r['fired']:.0f} ms, drained {r['drained']:.0f} ms, "
                  f"one {lone[0]} during the burst {r['lone']:.0f} ms, "
                  f"GTK thread busy {main_thread_cpu_ms(pid) - cpu} ms", flush=True)
            if r["answered"] != n or r["lone"] is None:
                faults.append(f"burst of {cmd}: {r['answered']} of {n} calls answered, the one during it {r['lone']}")
        for kind, size in [("deep", 100000 // scale), ("deep", 10000 // scale), ("wide", 1000000 // scale),
                           ("string", 30 * 1024 * 1024 // scale)]:
            before = rss_kb(pid)
            t0 = time.monotonic()
            try:
                r = wd.js_async(HOSTILE, kind, size)
            except Exception as e:  # the page or the session gave up
                r = {"failed": repr(e)[:120]}
            print(f"hostile {kind} {size} through the bridge: {r}, {time.monotonic() - t0:.1f} s in all, "
                  f"native RSS {before // 1024} -> {rss_kb(pid) // 1024} MB", flush=True)
            if "failed" in r or r.get("refused") is None:
                faults.append(f"hostile {kind} {size}: {r}")
    finally:
        try:
            wd.delete_session()
        except Exception:
            pass
        driver.terminate()
        driver.wait(timeout=20)
        shutil.rmtree(home, ignore_errors=True)
    if opts.smoke and faults:
        print("smoke run failed: " + "; ".join(faults), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
