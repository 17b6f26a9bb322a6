#!/usr/bin/env python3
"""End-to-end test of the desktop client on a real display (run under xvfb-run and
dbus-run-session): WebKitWebDriver starts the real program, the test drives the page through
the page's own bridge and checks the window, the files and the process from outside.

    e2e_shell.py --binary PATH --xwin PATH --tray-host PATH --artifacts DIR

The desktop's tray is the tray-host helper: a StatusNotifierWatcher and host on the same
session bus, driven by lines on its standard input.
"""
import argparse
import base64
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TITLE = "Orvanta orvanta"
# The page's background (--bg in ui/src/styles/index.css).
PAGE_BACKGROUND = "#060913"
FAILURES = []


def check(ok, what):
    print(("PASS " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def wait_for(predicate, limit, step=0.25):
    """Polls until predicate() gives a true value or the limit (seconds) has passed."""
    deadline = time.monotonic() + limit
    while True:
        try:
            value = predicate()
        except Exception:  # the thing waited for may not exist yet
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def allocator_period(pid):
    """The value of WebKit's allocator period (a double the library exports) in process pid."""
    lib = next((m for m in mapped_files(pid) if "libjavascriptcoregtk" in m), None)
    if lib is None:
        return None
    nm = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True).stdout
    value = next((int(l.split()[0], 16) for l in nm.splitlines() if l.endswith(" pas_scavenger_period_in_milliseconds")), None)
    with open(f"/proc/{pid}/maps") as f:
        base = next(int(l.split("-")[0], 16) for l in f if l.rstrip().endswith(lib) and l.split()[2] == "00000000")
    if value is None:
        return None
    with open(f"/proc/{pid}/mem", "rb") as f:
        f.seek(base + value)
        return struct.unpack("<d", f.read(8))[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The W3C WebDriver client of the page's end-to-end tests: sessions and plain requests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from webdriver import Driver  # noqa: E402


class WebDriver(Driver):
    def run(self, script, args=None):
        return self.js(script, *(args or []))

    def run_async(self, script, args=None):
        return self.js_async(script, *(args or []))

    def invoke(self, cmd, cmd_args=None):
        """Calls the page's bridge and gives {"ok": bool, "value" or "error": ...}."""
        script = """
            const done = arguments[arguments.length - 1];
            window.__ORVANTA__.invoke(arguments[0], arguments[1]).then(
                (value) => done({ ok: true, value: value === undefined ? null : value }),
                (error) => done({ ok: false, error: error }));
        """
        return self.run_async(script, [cmd, cmd_args or {}])

    def screenshot(self):
        return base64.b64decode(self.request("GET", f"/session/{self.session}/screenshot")["value"])

    def close(self):
        self.delete_session()


def xwin(tool, action):
    r = subprocess.run([tool, action, TITLE], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout) if action in ("info", "colours") else True


class TrayHost:
    """The tray-host helper: commands in, one answer line each; registrations as they come."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8")
        self.lines = queue.Queue()
        self.registered = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            (self.registered if line.startswith("registered ") else self.lines).put(line)
        self.lines.put(None)

    def answer(self, limit=60):
        try:
            return self.lines.get(timeout=limit)
        except queue.Empty:
            return None

    def command(self, text, limit=60):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.answer(limit)

    def next_registration(self, limit):
        try:
            return self.registered.get(timeout=limit)[len("registered "):]
        except queue.Empty:
            return None

    def menu(self):
        line = self.command("menu")
        return json.loads(line[len("menu "):]) if line and line.startswith("menu ") else None

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except Exception:
            self.proc.kill()


def log_has(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(p))
        except OSError:
            pass
    return out


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:"):
                    return "Z" in line.split()[1]
    except FileNotFoundError:
        return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--xwin", required=True)
    ap.add_argument("--tray-host", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()

    driver_exe = shutil.which("WebKitWebDriver")
    if not driver_exe:
        print("WebKitWebDriver is not installed (package webkit2gtk-driver)")
        return 1
    os.makedirs(opts.artifacts, exist_ok=True)

    home = tempfile.mkdtemp(prefix="orvanta-e2e-")
    runtime_dir = os.path.join(home, "run")
    os.makedirs(runtime_dir, mode=0o700)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime_dir,
        "GDK_BACKEND": "x11",
        "ORVANTA_AUTOMATION": "1",
        # Nothing in this test reaches the platform; a closed local port keeps it that way.
        "ORVANTA_API_BASE": "http://127.0.0.1:9/orv",
    })
    data_dir = os.path.join(env["XDG_DATA_HOME"], "com.orvanta.supply-client")

    log_path = os.path.join(data_dir, "logs", "Orvanta.log")
    # The desktop's tray is on the bus before the client starts.
    tray = TrayHost(opts.tray_host, env)
    port = free_port()
    driver_log = open(os.path.join(opts.artifacts, "webdriver.log"), "w")
    driver = subprocess.Popen([driver_exe, f"--port={port}"], env=env, stdout=driver_log, stderr=subprocess.STDOUT)
    wd = WebDriver(port)
    pid = None
    plain = None
    try:
        if not check(tray.answer() == "ready" and tray.command("watch") == "ok", "the tray host takes the watcher's name"):
            return 1
        if not wait_for(wd.ready, 30):
            check(False, "WebKitWebDriver answers")
            return 1
        wd.new_session(os.path.abspath(opts.binary), [])

        # The page loads from the application's scheme, with the bridge in place.
        ready = wait_for(lambda: wd.run(
            "return document.readyState === 'complete' && typeof window.__ORVANTA__ === 'object' "
            "? location.href : null"), 120)
        check(bool(ready) and ready.startswith("orvanta-ui://localhost/"), f"page loaded from the scheme ({ready})")

        # Window "main": title, size, minimum size, shown.
        info = wait_for(lambda: (lambda i: i if i and i["mapped"] else None)(xwin(opts.xwin, "info")), 60)
        check(info is not None, "window with the title 'Orvanta orvanta' is shown")
        if info:
            pid = info["pid"]
            check((info["width"], info["height"]) == (1100, 720), f"window size 1100x720 ({info['width']}x{info['height']})")
            check((info["min_width"], info["min_height"]) == (960, 600),
                  f"minimum size 960x600 ({info['min_width']}x{info['min_height']})")

        # The web process runs the page's script without its optimising compiler tiers.
        if pid:
            def environ(p):
                with open(f"/proc/{p}/environ", "rb") as f:
                    return set(f.read().decode(errors="replace").split("\0"))

            def comm(p):
                with open(f"/proc/{p}/comm") as f:
                    return f.read().strip()

            web = [p for p in children(pid) if comm(p) == "WebKitWebProces"]
            check(len(web) == 1 and {"JSC_useDFGJIT=false", "JSC_useFTLJIT=false"} <= environ(web[0]),
                  f"the web process runs without the optimising compiler tiers ({web})")
            # The client's module is loaded into the web process from the client's own folder, and
            # WebKit's allocator is paced at once a second there and in the client.
            if len(web) == 1:
                module = os.path.join(env["XDG_CACHE_HOME"], "com.orvanta.supply-client", "web-process",
                                      "orvanta-web-process.so")
                check(module in mapped_files(web[0]), f"the web process loaded {module}")
                check(oct(os.stat(os.path.dirname(module)).st_mode & 0o777) == "0o700",
                      "the module's folder is the user's alone")
                for root in (os.path.dirname(os.path.dirname(module)), data_dir):
                    check(oct(os.stat(root).st_mode & 0o777) == "0o700", f"{root} is the user's alone")
                periods = [allocator_period(p) for p in (pid, web[0])]
                check(periods == [1000.0, 1000.0], f"the allocator's period in the client and the web process ({periods})")

        # Commands through the bridge.
        r = wd.invoke("get_app_version")
        check(r == {"ok": True, "value": "0.4.9"}, f"get_app_version answers 0.4.9 ({r})")
        r = wd.invoke("get_concurrency_mode")
        check(r == {"ok": True, "value": "idle"}, f"get_concurrency_mode answers idle ({r})")
        r = wd.invoke("Load_model")
        check(r == {"ok": False, "error": "Command Load_model not found"}, f"unknown command refused ({r})")
        for cmd, args in [("plugin:fs|read_text_file", {"path": "/etc/hostname"}),
                          ("plugin:shell|execute", {"program": "sh", "args": ["-c", "touch /tmp/x"]}),
                          ("plugin:window|create", {"label": "other"})]:
            r = wd.invoke(cmd, args)
            check(r.get("ok") is False and isinstance(r.get("error"), str) and "不允许" in r["error"],
                  f"shell operation {cmd} refused ({r})")
        r = wd.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        check(r.get("ok") is False and "不允许" in str(r.get("error")), f"opener refuses a file URL ({r})")
        r = wd.invoke("plugin:deep-link|get_current")
        check(r == {"ok": True, "value": None}, f"no deep link started the application ({r})")

        # An argument the native JSON reader refuses (a lone surrogate, which the page's JSON
        # writer lets through) fails that argument; the call never runs with its defaults.
        lone = """
            const done = arguments[arguments.length - 1];
            const args = {};
            args[arguments[1]] = arguments[2] + String.fromCharCode(0xdc00);
            window.__ORVANTA__.invoke(arguments[0], args).then(
                (value) => done({ ok: true, value: value === undefined ? null : value }),
                (error) => done({ ok: false, error: error }));
        """
        for cmd, key, prefix in [("plugin:opener|open_url", "url", "https://example.com/"),
                                 ("get_withdrawals", "page", ""), ("plugin:process|exit", "code", "")]:
            r = wd.run_async(lone, [cmd, key, prefix])
            want = f"invalid args `{key}` for command `{cmd}`: invalid unicode code point"
            check(r.get("ok") is False and str(r.get("error")).startswith(want), f"{cmd} refuses an unreadable {key} ({r})")
        check(wd.invoke("get_app_version").get("ok") is True, "the client still answers after the refused exit")

        # The message handler lives in the bridge's own script world: the page's world has no
        # handler of the client's to post to, and reaches the shell only through the bridge,
        # which posts nothing but a string of bounded length.
        handlers = wd.run("const h = window.webkit && window.webkit.messageHandlers;"
                          "return h ? ['orvanta', 'orvanta-bridge'].filter((n) => h[n] !== undefined) : [];")
        check(handlers == [], f"the page's world has no message handler of the client's ({handlers})")
        r = wd.invoke("get_app_version", {"padding": "x" * (1 << 20)})
        check(r == {"ok": False, "error": "调用被拒绝：消息过大"}, f"a call too large is refused by the bridge ({str(r)[:120]})")
        # What the page's world sends the bridge's world other than the bridge's own strings is
        # dropped without an answer; the bridge goes on answering.
        wd.run("""
            for (const detail of [{ cmd: "get_app_version" }, 7, null, "get_app_version", "x {}", " {}",
                                  "1".repeat(16) + " {}"]) {
              window.dispatchEvent(new CustomEvent("orvanta-bridge-call", { detail }));
            }
        """)
        r = wd.invoke("get_app_version")
        check(r == {"ok": True, "value": "0.4.9"}, f"the bridge answers after stray messages ({r})")
        # A call that bypasses the entry point still carries nothing the shell reads but its text.
        raw = wd.run_async("""
            const done = arguments[0];
            const seen = (event) => {
              if (String(event.detail).startsWith("424242 ")) {
                window.removeEventListener("orvanta-bridge-answer", seen);
                done(event.detail);
              }
            };
            window.addEventListener("orvanta-bridge-answer", seen);
            window.dispatchEvent(new CustomEvent("orvanta-bridge-call",
                { detail: "424242 " + JSON.stringify({ cmd: "get_app_version", args: "{}" }) }));
        """)
        check(raw == '424242 1"0.4.9"', f"a call of the page's world is answered as the bridge's own ({raw})")

        # Page files: unknown paths are 404; inline script is refused by the page's policy.
        status = wd.run_async("const done = arguments[0]; fetch('/no-such-file.js').then(r => done(r.status), e => done(String(e)));")
        check(status == 404, f"unknown page path answers 404 ({status})")
        ran = wd.run("const s = document.createElement('script'); s.textContent = 'window.__inlineRan = 1';"
                     "document.body.appendChild(s); return window.__inlineRan === 1;")
        check(ran is False, "inline script blocked by the content-security policy")

        # Files written at start-up.
        check(os.path.isfile(os.path.join(data_dir, "config.json")), "config.json written")
        logged = wait_for(lambda: "客户端启动 v0.4.9" in open(log_path, encoding="utf-8").read(), 30)
        check(bool(logged), "logs/Orvanta.log holds the start-up line")

        # A picture of the running window for people to look at.
        time.sleep(1)
        try:
            with open(os.path.join(opts.artifacts, "page.png"), "wb") as f:
                f.write(wd.screenshot())
        except Exception as e:
            print(f"note: webdriver screenshot failed: {e}")
        if shutil.which("import"):
            subprocess.run(["import", "-window", "root", os.path.join(opts.artifacts, "main-window.png")],
                           timeout=60, check=False)
        check(any(os.path.isfile(os.path.join(opts.artifacts, n)) for n in ("page.png", "main-window.png")),
              f"screenshot saved under {opts.artifacts}")

        # Wherever the page has not painted, the window shows the page's own dark background,
        # never a light one: a document without a background of its own (an unknown path's empty
        # answer) shows nothing else, from edge to edge.
        def only_page_background():
            c = xwin(opts.xwin, "colours")
            return c if c and c["other"] == 0 and list(c["colours"]) == [PAGE_BACKGROUND] else None

        wd.s("POST", "/url", {"url": "orvanta-ui://localhost/e2e-unpainted"})
        dark = wait_for(only_page_background, 30)
        check(dark is not None, f"an unpainted window is the page's background {PAGE_BACKGROUND} "
                                f"({dark or xwin(opts.xwin, 'colours')})")
        wd.s("POST", "/url", {"url": "orvanta-ui://localhost/"})
        back = wait_for(lambda: wd.run("return document.readyState === 'complete' && "
                                       "typeof window.__ORVANTA__ === 'object';"), 60)
        check(bool(back), "the page loads again with the bridge in place")

        # The tray: the item registers with the watcher, and the client knows a host shows it.
        service = tray.next_registration(60)
        check(bool(service) and service.startswith("org.kde.StatusNotifierItem-"),
              f"the tray icon registers with the watcher ({service})")
        check(bool(wait_for(lambda: log_has(log_path, "托盘图标已登记到"), 30)), "the client logs the tray host")
        menu = tray.menu()
        labels = [(e["type"], e["label"], e["toggle-state"]) for e in menu] if menu else None
        check(labels == [("", "打开Orvanta", -1), ("separator", "", -1), ("", "无感挂机（默认）", 1),
                         ("", "全力挂机", 0), ("separator", "", -1), ("", "退出Orvanta", -1)],
              f"the tray menu holds its six entries ({labels})")

        # Closing the window hides it; the process stays.
        xwin(opts.xwin, "close")
        hidden = wait_for(lambda: (lambda i: i is not None and not i["mapped"])(xwin(opts.xwin, "info")), 30)
        check(bool(hidden), "closing the window hides it")
        check(pid is not None and not process_gone(pid), "the process keeps running with the window hidden")

        # A left click on the icon shows the window again; closing hides it again.
        check(tray.command("activate") == "ok", "the tray host activates the icon")
        shown = wait_for(lambda: (lambda i: i is not None and i["mapped"])(xwin(opts.xwin, "info")), 30)
        check(bool(shown), "a left click on the tray icon shows the window")
        xwin(opts.xwin, "close")
        hidden = wait_for(lambda: (lambda i: i is not None and not i["mapped"])(xwin(opts.xwin, "info")), 30)
        check(bool(hidden), "closing the window hides it again")

        # A mode item of the menu switches the mode.
        check(tray.command("click 全力挂机") == "ok", "the tray host clicks the full mode")
        mode = wait_for(lambda: (lambda r: r if r == {"ok": True, "value": "full"} else None)(
            wd.invoke("get_concurrency_mode")), 30)
        check(mode is not None, f"the full-mode item switches the mode ({mode})")

        # A second launch hands its deep link over and ends at once; the window stays hidden.
        wd.run("window.__links = []; window.__ORVANTA__.listen('deep-link://new-url', (e) => window.__links.push(e.payload));")
        link = "orvanta://wechat/callback?code=abc&state=xyz"
        second = subprocess.run([opts.binary, link], env=env, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, f"second launch ends with status 0 ({second.returncode})")
        got = wait_for(lambda: wd.run("return window.__links.length ? window.__links : null;"), 30)
        check(got == [[link]], f"the first instance's page receives the deep link ({got})")
        info = xwin(opts.xwin, "info")
        check(info is not None and not info["mapped"], "the second launch does not show the window")

        # The native side hands the page only the events it listens to, as the page's script
        # tells it: of the first listener of a name and of the last one leaving. An event of the
        # page's own that nothing else listens to shows it; deliveries keep their order, so the
        # last one arriving alone means the ones before it were dropped.
        ping = lambda n: wd.invoke("plugin:event|emit", {"event": "e2e-ping", "payload": n})
        got = lambda: wait_for(lambda: wd.run("return window.__pings.length ? window.__pings : null;"), 30)
        wd.run("window.__pings = []; const off = window.__ORVANTA__.listen('e2e-ping', () => {});"
               "window.__offPing = window.__ORVANTA__.listen('e2e-ping', (e) => window.__pings.push(e.payload));"
               "off();")
        ping(1)
        check(got() == [1], f"a listener stays when another of the same event leaves ({wd.run('return window.__pings;')})")
        wd.run("window.__offPing(); window.__pings = [];")
        ping(2)
        wd.run("window.__ORVANTA__.listen('e2e-ping', (e) => window.__pings.push(e.payload));")
        ping(3)
        check(got() == [3], f"after the last listener left, a new one gets the event ({wd.run('return window.__pings;')})")
        wd.run("window.__pings = [];")
        wd.invoke("plugin:event|unlisten", {"event": "e2e-ping"})
        ping(4)
        wd.invoke("plugin:event|listen", {"event": "e2e-ping"})
        ping(5)
        check(got() == [5], f"an event the native side was told nobody listens to is not delivered "
                            f"({wd.run('return window.__pings;')})")

        # The web process loads the module from the folder the client checked and holds, not from
        # whatever bears its name later: with the folder moved away and another put in its place, a
        # web process started after that (the page is reloaded when one ends) maps the moved one.
        if pid:
            folder = os.path.join(env["XDG_CACHE_HOME"], "com.orvanta.supply-client", "web-process")
            moved = folder + "-moved"
            os.rename(folder, moved)
            os.makedirs(folder, mode=0o700)
            shutil.copy(os.path.join(moved, "orvanta-web-process.so"), folder)
            old = [p for p in children(pid) if comm(p) == "WebKitWebProces"]
            for p in old:
                os.kill(p, signal.SIGKILL)
            def next_web_process_with_module():
                new = [p for p in children(pid) if comm(p) == "WebKitWebProces" and p not in old]
                maps = mapped_files(new[0]) if len(new) == 1 else set()
                return maps if any(m.endswith("/orvanta-web-process.so") for m in maps) else None
            maps = wait_for(next_web_process_with_module, 60) or set()
            check(os.path.join(moved, "orvanta-web-process.so") in maps
                  and os.path.join(folder, "orvanta-web-process.so") not in maps,
                  f"a web process started later loads the module from the checked folder "
                  f"({sorted(m for m in maps if 'orvanta-web-process' in m)})")

        # SIGTERM ends the process.
        if pid:
            os.kill(pid, signal.SIGTERM)
            check(bool(wait_for(lambda: process_gone(pid), 60)), "the process ends on SIGTERM")
            pid = None

        # Without a tray host on the bus, closing the window quits: nothing could show it again.
        check(tray.command("unwatch") == "ok", "the tray host gives up the watcher's name")
        plain = subprocess.Popen([opts.binary], env={k: v for k, v in env.items() if k != "ORVANTA_AUTOMATION"},
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        info = wait_for(lambda: (lambda i: i if i and i["mapped"] and i["pid"] == plain.pid else None)(
            xwin(opts.xwin, "info")), 120)
        check(info is not None, "without a tray host the window is shown")
        xwin(opts.xwin, "close")
        try:
            status = plain.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"without a tray host closing the window quits with status 0 ({status})")
        plain = None

        # Without a folder of the user's own for its cache the client does not start (it falls
        # back to no folder that other users share), and says why.
        homeless_env = {k: v for k, v in env.items() if k not in ("HOME", "XDG_CACHE_HOME", "ORVANTA_AUTOMATION")}
        homeless = subprocess.run([opts.binary], env=homeless_env, capture_output=True, text=True, timeout=60)
        check(homeless.returncode != 0 and "neither XDG_CACHE_HOME nor HOME" in homeless.stderr,
              f"without HOME or XDG_CACHE_HOME the client does not start ({homeless.returncode}: {homeless.stderr.strip()})")
    except Exception as e:  # a broken step is a failure, with what happened
        check(False, f"unexpected error: {e!r}")
    finally:
        if pid and not process_gone(pid):
            os.kill(pid, signal.SIGKILL)
        if plain and plain.poll() is None:
            plain.kill()
        tray.close()
        wd.close()
        driver.terminate()
        try:
            driver.wait(timeout=20)
        except subprocess.TimeoutExpired:
            driver.kill()
        driver_log.close()
        if os.path.isfile(log_path):
            shutil.copy(log_path, os.path.join(opts.artifacts, "Orvanta.log"))
        shutil.rmtree(home, ignore_errors=True)

    if FAILURES:
        print(f"e2e: {len(FAILURES)} check(s) failed:")
        for f in FAILURES:
            print("  - " + f)
        return 1
    print("e2e: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
