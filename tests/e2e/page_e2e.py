#!/usr/bin/env python3
"""The real page in the real window against the fake platform (run under xvfb-run and
dbus-run-session). WebKitWebDriver starts the real program; the page is driven through element
commands (clicks, typing), never through the bridge; the fake platform records what the client
sent, and the shell's automation hooks record dialogs, opened addresses and restarts.

    page_e2e.py --binary PATH --fake-platform PATH --tray-host PATH --artifacts DIR [--only N,N]
                [--update-binary PATH --update-key FILE]

The self-update runs a copy of --update-binary (the program built to trust the secret key
--update-key) in the scenario's own folder, since an update replaces the program file.

Every scenario has a fresh HOME, its own fake platform on a free loopback port, and ends by
checking the page's health counters are 0. Screens are photographed at 1100x720 and 960x600
(named by scenario and step) and put on one contact sheet.
"""
import argparse
import base64
import datetime
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, WaitTimeout, wait_for  # noqa: E402

APP_ID = "com.orvanta.supply-client"
ACCESS, NODE, REFRESH = "jwt-1", "node-1", "rt-1"
PHONE = "13800138000"


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_scenario():
    user = {"userId": 7, "nickname": "测试用户", "phone": "138****8000", "phoneBound": True, "wechatBound": True,
            "wechatPayStatus": "active", "avatarUrl": None}
    ok = lambda method, path, data, protected=True: {"method": method, "path": path, "protected": protected,
                                                       "code": 0, "data": data}
    return {
        "accessToken": ACCESS,
        "refresh": {"expected": REFRESH, "access": "jwt-2", "refresh": "rt-2"},
        "user": user,
        "routes": [
            ok("POST", "/auth/supplier/sms/send", None, False),
            ok("POST", "/auth/supplier/login", {"accessToken": ACCESS, "refreshToken": REFRESH}, False),
            ok("POST", "/auth/supplier/node-token", {"nodeToken": NODE}),
            ok("GET", "/supplier-client/me", user),
            ok("GET", "/supplier-client/version-policy",
               {"minVersion": "0.1.0", "latestVersion": "0.4.9", "downloadUrl": "https://download.example.test/"}),
            ok("GET", "/supplier-client/config", {
                "withdrawal": {"minAmount": 1, "singleMaxAmount": 500, "dailyMaxAmount": 2000},
                "heartbeat": {"intervalSec": 30, "metricIntervalSec": 60},
                "inference": {"totalSec": 600},
                "feedbackLogEnabled": True,
                "products": [{"code": "chat", "displayName": "对话"}]}),
            ok("GET", "/supplier-client/earnings/summary",
               {"currentEarnings": 10.0, "totalEarned": 25.5, "totalWithdrawn": 15.5}),
            ok("GET", "/supplier-client/earnings/stats", {"totalCount": 0, "products": []}),
            ok("GET", "/supplier-client/earnings/withdrawals", {"total": 0, "page": 1, "pageSize": 20, "items": []}),
            ok("POST", "/supplier-client/earnings/withdraw", {"withdrawalId": 99}),
            ok("GET", "/supplier-client/node/info", {"status": "offline", "lastHeartbeatAt": None}),
            ok("GET", "/supplier-client/models/catalog", []),
            ok("GET", "/api/feedback/history", []),
            ok("POST", "/api/feedback", None),
        ],
    }


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Failure(Exception):
    pass


class Scenario:
    """One scenario's world: HOME, fake platform, automation folder, WebDriver and the client."""

    def __init__(self, h, name, scenario):
        self.h, self.name = h, name
        self.home = tempfile.mkdtemp(prefix=f"orvanta-page-{name}-")
        self.auto_dir = os.path.join(self.home, "automation")
        os.makedirs(self.auto_dir)
        run = os.path.join(self.home, "run")
        os.makedirs(run, mode=0o700)
        path = os.path.join(self.home, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        self.fake = subprocess.Popen([h.opts.fake_platform, "--scenario", path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.fake.stdout.readline()
        if not line:
            raise Failure("the fake platform did not start")
        info = json.loads(line)
        self.control = f"http://127.0.0.1:{info['port']}/__control"
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": run,
            "GDK_BACKEND": "x11",
            "ORVANTA_AUTOMATION": "1",
            "ORVANTA_AUTOMATION_DIR": self.auto_dir,
            "ORVANTA_API_BASE": info["apiBase"],
            "TZ": "Asia/Shanghai",
        })
        if "caFile" in info:
            self.env["ORVANTA_CA_FILE"] = info["caFile"]
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], APP_ID)
        self.binary = h.binary
        self.driver_proc = None
        self.wd = None
        self.step_no = 0
        self.last_shot = None

    # --- fake platform ---------------------------------------------------------------------
    def ctl(self, method, path, body=None):
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read().decode())

    def requests(self, method=None, path=None):
        rs = self.ctl("GET", "/requests")
        return [r for r in rs if (method is None or r["method"] == method)
                and (path is None or r["path"] == "/orv" + path)]

    def wait_request(self, method, path, n=1, limit=30):
        return wait_for(lambda: (lambda rs: rs if len(rs) >= n else None)(self.requests(method, path)), limit,
                        f"{n} request(s) {method} {path} at the fake platform")

    # --- automation records ----------------------------------------------------------------
    def records(self, name):
        try:
            with open(os.path.join(self.auto_dir, name), encoding="utf-8") as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def queue_dialog_answers(self, *answers):
        with open(os.path.join(self.auto_dir, "dialog-answers"), "a", encoding="utf-8") as f:
            for a in answers:
                f.write(a + "\n")

    def save_login(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "auth.json"), "w", encoding="utf-8") as f:
            json.dump({"jwt": ACCESS, "node_token": NODE, "refresh_token": REFRESH}, f)

    # --- the client ------------------------------------------------------------------------
    def start(self):
        port = free_port()
        log = open(os.path.join(self.h.opts.artifacts, f"webdriver-{self.name}.log"), "a")
        self.driver_proc = subprocess.Popen([self.h.driver_exe, f"--port={port}"], env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT)
        self.wd = Driver(port)
        wait_for(self.wd.ready, 30, "WebKitWebDriver to answer")
        self.wd.new_session(self.binary)
        wait_for(lambda: self.wd.js("return document.readyState === 'complete' && "
                                    "document.querySelector('#root') !== null && "
                                    "document.querySelector('#root').childElementCount > 0"), 120,
                 "the page to load and draw its root")
        self.wd.set_size(1100, 720)
        return self.wd

    def client_pids(self):
        """The client processes WebKitWebDriver started (its children running the binary)."""
        if not self.driver_proc:
            return []
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                # A program file replaced by an update reads "PATH (deleted)" for its old process.
                exe = os.readlink(f"/proc/{d}/exe").removesuffix(" (deleted)")
                if ppid == self.driver_proc.pid and exe == os.path.realpath(self.binary):
                    pids.append(int(d))
            except (OSError, ValueError, IndexError):
                pass
        return pids

    def stop(self):
        # Closing the session only hides the window (the tray keeps the client); the client is
        # ended so the next scenario's client owns the application's name on the bus.
        pids = self.client_pids()
        if self.wd:
            self.wd.delete_session()
            self.wd = None
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in pids:
            try:
                wait_for(lambda: process_gone(pid), 60, f"the client {pid} to end")
            except WaitTimeout:
                os.kill(pid, signal.SIGKILL)
        if self.driver_proc:
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
            self.driver_proc = None

    def health(self):
        return self.wd.js("const h = window.__ORVANTA_PAGE_HEALTH__; "
                          "return h ? {errors: h.errors, rejections: h.rejections, cspViolations: h.cspViolations} : null;")

    def check_health(self):
        h = self.health()
        self.check(h == {"errors": 0, "rejections": 0, "cspViolations": 0}, f"page health counters are 0 ({h})")

    # --- checks and screenshots ------------------------------------------------------------
    def check(self, ok, what):
        print(("PASS " if ok else "FAIL ") + f"[{self.name}] {what}", flush=True)
        if not ok:
            raise Failure(what)

    def shot(self, step):
        """Photographs the screen at both sizes; at 960x600 the page must not scroll sideways."""
        self.step_no += 1
        for w, hgt in ((1100, 720), (960, 600)):
            self.wd.set_size(w, hgt)
            name = f"{self.name}-{self.step_no:02d}-{step}-{w}x{hgt}.png"
            path = os.path.join(self.h.shots, name)
            self.wd.screenshot(path)
            self.last_shot = path
            if w == 960:
                sw = self.wd.js("return [document.scrollingElement.scrollWidth, window.innerWidth];")
                self.check(sw[0] <= sw[1], f"{step}: no sideways scrolling at 960x600 (scrollWidth {sw[0]}, width {sw[1]})")
        self.wd.set_size(1100, 720)

    def close(self):
        try:
            self.stop()
        finally:
            try:
                self.fake.stdin.close()
                self.fake.wait(timeout=30)
            except Exception:
                self.fake.kill()
            log = os.path.join(self.data_dir, "logs", "Orvanta.log")
            if os.path.isfile(log):
                shutil.copy(log, os.path.join(self.h.opts.artifacts, f"Orvanta-{self.name}.log"))
            shutil.rmtree(self.home, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Steps shared by scenarios

def login_by_sms(sc, wd):
    phone = wd.css("input[placeholder='手机号']")
    wd.type(phone, "138abc0013xy8000")
    sc.check(wd.prop(phone, "value") == PHONE, f"letters dropped from the phone ({wd.prop(phone, 'value')!r})")
    # The countdown shows each value for one second only, which a poll on a loaded machine can
    # miss: record every text a button takes from before the click on.
    wd.js("window.__countdown = []; new MutationObserver(() => {"
          " for (const b of document.querySelectorAll('button')) {"
          "  const t = b.textContent.trim();"
          "  if (/^\\d+s$/.test(t) && window.__countdown.at(-1) !== t) window.__countdown.push(t); }"
          "}).observe(document.body, {subtree: true, childList: true, characterData: true});")
    wd.click(wd.text("发送验证码", tag="button"))
    body = json.loads(sc.wait_request("POST", "/auth/supplier/sms/send")[0]["body"])
    sc.check(body == {"phone": PHONE}, f"send_sms body ({body})")
    seen = wait_for(lambda: (lambda v: v if len(v) >= 2 else None)(wd.js("return window.__countdown;")),
                    30, "the countdown to show two values")
    sc.check(seen[:2] == ["60s", "59s"], f"the button counts down from 60s ({seen})")
    sc.shot("sms-sent")
    code = wd.css("input[placeholder='验证码']")
    wd.type(code, "123456\ue007")  # Enter
    wd.css("[title='未共享']", 60)
    login = json.loads(sc.wait_request("POST", "/auth/supplier/login")[0]["body"])
    sc.check(login == {"phone": PHONE, "code": "123456"}, f"login body ({login})")


def open_section(wd, label):
    wd.click(wd.text(label, tag="*"))


# ---------------------------------------------------------------------------------------------
# Scenarios

def s01_first_start(sc):
    wd = sc.start()
    phone = wd.css("input[placeholder='手机号']", 60)
    sc.check(phone is not None, "the login page of the real bundle (phone field)")
    sc.check(wd.has_text("微信扫码登录"), "the login page offers the WeChat login")
    bg = wd.js("return getComputedStyle(document.querySelector('#root > div') || document.body).backgroundColor;")
    sc.check(bg == "rgb(6, 9, 19)", f"background rgb(6, 9, 19) ({bg})")
    fonts = wait_for(lambda: wd.js_async(
        "const done = arguments[0]; document.fonts.ready.then(() => done(Array.from(document.fonts)"
        ".filter(f => f.status === 'loaded').map(f => f.family.replace(/\"/g, ''))));"), 30, "fonts loaded")
    for fam in ("Space Grotesk", "JetBrains Mono"):
        sc.check(fam in fonts, f"font family {fam} loaded ({sorted(set(fonts))})")
    logos = wd.js("return Array.from(document.querySelectorAll('svg[aria-label=\"Orvanta orvanta\"]'))"
                  ".filter(s => { const r = s.getBoundingClientRect(); return r.width > 0 && r.height > 0; }).length;")
    sc.check(logos == 2, f"two logos drawn ({logos})")
    sc.shot("login")
    sc.check_health()


def s02_sms_login(sc):
    wd = sc.start()
    login_by_sms(sc, wd)
    sc.check(bool(wd.css_all("[title='未共享']")), "the status dot says 未共享")
    auth = json.load(open(os.path.join(sc.data_dir, "auth.json")))
    sc.check(ACCESS in json.dumps(auth) and REFRESH in json.dumps(auth), "auth.json holds the tokens")
    sc.shot("home")
    sc.check_health()


def s03_restart_saved_login(sc):
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    sc.check(not wd.css_all("input[placeholder='手机号']"), "home without typing (no login page)")
    sc.check(not sc.requests("POST", "/auth/supplier/login"), "no login request")
    sc.shot("home")
    sc.check_health()


UPDATE_VERSION = "0.5.0"
RUNNING_VERSION = "0.4.9"
HARNESS = None  # set by main(): the scenario makers below need its options


class UpdatePackage:
    """The update the fake platform offers: the update-test program with a trailer, so that the
    installed file differs from the running copy, signed now with the test key."""

    def __init__(self, h, work):
        if not (h.opts.update_binary and h.opts.update_key):
            raise Failure("the self-update needs --update-binary and --update-key")
        with open(h.opts.update_binary, "rb") as f:
            self.bytes = f.read() + f"\n# orvanta {UPDATE_VERSION} (end-to-end package)\n".encode()
        self.path = os.path.join(work, f"orvanta-{UPDATE_VERSION}")
        with open(self.path, "wb") as f:
            f.write(self.bytes)
        sig = self.path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", h.opts.update_key, "-m", self.path, "-x", sig,
                        "-t", f"orvanta {UPDATE_VERSION}"], check=True, timeout=300, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        with open(sig, encoding="utf-8") as f:
            self.minisig = f.read()

    def signature(self, tampered=False):
        """Base64 of the .minisig text; tampered: one bit of the signature itself flipped."""
        lines = self.minisig.split("\n")
        if tampered:
            raw = bytearray(base64.b64decode(lines[1]))
            raw[-1] ^= 0x01
            lines[1] = base64.b64encode(bytes(raw)).decode()
        return base64.b64encode("\n".join(lines).encode()).decode()


def update_holds(size):
    """Where the package transfer stops until the test lets it go on: about 30 % and 65 %."""
    return [size * 30 // 100, size * 65 // 100]


def update_scenario(tampered=False):
    h = HARNESS
    if h.package is None:
        h.package = UpdatePackage(h, h.work)
    sc = base_scenario()
    size = len(h.package.bytes)
    sc["update"] = {"version": UPDATE_VERSION, "notes": "修复若干问题", "package": h.package.path,
                    "signature": h.package.signature(tampered),
                    "holds": [] if tampered else update_holds(size)}
    return sc


def run_program_copy(sc):
    """The scenario runs its own copy of the update-test program; returns the copy's bytes."""
    folder = os.path.join(sc.home, "program")
    os.makedirs(folder)
    sc.binary = os.path.join(folder, "orvanta")
    shutil.copy2(sc.h.opts.update_binary, sc.binary)
    with open(sc.binary, "rb") as f:
        return f.read()


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def open_update_dialog(sc, wd):
    wd.css("[title='未共享']", 60)
    version = wd.css(f"button[title='可更新到 v{UPDATE_VERSION}']", 60)
    sc.check(wd.el_text(version).strip() == f"v{RUNNING_VERSION}", f"the sidebar shows the running version "
             f"({wd.el_text(version)!r})")
    dot = wd.js("const d = arguments[0].querySelector('.pulse-dot'); if (!d) return null; "
                "const r = d.getBoundingClientRect(); return [r.width, r.height, getComputedStyle(d).backgroundColor];",
                version)
    sc.check(bool(dot) and dot[0] > 0 and dot[1] > 0, f"a red dot beside the version ({dot})")
    sc.shot("update-offered")
    wd.click(version)
    wd.css("[role='dialog']", 30)
    wd.wait_text("发现新版本", 30)
    sc.check(wd.has_text(f"v{UPDATE_VERSION}"), f"the dialog names v{UPDATE_VERSION}")
    sc.shot("update-dialog")


PERCENT_JS = ("const e = document.querySelector(\"[data-testid='update-percent']\"); "
              "return e ? parseInt(e.textContent, 10) : null;")


def s06_update_dialog(sc):
    sc.save_login()
    old = run_program_copy(sc)
    wd = sc.start()
    open_update_dialog(sc, wd)
    size = len(sc.h.package.bytes)
    holds = update_holds(size)
    # Every percent the page shows, in order, from before the click on.
    wd.js("window.__percents = []; new MutationObserver(() => {"
          " const e = document.querySelector(\"[data-testid='update-percent']\");"
          " const t = e && e.textContent.trim();"
          " if (t && window.__percents.at(-1) !== t) window.__percents.push(t);"
          "}).observe(document.body, {subtree: true, childList: true, characterData: true});")
    pids = sc.client_pids()
    sc.check(len(pids) == 1, f"one client process ({pids})")
    hold = os.path.join(sc.auto_dir, "restart-hold")
    open(hold, "w").close()
    wd.click(wd.text("立即更新", tag="button"))

    seen = []
    for i, at in enumerate(holds):
        wait_for(lambda: sc.ctl("GET", "/update")["holding"] == i, 60, f"the package transfer to stop at hold {i + 1}")
        low = at * 100 // size
        p = wait_for(lambda: (lambda v: v if v is not None and v >= low else None)(wd.js(PERCENT_JS)), 60,
                     f"the page to show at least {low}% while the transfer is held")
        seen.append(p)
        sc.check(p < 100, f"the dialog shows {p}% while held at {at} of {size} bytes")
        busy = wd.text("更新中…", tag="button")
        sc.check(not wd.enabled(busy) and not wd.enabled(wd.text("稍后再说", tag="button")),
                 "both buttons are off while downloading")
        sc.shot(f"downloading-{i + 1}")
        sc.ctl("POST", "/update/release", {})
    sc.check(0 < seen[0] < seen[1] < 100, f"the percent rises ({seen})")

    wd.wait_text("更新完成，即将重启…", 120)
    percents = [int(t.rstrip("%")) for t in wd.js("return window.__percents;")]
    sc.check(percents == sorted(percents) and set(seen) <= set(percents),
             f"every percent shown was at least the one before ({percents})")
    sc.shot("update-done")
    sc.check_health()
    sc.check(file_bytes(sc.binary) == sc.h.package.bytes, "the new program file is in place, byte for byte the package")
    sc.check(file_bytes(sc.binary) != old, "the program file changed")
    sc.check(os.listdir(os.path.dirname(sc.binary)) == ["orvanta"], "no staging file left beside it")
    sc.check(not sc.records("restart.jsonl"), "no restart while the test holds it")

    os.remove(hold)
    wait_for(lambda: sc.records("restart.jsonl"), 60, "the restart to be recorded")
    for pid in pids:
        wait_for(lambda: process_gone(pid), 60, f"the old client {pid} to end after the restart")
    sc.check(len(sc.records("restart.jsonl")) == 1, "one restart recorded, then the process ended")
    downloads = sc.ctl("GET", "/update")["downloads"]
    sc.check(downloads == 1, f"the package was downloaded once ({downloads})")

    # The restart, as the test runs it: the installed program starts and shows home.
    sc.stop()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    running = [os.readlink(f"/proc/{p}/exe") for p in sc.client_pids()]
    sc.check(running == [os.path.realpath(sc.binary)], f"the installed program runs ({running})")
    sc.shot("restarted")
    sc.check_health()


def s06_update_tampered(sc):
    sc.save_login()
    old = run_program_copy(sc)
    wd = sc.start()
    open_update_dialog(sc, wd)
    wd.click(wd.text("立即更新", tag="button"))
    failed = wd.wait_text("更新失败：", 120)
    text = wd.el_text(failed)
    sc.check(text.startswith("更新失败：") and "signature" in text, f"the dialog says the update failed ({text!r})")
    wd.text("重试", tag="button", limit=30)
    sc.check(not wd.has_text("安装中…") and not wd.css_all("[data-testid='update-percent']"),
             "no progress line stays after the failure")
    sc.shot("update-refused")
    sc.check(file_bytes(sc.binary) == old, "the old program file is byte-identical")
    sc.check(os.listdir(os.path.dirname(sc.binary)) == ["orvanta"], "no staging file left beside it")
    sc.check(not sc.records("restart.jsonl"), "no restart")
    sc.check(len(sc.client_pids()) == 1, "the client still runs")
    sc.check_health()


def s10_feedback(sc):
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    open_section(wd, "反馈")
    area = wd.css("textarea")
    text = "  " + ("问" * 505) + "  "  # 510 characters typed
    wd.type(area, text)
    kept = wd.prop(area, "value")
    sc.check(len(kept) == 500, f"510 typed, 500 kept ({len(kept)})")
    now = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8)))
    created = now.strftime("%Y-%m-%dT%H:%M:%S+08:00")
    sc.ctl("POST", "/route", {"method": "GET", "path": "/api/feedback/history", "protected": True, "code": 0,
                              "data": [{"content": kept.strip(), "productCode": None, "clientVersion": "0.4.9",
                                        "createdAt": created}]})
    sc.shot("typed")
    wd.click(wd.text("提交反馈", tag="button"))
    sent = json.loads(sc.wait_request("POST", "/api/feedback")[0]["body"])
    sc.check(sent.get("content") == kept.strip(), f"trimmed body ({len(sent.get('content', ''))} characters)")
    row = now.strftime("%m/%d %H:%M")
    wd.wait_text(row, 30)
    sc.check(True, f"the new row shows {row}")
    wd.click(wd.text("打开日志目录", tag="button"))
    opened = wait_for(lambda: [r for r in sc.records("opened.jsonl") if "path" in r], 30, "the log folder opened")
    sc.check(opened[0]["path"].endswith("logs"), f"the log folder opened ({opened[0]})")
    sc.shot("sent")
    sc.check_health()


def s09_withdrawal(sc):
    bind_address = "https://pay.example.test/bind?ticket=e2e-7"
    sc.ctl("POST", "/pay-status", {"status": "none"})
    sc.ctl("POST", "/route", {"method": "GET", "path": "/user/wechat/pay-bind-url", "protected": True, "code": 0,
                              "data": bind_address})
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    open_section(wd, "提现")
    amount = wd.css("input[placeholder='提现金额']")
    wd.type(amount, "10")
    wd.click(wd.text("提现", tag="button"))
    # Not bound for pay yet: the binding dialog with its QR code.
    qr = wd.css("[data-testid='pay-qr']", 30)
    sc.shot("pay-bind")
    if shutil.which("zbarimg"):
        png = os.path.join(sc.home, "qr.png")
        with open(png, "wb") as f:
            f.write(wd.element_screenshot(qr))
        r = subprocess.run(["zbarimg", "--quiet", "--raw", png], capture_output=True, text=True, timeout=60)
        sc.check(r.stdout.strip() == bind_address, f"the pay QR decodes to the binding address ({r.stdout.strip()!r})")
    else:
        sc.check(False, "zbarimg is installed (package zbar-tools)")
    before = len(sc.requests("GET", "/supplier-client/earnings/summary"))
    sc.ctl("POST", "/pay-status", {"status": "active"})
    wait_for(lambda: not wd.css_all("[data-testid='pay-qr']"), 30, "the binding dialog to close once active")
    sc.wait_request("GET", "/supplier-client/earnings/summary", before + 1)
    sc.check(True, "the page reloads its figures after the dialog closed")

    # Confirmation: Cancel sends nothing, OK sends the amount.
    sc.queue_dialog_answers("cancel", "ok")
    amount = wd.css("input[placeholder='提现金额']")
    if wd.prop(amount, "value") != "10":
        wd.clear(amount)
        wd.type(amount, "10")
    wd.click(wd.text("提现", tag="button"))
    first = wait_for(lambda: sc.records("dialogs.jsonl"), 30, "the confirmation dialog")[0]
    sc.check(first["text"] == "确定提现 ¥10.00 到微信钱包？", f"confirmation text ({first['text']!r})")
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/earnings/withdrawals", "protected": True,
                              "code": 0, "data": {"total": 1, "page": 1, "pageSize": 20, "items": [
                                  {"id": 99, "amount": "10.00", "status": "pending", "transferNo": None,
                                   "failReason": None, "snapshotBalance": "10.00", "periodStart": None,
                                   "periodEnd": None, "withdrawnAt": None, "createdAt": "2025-01-02T03:04:05"}]}})
    wd.click(wd.text("提现", tag="button"))
    sent = json.loads(sc.wait_request("POST", "/supplier-client/earnings/withdraw")[0]["body"])
    dialogs = sc.records("dialogs.jsonl")
    sc.check([d["answer"] for d in dialogs] == ["cancel", "ok"], f"two confirmations, Cancel then OK ({dialogs})")
    sc.check(len(sc.requests("POST", "/supplier-client/earnings/withdraw")) == 1,
             "Cancel sent no withdrawal (one request, from OK)")
    sc.check(sent == {"amount": "10"}, f"OK sends {{\"amount\":\"10\"}} ({sent})")
    wd.wait_text("已有提现正在处理中", 30)
    amount = wd.css("input[placeholder='提现金额']")
    wd.type(amount, "5")
    sc.check(not wd.enabled(wd.text("提现", tag="button")), "a pending item disables 提现")
    sc.shot("pending")
    sc.check_health()


def s11_session_expiry(sc):
    sc.ctl("POST", "/token", {"accessToken": "jwt-someone-else"})
    sc.ctl("POST", "/refresh", {"refuse": True})
    sc.save_login()
    wd = sc.start()
    wd.wait_text("登录已过期，请重新登录", 60)
    sc.check(bool(wd.css_all("input[placeholder='手机号']")), "the login page is back")
    sc.check(bool(sc.requests("POST", "/auth/refresh")), "the client tried the refresh")
    auth = wait_for(lambda: (lambda a: a if a.get("jwt") is None else None)(
        json.load(open(os.path.join(sc.data_dir, "auth.json")))), 30, "auth.json to hold nulls")
    sc.check(auth == {"jwt": None, "node_token": None, "refresh_token": None}, f"auth.json holds nulls ({auth})")
    sc.shot("expired")
    sc.check_health()


def s12_engine_notice(sc):
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    # No fake engine upgrade is run here: the event comes through the shell's own event path.
    r = wd.js_async("const done = arguments[0]; window.__ORVANTA__.invoke('plugin:event|emit', {event: 'engine-upgraded', "
                    "payload: {engineType: 'llama', version: 'b5000', buildNo: 5000}}).then(() => done(true), e => done(String(e)));")
    sc.check(r is True, f"the event was emitted ({r})")
    wd.wait_text("推理引擎已自动升级到", 10)
    shown = time.monotonic()
    sc.check(wd.has_text("b5000"), "the notice names the version")
    sc.shot("notice")
    wd.wait_no_text("推理引擎已自动升级到", 60)
    gone = time.monotonic() - shown
    sc.check(True, f"the notice went away by itself ({gone:.1f}s after it was seen)")
    sc.check_health()


SCENARIOS = [
    ("01-first-start", s01_first_start, base_scenario),
    ("02-sms-login", s02_sms_login, base_scenario),
    ("03-restart-saved-login", s03_restart_saved_login, base_scenario),
    ("06-update-dialog", s06_update_dialog, update_scenario),
    ("06-update-tampered", s06_update_tampered, lambda: update_scenario(tampered=True)),
    ("09-withdrawal", s09_withdrawal, base_scenario),
    ("10-feedback", s10_feedback, base_scenario),
    ("11-session-expiry", s11_session_expiry, base_scenario),
    ("12-engine-notice", s12_engine_notice, base_scenario),
]


class Harness:
    def __init__(self, opts):
        self.opts = opts
        self.binary = os.path.abspath(opts.binary)
        self.driver_exe = shutil.which("WebKitWebDriver")
        self.shots = os.path.join(opts.artifacts, "screens")
        os.makedirs(self.shots, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="orvanta-page-e2e-")  # files shared by scenarios
        self.package = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fake-platform", required=True)
    ap.add_argument("--tray-host", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--update-binary", default="")
    ap.add_argument("--update-key", default="")
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    global HARNESS
    h = Harness(opts)
    HARNESS = h
    if not h.driver_exe:
        print("WebKitWebDriver is not installed (package webkit2gtk-driver)")
        return 1
    only = {s for s in opts.only.split(",") if s}

    # The desktop's tray is on the private session bus before any client starts.
    tray = subprocess.Popen([opts.tray_host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.strip()) for l in tray.stdout], daemon=True).start()
    try:
        if lines.get(timeout=60) != "ready":
            print("the tray host did not start")
            return 1
        tray.stdin.write("watch\n")
        tray.stdin.flush()
    except queue.Empty:
        print("the tray host did not start")
        return 1

    failures = []
    for name, fn, make in SCENARIOS:
        if only and name.split("-")[0] not in only and name not in only:
            continue
        print(f"--- {name}", flush=True)
        try:
            sc = Scenario(h, name, make())
        except (Failure, OSError, subprocess.SubprocessError) as e:
            failures.append(name)
            print(f"FAIL [{name}] setting up: {e}", flush=True)
            continue
        try:
            fn(sc)
        except (Failure, WaitTimeout, Exception) as e:
            failures.append(name)
            print(f"FAIL [{name}] step {sc.step_no}: {e}", flush=True)
            if not isinstance(e, (Failure, WaitTimeout)):
                traceback.print_exc()
            try:
                if sc.wd:
                    path = os.path.join(h.shots, f"{name}-failed.png")
                    sc.wd.screenshot(path)
                    print(f"  last screenshot: {path}")
                    print(f"  health: {sc.health()}")
            except Exception as e2:
                print(f"  (no screenshot: {e2})")
        finally:
            sc.close()

    shutil.rmtree(h.work, ignore_errors=True)
    tray.stdin.close()
    try:
        tray.wait(timeout=20)
    except subprocess.TimeoutExpired:
        tray.kill()

    pngs = sorted(p for p in os.listdir(h.shots) if p.endswith(".png"))
    if pngs and shutil.which("montage"):
        subprocess.run(["montage", "-font", "DejaVu-Sans", "-label", "%t", "-pointsize", "10", "-geometry", "360x240+4+4", "-tile", "6x"]
                       + [os.path.join(h.shots, p) for p in pngs] + [os.path.join(opts.artifacts, "contact-sheet.png")],
                       timeout=300, check=False)
    if failures:
        print(f"page e2e: {len(failures)} scenario(s) failed: {', '.join(failures)}")
        return 1
    print("page e2e: all scenarios passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
