#!/usr/bin/env python3
"""The real page in the real window against the fake platform (run under xvfb-run and
dbus-run-session). WebKitWebDriver starts the real program; the page is driven through element
commands (clicks, typing), never through the bridge; the fake platform records what the client
sent, and the shell's automation hooks record dialogs, opened addresses and restarts.

    page_e2e.py --binary PATH --fake-platform PATH --fake-llama PATH --fake-engine PATH --tray-host PATH
                --artifacts DIR [--only N,N] [--update-binary PATH --update-key FILE]
                [--update-binary-deb PATH]

--fake-llama and --fake-engine name the fake llama-server (installed by hand as an engine, and
served in an engine package). The self-update runs a copy of --update-binary (the program built
to trust the secret key --update-key) in the scenario's own folder, since an update replaces the
program file; a Debian copy's update runs --update-binary-deb (the same program as the Debian
package's copy), with a stand-in `pkexec` first on its search path.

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
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import ELEMENT, Driver, WaitTimeout, WebDriverError, wait_for  # noqa: E402

APP_ID = "com.orvanta.supply-client"
HERE = os.path.dirname(os.path.abspath(__file__))
OPTS = None  # the command line, for scenarios that need the built fakes
ACCESS, NODE, REFRESH = "jwt-1", "node-1", "rt-1"
PHONE = "13800138000"
MODEL = "e2e-chat-mini"
# A user id no account of the machine has: the test, as root, gives a folder to it to play another user.
OTHER_UID = 12345
NODE_ID = 42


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


def sharing_scenario():
    """The base world plus one chat model in the catalog that the test puts on disk beforehand
    (with the fake engine as the installed llama runtime), and a platform that accepts the
    node's registration."""
    s = base_scenario()
    ok = lambda method, path, data: {"method": method, "path": path, "protected": True, "code": 0, "data": data}
    s["routes"] += [
        ok("GET", "/supplier-client/models/catalog", [{
            "modelName": MODEL, "description": "端到端测试用的小模型", "productCode": "chat", "engineType": "llama_cpp",
            "files": [{"role": "main", "filename": MODEL + ".gguf", "downloadUrl": "http://127.0.0.1:9/unused.gguf"}],
            "needsDownload": True,
            "fit": {"verdict": "ok", "singleStreamTokS": 30.0, "reasonUser": "", "reasonTech": ""}}]),
        ok("GET", "/supplier-client/model-launch-config",
           {"ctxPerRequest": 2048, "productCode": "chat", "tIdle": 60, "tFull": 60}),
        # No profile from the platform: the built-in concurrency values stay.
        {"method": "GET", "path": "/supplier-client/concurrency-profile", "protected": True, "code": 0},
    ]
    s["wsReplies"] = {"register": [{"json": {"type": "register_ack", "success": True, "nodeId": NODE_ID}}]}
    return s


def install_local_model(data_dir, fake_llama):
    """Puts the fake engine in as the installed llama runtime and the sharing scenario's model on
    disk, as a finished download and engine installation leave them."""
    bin_dir = os.path.join(data_dir, "bin", "llama")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(fake_llama, os.path.join(bin_dir, "llama-server"))
    os.chmod(os.path.join(bin_dir, "llama-server"), 0o755)
    models = os.path.join(data_dir, "models")
    os.makedirs(models, exist_ok=True)
    with open(os.path.join(models, MODEL + ".gguf"), "wb") as f:
        f.write(gguf_head("llama", blocks=16, embedding=1024, heads=16, heads_kv=4))


def demo_world(data_dir, fake_llama):
    """scripts/demo's world: the sharing scenario with its model and engine in place, so that
    加载 on the home page starts sharing."""
    install_local_model(data_dir, fake_llama)
    return sharing_scenario()


def wechat_scenario():
    """A user who came in by WeChat and has no phone bound yet."""
    s = base_scenario()
    s["user"] = dict(s["user"], phone=None, phoneBound=False)
    return s


def gguf_head(arch, blocks, embedding, heads, heads_kv):
    """The metadata head of a GGUF model file (version 3, no tensors): what the client reads
    to size the engine."""
    import struct
    text = lambda t: struct.pack("<Q", len(t.encode())) + t.encode()
    entries = [(f"{arch}.block_count", blocks), (f"{arch}.embedding_length", embedding),
               (f"{arch}.attention.head_count", heads), (f"{arch}.attention.head_count_kv", heads_kv)]
    out = b"GGUF" + struct.pack("<IQQ", 3, 0, len(entries) + 1)
    out += text("general.architecture") + struct.pack("<I", 8) + text(arch)
    for key, value in entries:
        out += text(key) + struct.pack("<II", 4, value)
    return out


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
        self.info = info
        # The fake speaks TLS only, with a certificate of its own authority.
        self.control = f"https://127.0.0.1:{info['port']}/__control"
        self.control_tls = ssl.create_default_context(cafile=info["caFile"])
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
            "ORVANTA_CA_FILE": info["caFile"],
            "TZ": "Asia/Shanghai",
        })
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], APP_ID)
        self.binary = h.binary
        self.driver_proc = None
        self.wd = None
        self.step_no = 0
        self.last_shot = None
        self.cleanups = []  # run at close, after the client has stopped

    # --- fake platform ---------------------------------------------------------------------
    def ctl(self, method, path, body=None):
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30, context=self.control_tls) as r:
            return json.loads(r.read().decode())

    def requests(self, method=None, path=None):
        rs = self.ctl("GET", "/requests")
        return [r for r in rs if (method is None or r["method"] == method)
                and (path is None or r["path"] == "/orv" + path)]

    def wait_request(self, method, path, n=1, limit=30):
        return wait_for(lambda: (lambda rs: rs if len(rs) >= n else None)(self.requests(method, path)), limit,
                        f"{n} request(s) {method} {path} at the fake platform")

    def frames(self, type_=None):
        """Text frames the client sent on the node link, parsed, optionally of one type."""
        out = []
        for f in self.ctl("GET", "/frames"):
            if f["op"] != "text":
                continue
            try:
                j = json.loads(f["payload"])
            except ValueError:
                continue
            if isinstance(j, dict) and (type_ is None or j.get("type") == type_):
                out.append(j)
        return out

    def wait_frames(self, type_, n=1, limit=60):
        return wait_for(lambda: (lambda fs: fs if len(fs) >= n else None)(self.frames(type_)), limit,
                        f"{n} '{type_}' frame(s) on the node link")

    def log_lines(self):
        try:
            with open(os.path.join(self.data_dir, "logs", "Orvanta.log"), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def put_local_model(self):
        """The fake engine as the installed llama runtime and the catalog's model on disk, as a
        finished download and engine installation leave them."""
        install_local_model(self.data_dir, self.h.opts.fake_llama)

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
    def start(self, binary=None):
        port = free_port()
        log = open(os.path.join(self.h.opts.artifacts, f"webdriver-{self.name}.log"), "a")
        self.driver_proc = subprocess.Popen([self.h.driver_exe, f"--port={port}"], env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT)
        self.wd = Driver(port)
        wait_for(self.wd.ready, 30, "WebKitWebDriver to answer")
        self.wd.new_session(binary or self.binary)
        wait_for(lambda: self.wd.js("return document.readyState === 'complete' && "
                                    "document.querySelector('#root') !== null && "
                                    "document.querySelector('#root').childElementCount > 0"), 120,
                 "the page to load and draw its root")
        self.wd.set_size(1100, 720)
        return self.wd

    def client_pids(self):
        """The client processes WebKitWebDriver started (its descendants running the binary;
        a wrapper may stand between them)."""
        if not self.driver_proc:
            return []
        parent, exe = {}, {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
                # A program file replaced by an update reads "PATH (deleted)" for its old process.
                exe[int(d)] = os.readlink(f"/proc/{d}/exe").removesuffix(" (deleted)")
            except (OSError, ValueError, IndexError):
                pass

        def below_driver(pid):
            for _ in range(4):
                pid = parent.get(pid)
                if pid == self.driver_proc.pid:
                    return True
                if pid is None:
                    return False
            return False
        binary = os.path.realpath(self.binary)
        return [p for p, e in exe.items() if e == binary and below_driver(p)]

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
            for c in self.cleanups:
                c()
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


def load_model_on_home(sc, wd):
    """Presses 加载 on the home page's row of the local model; gives once the node link has sent
    its registration."""
    row = wd.css("[data-testid='home-model-row']", 60)
    text = wd.prop(row, "textContent")
    sc.check(MODEL in text, f"the home page lists the local model {MODEL} ({text!r})")
    wd.click(wd.text("加载", tag="button"))
    sc.wait_frames("register", 1, 120)
    return row


def share_and_register(sc, wd):
    """Loads the model and waits until the platform's acknowledgement gave the node its id."""
    load_model_on_home(sc, wd)
    wd.wait_text(f"NODE #{NODE_ID}", 60)


def record_texts(wd, key, selector):
    """From now on records every text the element at `selector` shows, in order, a repeat of the
    last one left out (window.__texts[key]); a MutationObserver sees each change the page makes,
    however short it stays."""
    wd.js("const [key, sel] = arguments; window.__texts = window.__texts || {};"
          "const seen = window.__texts[key] = [];"
          "const look = () => { const el = document.querySelector(sel); if (!el) return;"
          " const t = el.textContent.trim(); if (seen.at(-1) !== t) seen.push(t); };"
          "look(); new MutationObserver(look).observe(document.body,"
          " {subtree: true, childList: true, characterData: true, attributes: true});", key, selector)


def recorded_texts(wd, key):
    return wd.js("return (window.__texts || {})[arguments[0]] || [];", key)


def wait_shown(wd, selector, text, limit=30):
    """Waits until the element at `selector` shows exactly `text`."""
    return wait_for(lambda: wd.js("const el = document.querySelector(arguments[0]);"
                                  "return el !== null && el.textContent.trim() === arguments[1];", selector, text),
                    limit, f"'{selector}' to show '{text}'")


def button_in(wd, selector, text, limit=30):
    """The visible button labelled `text` inside the element at `selector`."""
    def find():
        scope = wd.css_all(selector)
        if not scope:
            return None
        els = wd.s("POST", f"/element/{scope[0][ELEMENT]}/elements", {"using": "css selector", "value": "button"})
        for e in wd._visible(els):
            if wd.el_text(e).strip() == text:
                return e
        return None
    return wait_for(find, limit, f"a button '{text}' in '{selector}'")


def second_login_shows_no_figures(sc, wd):
    """Logs in again on the login page while the platform fails the earnings summary and the
    statistics: home, 提现 and 账户 show "—" where the figures of the account before stood."""
    for path in ("/supplier-client/earnings/summary", "/supplier-client/earnings/stats"):
        sc.ctl("POST", "/route", {"method": "GET", "path": path, "protected": True, "code": 50000, "message": "服务繁忙"})
    summaries = len(sc.requests("GET", "/supplier-client/earnings/summary"))
    login_by_sms(sc, wd)
    sc.wait_request("GET", "/supplier-client/earnings/summary", summaries + 1)
    tiles = wd.js("return Array.from(document.querySelectorAll(\"[data-testid='earnings-tiles'] > *\"))"
                  ".map(t => t.firstChild.textContent.trim());")
    sc.check(tiles == ["¥ —"] * 3, f"home's earnings tiles show no figure after the second login ({tiles})")
    count = wd.el_text(wd.css("[data-testid='total-count']"))
    sc.check(count == "—", f"home's inference count shows no figure ({count!r})")
    sc.shot("second-login-home")
    open_section(wd, "提现")
    wd.css("[data-section='earnings'] [role='alert']", 30)
    sc.check(not wd.css_all("[data-testid='earnings-summary'] .card"), "提现 shows no summary beside its failure")
    sc.check(not wd.has_text("当前可提现"), "提现 offers no balance of the account before")
    sc.shot("second-login-earnings")
    summaries = len(sc.requests("GET", "/supplier-client/earnings/summary"))
    open_section(wd, "账户")
    sc.wait_request("GET", "/supplier-client/earnings/summary", summaries + 1)
    total = wd.el_text(wd.css("[data-testid='total-earned']"))
    sc.check(total == "¥ —", f"账户 shows no total earned ({total!r})")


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
    # A number typed key by key with its country code keeps the mobile number itself.
    phone = wd.css("input[placeholder='手机号']", 60)
    wd.type(phone, "+86 138-0013-8000")
    sc.check(wd.prop(phone, "value") == PHONE, f"the country code dropped from the phone ({wd.prop(phone, 'value')!r})")
    wd.type(phone, "1")
    wd.wait_text("手机号只有 11 位，多出的数字已舍去")
    sc.check(wd.prop(phone, "value") == PHONE, f"a twelfth digit is cut ({wd.prop(phone, 'value')!r})")
    wd.clear(phone)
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
                        "-t", f"orvanta {UPDATE_VERSION} bin"], check=True, timeout=300, stdin=subprocess.DEVNULL,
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


class DebUpdatePackage:
    """The update a Debian copy is offered: a Debian package of orvanta at the version offered,
    made here with dpkg-deb and signed with the test key as the Debian package."""

    def __init__(self, h, work):
        if not (h.opts.update_binary_deb and h.opts.update_key):
            raise Failure("the Debian copy's self-update needs --update-binary-deb and --update-key")
        self.signatures = {}
        root = os.path.join(work, "deb-root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", "doc", "orvanta"))
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write(f"Package: orvanta\nVersion: {UPDATE_VERSION}\nArchitecture: amd64\n"
                    "Maintainer: End-to-end <e2e@example.test>\nDescription: end-to-end package\n")
        with open(os.path.join(root, "usr", "share", "doc", "orvanta", "e2e"), "w", encoding="utf-8") as f:
            f.write("end-to-end package\n")
        self.path = os.path.join(work, f"orvanta_{UPDATE_VERSION}_amd64.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, self.path], check=True, timeout=300,
                       stdout=subprocess.DEVNULL)
        self.key = h.opts.update_key

    def signature(self, kind="deb"):
        """Base64 of the .minisig text of the package signed as `kind` ("bin": the other kind)."""
        if kind not in self.signatures:
            sig = f"{self.path}.{kind}.minisig"
            subprocess.run(["minisign", "-S", "-s", self.key, "-m", self.path, "-x", sig,
                            "-t", f"orvanta {UPDATE_VERSION} {kind}"], check=True, timeout=300,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(sig, encoding="utf-8") as f:
                self.signatures[kind] = base64.b64encode(f.read().encode()).decode()
        return self.signatures[kind]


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


def deb_update_scenario(kind="deb"):
    """The update endpoint offers a Debian copy its package, signed as `kind`."""
    h = HARNESS
    if h.deb_package is None:
        h.deb_package = DebUpdatePackage(h, h.work)
    sc = base_scenario()
    sc["update"] = {"version": UPDATE_VERSION, "notes": "修复若干问题\n安装更快", "package": h.deb_package.path,
                    "signature": h.deb_package.signature(kind), "holds": []}
    return sc


def stand_in_pkexec(sc, status):
    """The desktop's elevation program first on the client's search path: it notes that it was
    asked (in tools/asked) and ends with `status` (126: the prompt dismissed; 127: none to be had)."""
    tools = os.path.join(sc.home, "tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "pkexec"), "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{tools}/asked'\nexit {status}\n")
    os.chmod(os.path.join(tools, "pkexec"), 0o755)
    sc.env["PATH"] = tools + os.pathsep + sc.env.get("PATH", "")
    return os.path.join(tools, "asked")


def run_program_copy(sc, program=None):
    """The scenario runs its own copy of the update-test program; returns the copy's bytes."""
    folder = os.path.join(sc.home, "program")
    os.makedirs(folder)
    sc.binary = os.path.join(folder, "orvanta")
    shutil.copy2(program or sc.h.opts.update_binary, sc.binary)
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
    sc.check(text.startswith("更新失败：") and "签名" in text, f"the dialog says the update failed ({text!r})")
    wd.text("重试", tag="button", limit=30)
    sc.check(not wd.has_text("安装中…") and not wd.css_all("[data-testid='update-percent']"),
             "no progress line stays after the failure")
    sc.shot("update-refused")
    sc.check(file_bytes(sc.binary) == old, "the old program file is byte-identical")
    sc.check(os.listdir(os.path.dirname(sc.binary)) == ["orvanta"], "no staging file left beside it")
    sc.check(not sc.records("restart.jsonl"), "no restart")
    sc.check(len(sc.client_pids()) == 1, "the client still runs")
    sc.check_health()


def s06_update_cancelled(sc):
    sc.save_login()
    old = run_program_copy(sc)
    wd = sc.start()
    open_update_dialog(sc, wd)
    wd.click(wd.text("立即更新", tag="button"))
    wait_for(lambda: sc.ctl("GET", "/update")["holding"] == 0, 60, "the package transfer to stop at its first hold")
    wait_for(lambda: wd.js(PERCENT_JS), 60, "the page to show the download's percent")
    wd.click(wd.text("取消更新", tag="button"))
    again = wd.text("立即更新", tag="button", limit=60)
    sc.check(wd.enabled(again) and wd.enabled(wd.text("稍后再说", tag="button")), "both buttons are on again")
    sc.check(not wd.has_text("更新失败") and not wd.css_all("[data-testid='update-percent']"),
             "no failure line and no progress after the cancel")
    sc.shot("update-cancelled")
    sc.check(file_bytes(sc.binary) == old, "the old program file is byte-identical")
    sc.check(os.listdir(os.path.dirname(sc.binary)) == ["orvanta"], "no staging file left beside it")
    sc.ctl("POST", "/update/release", {})
    wd.click(wd.text("稍后再说", tag="button"))
    wait_for(lambda: not wd.css_all("[role='dialog']"), 30, "the dialog to close")
    sc.check(not sc.records("restart.jsonl"), "no restart")
    sc.check(len(sc.client_pids()) == 1, "the client still runs")
    sc.check_health()


def s04_wechat_login(sc):
    # On the platform's own address and port, which the client's rule for platform-chosen
    # addresses lets it open (a name of the outside world would have to resolve here).
    authorize = sc.info["fileBase"] + "/connect/qrconnect?appid=wx-e2e&state=e2e-state-4#wechat_redirect"
    sc.ctl("POST", "/route", {"method": "GET", "path": "/auth/wechat/authorize", "protected": False, "code": 0,
                              "data": authorize})
    sc.ctl("POST", "/route", {"method": "GET", "path": "/auth/wechat/login-status", "protected": False, "answers": [
        {"code": 0, "data": {"status": "pending"}},
        {"code": 0, "data": {"status": "pending"}},
        {"code": 0, "data": {"status": "success", "token": ACCESS, "refreshToken": REFRESH}}]})
    wd = sc.start()
    wd.click(wd.text("微信扫码登录", tag="button"))
    opened = wait_for(lambda: [r for r in sc.records("opened.jsonl") if "url" in r], 30, "the authorization address opened")
    sc.check(opened[0]["url"] == authorize, f"the opener got the authorization address ({opened[0]})")
    wd.wait_text("请在浏览器中扫码完成登录", 10)
    sc.shot("wechat-waiting")
    # Unbound phone: the account section opens with the phone dialog by itself.
    wd.css("[data-testid='phone-dialog']", 60)
    polls = sc.requests("GET", "/auth/wechat/login-status")
    sc.check(len(polls) == 3 and all(r["query"] == "state=e2e-state-4" for r in polls),
             f"polled with the address's state: pending twice, then success ({[r['query'] for r in polls]})")
    headers = {k.lower(): v for k, v in sc.requests("POST", "/auth/supplier/node-token")[0]["headers"].items()}
    sc.check(headers.get("authorization") == f"Bearer {ACCESS}", "the WeChat token fetched the node token")
    active = wd.el_text(wd.css(".sidebar-active"))
    sc.check("账户" in active, f"the account section is shown ({active!r})")
    auth = json.load(open(os.path.join(sc.data_dir, "auth.json")))
    sc.check(auth == {"jwt": ACCESS, "node_token": NODE, "refresh_token": REFRESH}, f"auth.json holds the login ({auth})")
    sc.shot("phone-dialog")
    wd.click(wd.text("稍后再说", tag="button"))
    wait_for(lambda: not wd.css_all("[data-testid='phone-dialog']"), 10, "the phone dialog to close")
    # For good: back on the account section after another one, the profile read again, no dialog.
    open_section(wd, "首页")
    wd.css("[data-testid='status-card']", 30)
    before = len(sc.requests("GET", "/supplier-client/me"))
    open_section(wd, "账户")
    sc.wait_request("GET", "/supplier-client/me", before + 1)
    wd.wait_text("未绑定", 30)
    wd.painted()
    sc.check(not wd.css_all("[data-testid='phone-dialog']"), "稍后再说 closed the dialog for good")
    sc.shot("account")
    sc.check_health()


def s05_forced_update(sc):
    download = sc.info["fileBase"] + "/orvanta/0.5.0/"
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/version-policy", "protected": True, "code": 0,
                              "data": {"minVersion": "0.5.0", "latestVersion": "0.5.0", "downloadUrl": download}})
    # The update endpoint knows of no package: 204.
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/updater", "protected": False,
                              "status": 204, "raw": ""})
    sc.save_login()
    wd = sc.start()
    wd.wait_text("必须更新到新版本", 60)
    sc.check(wd.has_text("v0.5.0"), "the screen names the version to update to")
    sc.check(not wd.css_all(".sidebar-active") and not wd.css_all(".sidebar-node-dot"),
             "the forced-update screen alone (no sidebar)")
    sc.shot("forced")
    checks = len(sc.requests("GET", "/supplier-client/updater"))
    wd.click(wd.text("立即更新", tag="button"))
    wd.wait_text("更新失败：未发现可用更新，请稍后重试或联系管理员", 60)
    sc.check(len(sc.requests("GET", "/supplier-client/updater")) > checks, "立即更新 asked the update endpoint again")
    sc.check(bool(wd.text_all("立即更新", tag="button")), "the button reads 立即更新 again")
    sc.shot("no-package")
    wd.click(wd.text("前往手动下载", tag="button"))
    opened = wait_for(lambda: [r for r in sc.records("opened.jsonl") if "url" in r], 30, "the download page opened")
    sc.check(opened == [{"url": download}], f"前往手动下载 opens the download address ({opened})")
    sc.check_health()


def command_read_whole(sc, wd, where):
    """The kept package's command is read whole at both window sizes: it wraps in its box and
    never scrolls sideways."""
    for w, hgt in ((1100, 720), (960, 600)):
        wd.set_size(w, hgt)
        m = wd.js("const e = document.querySelector(\"[data-testid='kept-command']\");"
                  "return [e.scrollWidth, e.clientWidth, e.textContent];")
        sc.check(m[0] <= m[1], f"{where} at {w}x{hgt}: the command fits its box (scrollWidth {m[0]}, width {m[1]})")
    wd.set_size(1100, 720)
    return m[2]


def s05_forced_update_refused(sc):
    """A Debian copy's forced update whose password prompt is dismissed keeps the checked package:
    the screen shows its command with 重新授权安装, and once the program file is replaced by hand
    (the command run in a terminal) it comes to the restart notice by itself."""
    download = sc.info["fileBase"] + "/orvanta/0.5.0/"
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/version-policy", "protected": True, "code": 0,
                              "data": {"minVersion": "0.5.0", "latestVersion": "0.5.0", "downloadUrl": download}})
    asked = stand_in_pkexec(sc, 126)  # as a user without the password leaves it: dismissed
    sc.save_login()
    old = run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    wd.wait_text("必须更新到新版本", 60)
    wd.wait_text("要求输入管理员密码", 60)
    sc.check(wd.has_text("安装更快"), "the screen shows the release's notes")
    sc.shot("forced-deb")
    wd.click(wd.text("立即更新", tag="button"))
    wd.wait_text("更新失败：系统授权已取消，更新未安装", 120)
    sc.check(os.path.exists(asked), "the password prompt was asked for")
    again = wd.text("重新授权安装", tag="button", limit=30)
    sc.check(wd.enabled(again), "重新授权安装 can be pressed")
    sc.check(not wd.text_all("立即更新", tag="button"), "no second download is offered")
    command = command_read_whole(sc, wd, "the forced-update screen")
    m = re.fullmatch(r"sudo apt install (/\S+/orvanta_0\.5\.0_amd64\.deb)", command)
    sc.check(bool(m), f"the command installs the kept package ({command!r})")
    if m:
        sc.check(file_bytes(m.group(1)) == file_bytes(sc.h.deb_package.path), "the kept package is the one checked")
    sc.shot("forced-deb-kept")
    sc.check(file_bytes(sc.binary) == old, "the program file is untouched")

    # The command run in a terminal: the package manager puts a new program file in place.
    staged = sc.binary + ".dpkg-new"
    shutil.copy2(sc.h.opts.update_binary_deb, staged)
    with open(staged, "ab") as f:
        f.write(f"\n# orvanta {UPDATE_VERSION} (installed by hand)\n".encode())
    os.rename(staged, sc.binary)
    wd.wait_text("新版本已安装", 60)
    sc.check(wd.has_text("重启应用后生效"), "the screen says a restart runs the new version")
    sc.check(not wd.has_text("更新失败"), "the failure of the earlier attempt is gone")
    sc.check(bool(wd.text_all("重启", tag="button")) and not wd.text_all("重新授权安装", tag="button"),
             "重启 is offered, the password prompt no longer")
    sc.shot("forced-deb-restart")
    sc.check(not sc.records("restart.jsonl"), "no restart before the user asks")
    sc.check_health()


def path_without_pkexec(sc):
    """The client's search path with no folder that holds a `pkexec`: no password prompt can come."""
    folders = [d for d in sc.env.get("PATH", "").split(os.pathsep)
               if d and not os.path.exists(os.path.join(d, "pkexec"))]
    sc.env["PATH"] = os.pathsep.join(folders)


def s05_forced_update_no_pkexec(sc):
    """A Debian copy's forced update on a system without `pkexec`: the screen says from the offer on
    that no authorization window can come, and after the download offers the kept package's
    command alone, never 重新授权安装, with no failure line repeating what it said; once `pkexec`
    is installed, 重新授权安装 comes back and nothing says any more that there is none."""
    download = sc.info["fileBase"] + "/orvanta/0.5.0/"
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/version-policy", "protected": True, "code": 0,
                              "data": {"minVersion": "0.5.0", "latestVersion": "0.5.0", "downloadUrl": download}})
    path_without_pkexec(sc)
    # A folder on the search path where `pkexec` is installed later on.
    later = os.path.join(sc.home, "later-tools")
    os.makedirs(later)
    sc.env["PATH"] = later + os.pathsep + sc.env["PATH"]
    sc.save_login()
    old = run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    wd.wait_text("必须更新到新版本", 60)
    offer = wd.el_text(wd.wait_text("不会弹出授权窗口", 60))
    sc.check("没有系统授权程序（pkexec）" in offer and "在终端运行" in offer,
             f"the offer says no authorization window can come and that a command in a terminal installs it ({offer!r})")
    sc.check(not wd.has_text("系统会弹出授权窗口"), "no word of a prompt that cannot come")
    sc.shot("forced-no-pkexec")
    wd.click(wd.text("立即更新", tag="button"))
    wd.css("[data-testid='kept-command']", 120)
    sc.check(not wd.has_text("更新失败"), "no failure line repeats what the screen said beforehand")
    sc.check(wd.has_text("请在终端运行以下命令安装"), "the command is the way offered")
    sc.check(not wd.has_text("重新授权安装"), "重新授权安装 is neither a button nor invited")
    sc.check(not wd.text_all("立即更新", tag="button") and not wd.text_all("重试", tag="button"),
             "no second download is offered")
    command = command_read_whole(sc, wd, "the forced-update screen without pkexec")
    m = re.fullmatch(r"sudo apt install (/\S+/orvanta_0\.5\.0_amd64\.deb)", command)
    sc.check(bool(m), f"the command installs the kept package ({command!r})")
    if m:
        sc.check(file_bytes(m.group(1)) == file_bytes(sc.h.deb_package.path), "the kept package is the one checked")
    sc.check(bool(wd.text_all("复制", tag="button")), "复制 beside the command")
    sc.shot("forced-no-pkexec-kept")
    sc.check(file_bytes(sc.binary) == old, "the program file is untouched")

    # `pkexec` installed meanwhile: the password prompt is offered again, and nothing says there is none.
    with open(os.path.join(later, "pkexec"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexit 126\n")
    os.chmod(os.path.join(later, "pkexec"), 0o755)
    wd.text("重新授权安装", tag="button", limit=30)
    sc.check(not wd.has_text("没有系统授权程序") and not wd.has_text("更新失败"),
             "no line says any more that there is no authorization program")
    sc.shot("forced-pkexec-installed")
    sc.check(sc.ctl("GET", "/update")["downloads"] == 1, "the package was downloaded once")
    sc.check_health()


def children_states(pid, prefix=""):
    """The children of process pid whose process name begins with prefix, with their states."""
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(rest[1]) == pid and name.startswith(prefix):
            out.append((int(p), rest[0]))
    return out


def web_children(pid):
    """The children of process pid that WebKit started (web and network process), by process name."""
    return children_states(pid, "WebKit")


def s06_card_after_hand_install(sc):
    """The program file replaced by hand (the command run in a terminal): the settings page's client
    card and the sidebar say the new version is installed and a restart applies it; 重启 executes
    the new program in the same process, which keeps no ended web process of the old one."""
    sc.save_login()
    run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    wd.css(f"button[title='可更新到 v{UPDATE_VERSION}']", 60)

    # The command run in a terminal: the package manager puts a new program file in place.
    staged = sc.binary + ".dpkg-new"
    shutil.copy2(sc.h.opts.update_binary_deb, staged)
    with open(staged, "ab") as f:
        f.write(f"\n# orvanta {UPDATE_VERSION} (installed by hand)\n".encode())
    os.rename(staged, sc.binary)

    open_section(wd, "设置")
    wd.click(button_in(wd, "[data-testid='client-card']", "检查更新", 60))
    restart = button_in(wd, "[data-testid='client-card']", "重启", 60)
    card = wd.css("[data-testid='client-card']")
    wd.js("arguments[0].scrollIntoView({block: 'start'});", card)  # whole at both sizes
    text = wd.el_text(card)
    sc.check(f"新版本 v{UPDATE_VERSION} 已安装，重启应用后生效" in text and "发现新版本" not in text and "立即更新" not in text,
             f"the card says the new version is installed and a restart applies it ({text!r})")
    titles = wd.js("return Array.from(document.querySelectorAll('nav button[title]')).map(b => b.title);")
    sc.check(f"新版本 v{UPDATE_VERSION} 已安装，重启应用后生效" in titles and f"可更新到 v{UPDATE_VERSION}" not in titles,
             f"the sidebar's version says so too ({titles})")
    sc.shot("card-after-hand-install")
    wd.click(restart)
    dialog = wd.css("[role='dialog']", 30)
    sc.check("新版本已安装" in wd.el_text(dialog), "the card's 重启 leads to the dialog's restart notice")
    sc.shot("restart-notice")
    sc.check(sc.ctl("GET", "/update")["downloads"] == 0, "nothing was downloaded")
    sc.check_health()

    # The restart carried out in place, as without the test's hooks.
    pids = sc.client_pids()
    sc.check(len(pids) == 1, f"one client process ({pids})")
    pid = pids[0]
    old = [p for p, _ in web_children(pid)]
    sc.check(len(old) >= 2, f"the old program's web and network processes run ({web_children(pid)})")
    open(os.path.join(sc.auto_dir, "restart-exec"), "w").close()
    again = button_in(wd, "[role='dialog']", "重启", 30)
    try:
        wd.click(again)
    except WebDriverError:
        pass  # the program executed again while the click was answered: the session went with it
    wait_for(lambda: not os.readlink(f"/proc/{pid}/exe").endswith(" (deleted)"), 60,
             "the new program to be executed in the same process")
    wait_for(lambda: [p for p, _ in web_children(pid) if p not in old], 120,
             "the new program's web process to start")
    wait_for(lambda: all(process_gone(p) for p in old), 60, "the old web processes to end")
    left = [p for p, _ in web_children(pid) if p in old]
    sc.check(left == [], f"no web process of the old program is left, not even ended and unreaped ({left})")
    defunct = [p for p, st in children_states(pid) if st == "Z"]
    sc.check(defunct == [], f"no <defunct> child of the restarted client ({defunct})")
    sc.wd.session = None  # the restart ended the session the driver had with the old program


def replace_program_by_hand(sc):
    """The install command run in a terminal: the package manager puts a new program file in place."""
    staged = sc.binary + ".dpkg-new"
    shutil.copy2(sc.h.opts.update_binary_deb, staged)
    with open(staged, "ab") as f:
        f.write(f"\n# orvanta {UPDATE_VERSION} (installed by hand)\n".encode())
    os.rename(staged, sc.binary)


def s06_hand_install_dialog_closed(sc):
    """A Debian copy whose password prompt was dismissed, the dialog closed with 稍后再说, and the
    package then installed by hand in a terminal: without a check or a click, the settings page's
    card (on screen while it happens) and the sidebar come to the restart, and the card says so
    again on coming back to 设置."""
    stand_in_pkexec(sc, 126)  # dismissed
    sc.save_login()
    run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    open_update_dialog(sc, wd)
    wd.click(wd.text("立即更新", tag="button"))
    wd.wait_text("更新失败：系统授权已取消，更新未安装", 120)
    wd.click(wd.text("稍后再说", tag="button"))
    wait_for(lambda: not wd.css_all("[role='dialog']"), 30, "the dialog to close")

    # The card names the update the sidebar offers, with what the dialog said, on entering 设置.
    open_section(wd, "设置")
    button_in(wd, "[data-testid='client-card']", "重新授权安装", 60)
    card = wd.css("[data-testid='client-card']")
    wd.js("arguments[0].scrollIntoView({block: 'center'});", card)
    text = wd.el_text(card)
    sc.check(f"发现新版本 v{UPDATE_VERSION}" in text and "更新失败：系统授权已取消" in text,
             f"the card names the update and the failure without a check ({text!r})")
    sc.shot("card-before-hand-install")
    checks = len(sc.requests("GET", "/supplier-client/updater"))

    replace_program_by_hand(sc)
    installed = f"新版本 v{UPDATE_VERSION} 已安装，重启应用后生效"
    wait_for(lambda: installed in wd.el_text(wd.css("[data-testid='client-card']")), 30,
             "the card to say the new version is installed")
    card = wd.css("[data-testid='client-card']")
    wd.js("arguments[0].scrollIntoView({block: 'center'});", card)
    text = wd.el_text(card)
    sc.check("更新失败" not in text and "发现新版本" not in text and "重新授权安装" not in text,
             f"the card no longer offers the update nor its failure ({text!r})")
    sc.check(bool(button_in(wd, "[data-testid='client-card']", "重启", 5)), "the card offers 重启")
    titles = wd.js("return Array.from(document.querySelectorAll('nav button[title]')).map(b => b.title);")
    sc.check(installed in titles and f"可更新到 v{UPDATE_VERSION}" not in titles,
             f"the sidebar's version says so too ({titles})")
    sc.shot("card-after-hand-install-by-itself")

    # Leaving 设置 and coming back: the card still says so.
    open_section(wd, "首页")
    wd.css("[data-section='home']", 30)
    open_section(wd, "设置")
    button_in(wd, "[data-testid='client-card']", "重启", 30)
    text = wd.el_text(wd.css("[data-testid='client-card']"))
    sc.check(installed in text and "检查更新" in text, f"back on 设置, the card says the version is installed ({text!r})")
    sc.check(len(sc.requests("GET", "/supplier-client/updater")) == checks, "no check was asked for meanwhile")
    sc.check(sc.ctl("GET", "/update")["downloads"] == 1, "the package was downloaded once")
    sc.check(not sc.records("restart.jsonl"), "no restart before the user asks")
    sc.check_health()


def s06_update_deb_kept(sc):
    """A Debian copy's update dialog: the offer names the password prompt; with no prompt to be
    had, the kept package's command is read whole at both sizes, with 重新授权安装."""
    asked = stand_in_pkexec(sc, 127)
    sc.save_login()
    old = run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    open_update_dialog(sc, wd)
    sc.check(wd.has_text("要求输入管理员密码") and wd.has_text("安装更快"),
             "the offer names the password prompt and shows the release's notes")
    wd.click(wd.text("立即更新", tag="button"))
    wd.wait_text("更新失败：未能取得系统授权", 120)
    sc.check(os.path.exists(asked), "the password prompt was asked for")
    sc.check(bool(wd.text_all("重新授权安装", tag="button")) and not wd.text_all("重试", tag="button"),
             "重新授权安装 is offered instead of a second download")
    command = command_read_whole(sc, wd, "the update dialog")
    sc.check(command.startswith("sudo apt install /") and command.endswith("/orvanta_0.5.0_amd64.deb"),
             f"the command installs the kept package ({command!r})")
    sc.shot("update-deb-kept")
    sc.check(file_bytes(sc.binary) == old, "the program file is untouched")

    # The settings page's client card leads where the dialog leads: its check finds the update
    # again and offers the kept package's password prompt, never a second download.
    wd.click(wd.text("稍后再说", tag="button"))
    wait_for(lambda: not wd.css_all("[role='dialog']"), 30, "the dialog to close")
    open_section(wd, "设置")
    wd.click(button_in(wd, "[data-testid='client-card']", "检查更新", 60))
    again = button_in(wd, "[data-testid='client-card']", "重新授权安装", 60)
    card = wd.css("[data-testid='client-card']")
    wd.js("arguments[0].scrollIntoView({block: 'center'});", card)
    text = wd.el_text(card)
    sc.check(f"发现新版本 v{UPDATE_VERSION}" in text and "更新失败：未能取得系统授权" in text and "立即更新" not in text,
             f"the card names the update, the failure and 重新授权安装, not a second download ({text!r})")
    sc.shot("settings-card-kept")
    wd.click(again)
    wd.css("[role='dialog']", 30)
    sc.check(bool(wd.css_all("[data-testid='kept-command']")) and bool(wd.text_all("重新授权安装", tag="button")),
             "the card opens the dialog with the kept package's command and 重新授权安装")
    sc.check(sc.ctl("GET", "/update")["downloads"] == 1, "the package was downloaded once")
    sc.check_health()


def s06_update_other_kind(sc):
    """A Debian copy offered a package signed as the program file: the dialog says in the user's
    words that it does not fit and where to get one that does, and offers no retry."""
    asked = stand_in_pkexec(sc, 0)
    sc.save_login()
    run_program_copy(sc, sc.h.opts.update_binary_deb)
    wd = sc.start()
    open_update_dialog(sc, wd)
    wd.click(wd.text("立即更新", tag="button"))
    text = wd.el_text(wd.wait_text("更新失败：", 120))
    sc.check("这个安装包不适用于本机" in text and "Debian 软件包（orvanta_0.5.0_amd64.deb）" in text,
             f"the dialog says the package does not fit and what to get instead ({text!r})")
    sc.check(not wd.text_all("重试", tag="button") and not wd.text_all("立即更新", tag="button"),
             "no retry that would fail the same way")
    sc.check(wd.enabled(wd.text("稍后再说", tag="button")), "稍后再说 leaves the dialog")
    sc.shot("update-other-kind")
    sc.check(sc.ctl("GET", "/update")["downloads"] == 0, "nothing was downloaded")
    sc.check(not os.path.exists(asked), "no password prompt")
    wd.click(wd.text("稍后再说", tag="button"))
    wait_for(lambda: not wd.css_all("[role='dialog']"), 30, "the dialog to close")
    sc.check_health()


class InwardListener:
    """A TCP service inside the machine (on a loopback address other than the platform's) that
    counts the connections it gets: a device of the user's network the platform names."""

    def __init__(self, address="127.0.0.2"):
        self.sock = socket.socket()
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.address, self.port = address, self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            conn.close()

    def url(self, path, scheme="https"):
        return f"{scheme}://{self.address}:{self.port}{path}"

    def count(self):
        with self.lock:
            return self.accepted

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


REFUSED_TO_OPEN = "该地址指向本机或内网，已拒绝打开"


def opened_urls(sc):
    return [r["url"] for r in sc.records("opened.jsonl") if "url" in r]


def s05_forced_update_inward(sc):
    """A forced update's download address inside the user's network is not handed to the
    desktop's browser: the screen says why."""
    lan = InwardListener()
    sc.cleanups.append(lan.close)
    download = lan.url("/cgi-bin/reboot", "http")
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/version-policy", "protected": True, "code": 0,
                              "data": {"minVersion": "0.5.0", "latestVersion": "0.5.0", "downloadUrl": download}})
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/updater", "protected": False,
                              "status": 204, "raw": ""})
    sc.save_login()
    wd = sc.start()
    wd.wait_text("必须更新到新版本", 60)
    wd.click(wd.text("立即更新", tag="button"))
    wd.wait_text("更新失败：未发现可用更新，请稍后重试或联系管理员", 60)
    wd.click(wd.text("前往手动下载", tag="button"))
    refused = wd.el_text(wd.css("[data-testid='download-refused']", 30))
    sc.check(refused == REFUSED_TO_OPEN, f"the screen says the address was refused ({refused!r})")
    sc.check(opened_urls(sc) == [], f"nothing went to the desktop's browser ({opened_urls(sc)})")
    sc.check(lan.count() == 0, "nothing connected to the address")
    sc.shot("download-refused")
    sc.check_health()


def png_file():
    """A small PNG (4 x 4, one colour) in a file of its own."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + b"\x5e\x7c\xff" * 4 for _ in range(4))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    fd, path = tempfile.mkstemp(prefix="orvanta-avatar-", suffix=".png")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def avatar_scenario():
    """The base world with an avatar on the platform's own origin; the account record (and its
    avatar address) is set by the scenario's route."""
    s = base_scenario()
    del s["user"]
    s["files"] = [{"path": "/avatar.png", "file": png_file()}]
    return s


AVATAR_IMAGE_JS = """
const img = document.querySelector("[data-testid='avatar'] img");
return img && img.complete && img.naturalWidth > 0 ? img.getAttribute("src").slice(0, 22) : null;
"""


def s24_platform_addresses(sc):
    """Addresses the platform names for the window. The avatar's is fetched by the client under
    its rule for platform-chosen addresses, never by the window: one inside the machine is never
    connected to, and the page shows the digits; one allowed (the platform's own address) shows
    as the client's data URL. A WeChat binding address inside the user's network is not opened."""
    lan = InwardListener()
    sc.cleanups.append(lan.close)
    user = {"userId": 7, "nickname": "测试用户", "phone": "138****8000", "phoneBound": True, "wechatBound": False,
            "wechatPayStatus": "active", "avatarUrl": lan.url("/avatar.png")}
    me = lambda u: sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/me", "protected": True,
                                             "code": 0, "data": u})
    me(user)
    sc.ctl("POST", "/route", {"method": "GET", "path": "/user/wechat/bind-url", "protected": True, "code": 0,
                              "data": lan.url("/apply.cgi?reboot=1", "http")})
    sc.save_login()
    wd = sc.start()
    open_section(wd, "账户")
    avatar_state = lambda: wd.attr(wd.css("[data-testid='avatar']", 5), "data-state")
    # Whichever comes first: the avatar settles, or something reaches the listener.
    wait_for(lambda: lan.count() > 0 or avatar_state() == "failed", 60, "the avatar to settle")
    sc.check(lan.count() == 0, f"no connection reached the avatar's inward address ({lan.count()})")
    sc.check(not wd.css_all("[data-testid='avatar'] img"), "no image: the phone's digits stand in")
    sc.shot("avatar-refused")

    wd.click(wd.text("绑定", tag="button"))
    refused = wd.el_text(wd.css("[data-testid='wechat-bind-error']", 30))
    sc.check(refused == REFUSED_TO_OPEN, f"the binding's inward address is refused ({refused!r})")
    sc.check(opened_urls(sc) == [], f"nothing went to the desktop's browser ({opened_urls(sc)})")
    sc.check(lan.count() == 0, "still no connection to the inward address")

    me(dict(user, avatarUrl=sc.info["fileBase"] + "/avatar.png"))
    open_section(wd, "首页")
    wd.css("[data-testid='status-card']", 30)
    open_section(wd, "账户")
    src = wait_for(lambda: wd.js(AVATAR_IMAGE_JS), 60, "the avatar image to show")
    sc.check(src == "data:image/png;base64,", f"the avatar is the client's data URL ({src!r})")
    served = [r for r in sc.ctl("GET", "/files")["requests"] if r["path"] == "/avatar.png"]
    sc.check(len(served) >= 1, f"the client fetched the avatar from the platform's address ({served})")
    sc.shot("avatar")
    sc.check(lan.count() == 0, "no connection to the inward address at the end")
    sc.check_health()


def status_headline(wd):
    return wd.el_text(wd.css("[data-testid='status-headline']")).strip()


def s08_verdicts(sc):
    rejected = {"type": "register_ack", "success": False, "code": "CLIENT_VERSION_OUTDATED",
                "message": "客户端版本过低，拒绝注册", "detail": "minVersion=0.5.0"}
    sc.ctl("POST", "/ws-replies", {"register": [{"json": rejected}]})
    sc.put_local_model()
    sc.save_login()
    wd = sc.start()
    load_model_on_home(sc, wd)
    box = wd.css("[data-testid='register-box']", 60)
    text = wd.el_text(box)
    sc.check("客户端版本过低，拒绝注册" in text and "minVersion=0.5.0" in text, f"the box shows message and detail ({text!r})")
    sc.check("请升级客户端到最新版本" in text, "the box shows the CLIENT_VERSION_OUTDATED hint")
    # A rejected node is not online, whatever the link: the headline and the sidebar dot say so.
    headline = status_headline(wd)
    sc.check(headline == "注册未通过", f"the headline says the registration failed ({headline!r})")
    dot = wd.css(".sidebar-node-dot", 30)
    sc.check(wd.attr(dot, "title") == "未共享：注册未通过" and not wd.css_all("[title='共享中']"),
             f"the sidebar dot says the node is not sharing ({wd.attr(dot, 'title')!r})")
    retry = wd.text("重试", tag="button")
    sc.check(wd.enabled(retry), "重试 is enabled while connected")
    sc.shot("rejected")

    # The link goes down and new connections are refused: 重试 is off.
    sc.ctl("POST", "/ws-mode", {"mode": "refuse"})
    sc.ctl("POST", "/push", {"drop": True})
    wait_for(lambda: "离线" in wd.el_text(wd.css("[data-testid='status-card']")), 30, "the status card to say 离线")
    sc.check(not wd.enabled(wd.text("重试", tag="button")), "重试 is disabled while disconnected")
    sc.check(bool(wd.css_all("[data-testid='register-box']")), "the box stays while disconnected")
    sc.shot("rejected-offline")

    # Back online and accepted; then the platform evicts the node. The first recovery attempt is
    # rejected, the second gets no answer, so it stays on screen.
    sc.ctl("POST", "/ws-replies", {"register": [{"json": {"type": "register_ack", "success": True, "nodeId": NODE_ID}}]})
    sc.ctl("POST", "/ws-mode", {"mode": "accept"})
    wd.wait_text(f"NODE #{NODE_ID}", 90)
    sc.check(not wd.css_all("[data-testid='register-box']"), "the node id clears the rejection")
    registers = len(sc.frames("register"))
    sc.ctl("POST", "/ws-replies", {"register": {"turns": [
        [{"json": {"type": "register_ack", "success": False, "code": "PROBE_SLOW", "message": "推理速度未达标"}}], []]}})
    pushed = sc.ctl("POST", "/push", {"json": {"type": "node_evicted", "code": "ADMIN_FORCE_OFFLINE",
                                               "message": "管理员强制下线", "detail": "ticket #7"}})
    sc.check(pushed.get("sent") is True, "the eviction went out on the live connection")
    box = wd.css("[data-testid='evicted-box']", 30)
    sc.wait_frames("register", registers + 2, 150)
    wd.wait_text("自动恢复中·第 2 轮", 30)
    text = wd.el_text(wd.css("[data-testid='evicted-box']"))
    sc.check("节点已被平台摘除：管理员强制下线" in text and "ticket #7" in text, f"the eviction box ({text!r})")
    sc.check("自动恢复中·第 2 轮（引擎自检 + 重新注册，成功后自动恢复共享）" in text, "recovery attempt 2 is shown")
    sc.check("已被管理员强制下线：正在自动重启引擎并检测，通过后自动回池接单" in text, "the ADMIN_FORCE_OFFLINE hint")
    headline = status_headline(wd)
    sc.check(headline == "已被平台摘除", f"the headline says the node was evicted ({headline!r})")
    badges = [wd.el_text(b).strip() for b in wd.css_all("[data-testid='node-badge']")]
    sc.check(badges == [f"NODE #{NODE_ID} · 已下线"], f"the node badge says the node is off ({badges})")
    dot = wd.css(".sidebar-node-dot", 30)
    sc.check(wd.attr(dot, "title") == "未共享：已被平台摘除", f"the sidebar dot says so ({wd.attr(dot, 'title')!r})")
    sc.shot("evicted")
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

    # Letters in the amount stay in the field and are told as a wrong format; nothing is asked.
    amount = wd.css("input[placeholder='提现金额']")
    wd.clear(amount)
    wd.type(amount, "12abc")
    sc.check(wd.prop(amount, "value") == "12abc", f"the amount keeps what was typed ({wd.prop(amount, 'value')!r})")
    wd.click(wd.text("提现", tag="button"))
    wd.wait_text("金额格式不正确", 30)
    sc.check(not sc.records("dialogs.jsonl"), "no confirmation for an amount with letters")
    sc.shot("amount-letters")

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
    count = wd.text("（共 1 条）")
    spacing = wd.js("return getComputedStyle(arguments[0]).letterSpacing;", count)
    sc.check(spacing in ("normal", "0px"), f"the list's count is not spread by the label's letter spacing ({spacing})")
    sc.shot("pending")
    sc.check_health()


def s11_session_expiry(sc):
    # A shared node when the session ends: the page takes the node off the platform first.
    sc.put_local_model()
    sc.save_login()
    wd = sc.start()
    share_and_register(sc, wd)
    open_section(wd, "提现")
    wd.wait_text("当前可提现 ¥10", 30)
    sc.ctl("POST", "/token", {"accessToken": "jwt-someone-else"})
    sc.ctl("POST", "/refresh", {"refuse": True})
    # 提现 polls nothing: its own reload meets the refused token.
    wd.click(wd.text("刷新", tag="button"))
    wd.wait_text("登录已过期，请重新登录", 60)
    sc.check(bool(wd.css_all("input[placeholder='手机号']")), "the login page is back")
    sc.check(bool(sc.requests("POST", "/auth/refresh")), "the client tried the refresh")
    dereg = sc.wait_frames("deregister", 1, 60)[0]
    sc.check(dereg.get("nodeId") == NODE_ID, f"the deregister frame names the node ({dereg})")
    auth = wait_for(lambda: (lambda a: a if a.get("jwt") is None else None)(
        json.load(open(os.path.join(sc.data_dir, "auth.json")))), 30, "auth.json to hold nulls")
    sc.check(auth == {"jwt": None, "node_token": None, "refresh_token": None}, f"auth.json holds nulls ({auth})")
    # One process writes the log in order: the deregistration went out before the page's logout.
    lines = wait_for(lambda: (lambda ls: ls if any("用户登出" in l for l in ls) else None)(sc.log_lines()), 30,
                     "the logout in the client's log")
    sent = next((i for i, l in enumerate(lines) if "DEREGISTER sent" in l), None)
    out = next(i for i, l in enumerate(lines) if "用户登出" in l)
    sc.check(sent is not None and sent < out, f"the deregister frame went out before the logout (log lines {sent}, {out})")
    sc.shot("expired")
    # The next login on the same window shows none of the ended session's figures.
    sc.ctl("POST", "/token", {"accessToken": ACCESS})
    sc.ctl("POST", "/refresh", {"refuse": False})
    second_login_shows_no_figures(sc, wd)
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


def s13_tray_quit(sc):
    sc.put_local_model()
    sc.save_login()
    exit_file = os.path.join(sc.home, "exit-status")
    sc.env["ORVANTA_E2E_CLIENT"] = sc.h.binary
    sc.env["ORVANTA_E2E_EXIT_FILE"] = exit_file
    wd = sc.start(binary=os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_status.sh"))
    share_and_register(sc, wd)
    sc.shot("sharing")
    sc.check_health()
    pids = sc.client_pids()
    sc.check(len(pids) == 1, f"one client process ({pids})")
    # Quit with the window shown: the page stops the node, the window hides, the process stays.
    sc.check(sc.h.tray_command("click 退出Orvanta") == "ok", "the tray's quit entry was clicked over D-Bus")
    dereg = sc.wait_frames("deregister", 1, 60)[0]
    sc.check(dereg.get("nodeId") == NODE_ID, f"a deregister frame for the node ({dereg})")
    wait_for(lambda: wd.js("return document.visibilityState;") == "hidden", 30, "the window to hide")
    sc.check(not process_gone(pids[0]), "the process stays while the window was shown")
    # Quit again with the window hidden: the process ends with 0.
    sc.check(sc.h.tray_command("click 退出Orvanta") == "ok", "the quit entry clicked again")
    status = wait_for(lambda: open(exit_file).read().strip() if os.path.exists(exit_file) else None, 60,
                      "the client to exit")
    sc.check(status == "0", f"the client exited with 0 ({status})")


LATE_MODEL = "late-chat"
LATE_CARD = f"[data-testid='model-{LATE_MODEL}']"


def s14_late_catalog(sc):
    """The catalog is empty while home and then the models page read it, and lists a model of a
    runtime that is not installed when the models page reads it again: the page names the
    missing runtime, and 下载 flashes that instead of doing nothing."""
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    sc.wait_request("GET", "/supplier-client/models/catalog")
    wd.wait_text("未找到已下载的模型", 30)
    open_section(wd, "模型")
    wd.css("[data-testid='empty-catalog']", 60)
    sc.wait_request("GET", "/supplier-client/models/catalog", 2)
    sc.check(not wd.css_all("[data-testid='install-banner']"), "no runtime is missing for an empty catalog")
    sc.ctl("POST", "/route", {
        "method": "GET", "path": "/supplier-client/models/catalog", "protected": True, "code": 0, "data": [{
            "modelName": LATE_MODEL, "description": "目录晚到的模型", "productCode": "chat", "engineType": "llama_cpp",
            "files": [{"role": "main", "filename": LATE_MODEL + ".gguf", "downloadUrl": "http://127.0.0.1:9/unused.gguf"}],
            "needsDownload": True,
            "fit": {"verdict": "ok", "singleStreamTokS": 30.0, "reasonUser": "", "reasonTech": ""}}]})
    wd.click(wd.text("刷新", tag="button"))
    wd.css(LATE_CARD, 60)
    wd.wait_text("引擎运行时未安装，模型下载/加载需先安装", 30)
    sc.shot("late-catalog")
    # Every class the banner takes from now on.
    wd.js("window.__flashed = false; const look = () => { const b = document.querySelector(\"[data-testid='install-banner']\");"
          " if (b && b.classList.contains('banner-flash')) window.__flashed = true; };"
          "new MutationObserver(look).observe(document.body, {subtree: true, childList: true, attributes: true});")
    wd.click(button_in(wd, LATE_CARD, "下载"))
    wait_for(lambda: wd.js("return window.__flashed;"), 30, "the install banner to flash")
    sc.check(not wd.css_all(f"{LATE_CARD} [data-testid='download-box']"), "no download started")
    wait_shown(wd, f"{LATE_CARD} .shrink-0 > .badge", "未下载")
    sc.check_health()


def s15_mode_resaved(sc):
    """全力挂机 takes effect while config.json cannot be written and says it was not saved; once
    the file can be written again the client saves it, and the page's warning goes."""
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    config = os.path.join(sc.data_dir, "config.json")
    wait_for(lambda: os.path.isfile(config), 30, "the client to write config.json")
    # A folder in the file's place: every write fails, for root too, until it goes.
    os.remove(config)
    os.mkdir(config)
    try:
        wd.click(wd.text("全力挂机", tag="div"))
        wd.wait_text("未能保存到磁盘", 60)
        sc.shot("mode-unsaved")
    finally:
        os.rmdir(config)
    wd.wait_no_text("未能保存到磁盘", 60)
    with open(config, encoding="utf-8") as f:
        saved = json.load(f).get("concurrencyMode")
    sc.check(saved == "full", f"config.json holds the mode ({saved})")
    open_section(wd, "模型")
    wd.css("[data-section='models']", 30)
    open_section(wd, "首页")
    wd.css("[data-section='home']", 30)
    sc.check(not wd.has_text("未能保存到磁盘"), "the warning stays gone after a section switch")
    sc.shot("mode-saved")
    sc.check_health()


def s16_unload_on_home(sc):
    """卸载 on home: the row's button says 卸载中… until the unload is done, also once the row
    has moved to the waiting group, then 加载."""
    sc.put_local_model()
    sc.save_login()
    wd = sc.start()
    share_and_register(sc, wd)
    button = "[data-testid='home-model-row'] button"
    wait_shown(wd, button, "卸载", 60)
    record_texts(wd, "unload", button)
    wd.click(button_in(wd, "[data-testid='home-model-row']", "卸载"))
    wait_shown(wd, button, "加载", 60)
    seen = recorded_texts(wd, "unload")
    sc.check(seen == ["卸载", "卸载中…", "加载"], f"the button went 卸载 → 卸载中… → 加载 ({seen})")
    sc.shot("unloaded")
    sc.check_health()


def texts_in(wd, selector):
    """The text of every element at `selector`, in order."""
    return wd.js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());", selector)


def s27_refused_model_file(sc):
    """A model file others can write: 首页 and 模型 list the model apart from those that can be
    loaded, without 加载, with why and what mends it; once the file is the user's alone and 刷新
    on 模型 reads it again, both pages offer 加载."""
    sc.put_local_model()
    path = os.path.join(sc.data_dir, "models", MODEL + ".gguf")
    os.chmod(path, 0o666)
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    home_group = "[data-testid='home-refused-group']"
    wd.css(home_group, 60)
    why = f"模型文件未通过安全检查，已拒绝使用：{os.path.realpath(path)} 可被同组或其他用户写入（权限 0666）"
    mend = "处理方法：把该文件改为只有自己可写（如 chmod go-w 该文件），然后"
    shown = texts_in(wd, f"{home_group} [data-testid='refused-line']")
    sc.check(shown == [f"⚠ {why}"], f"首页 says why the model is refused ({shown})")
    steps = texts_in(wd, f"{home_group} [data-testid='refused-step']")
    sc.check(steps == [f"{mend}到「模型」页点击“刷新”"], f"首页 says what mends it ({steps})")
    buttons = texts_in(wd, "[data-testid='models-card'] button")
    sc.check("加载" not in buttons, f"首页 offers no 加载 ({buttons})")
    sc.shot("home-refused")

    open_section(wd, "模型")
    card = f"[data-testid='refused-group'] [data-testid='model-{MODEL}']"
    wd.css(card, 60)
    steps = texts_in(wd, f"{card} [data-testid='refused-step']")
    sc.check(steps == [f"{mend}点击“刷新”"], f"模型 says what mends it ({steps})")
    buttons = texts_in(wd, f"{card} button")
    sc.check(buttons == ["删除"], f"模型 offers no 加载 ({buttons})")
    sc.shot("models-refused")

    os.chmod(path, 0o644)
    wd.click(wd.text("刷新", tag="button"))
    button_in(wd, f"[data-testid='model-{MODEL}']", "加载", 60)
    sc.check(not wd.css_all("[data-testid='refused-group']"), "模型 lists no refused model once the file is mended")
    sc.shot("models-mended")
    open_section(wd, "首页")
    button_in(wd, "[data-testid='home-model-row']", "加载", 60)
    sc.check(not wd.css_all(home_group), "首页 lists no refused model once the file is mended")
    sc.shot("home-mended")
    sc.check_health()


def alerts(wd):
    return texts_in(wd, "[role='alert']")


def s28_linked_model_open_folder(sc):
    """The model file made the user's own link to a file in a folder anybody may write, after 首页
    listed it: 加载 fails with the reason, the read after it lists the model apart, without 加载,
    with what mends a link; the link replaced by the file and 刷新 on 模型 offer 加载 again, and
    the failure's banner is gone from both pages. A plain kill -9 of the engine then is said in
    words, on 模型 as on 首页."""
    sc.put_local_model()
    path = os.path.join(sc.data_dir, "models", MODEL + ".gguf")
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    button_in(wd, "[data-testid='home-model-row']", "加载", 60)

    shared = os.path.join(sc.home, "open to all")
    os.makedirs(shared)
    os.chmod(shared, 0o777)  # no sticky bit
    target = os.path.join(shared, MODEL + ".gguf")
    os.rename(path, target)
    os.symlink(target, path)
    wd.click(button_in(wd, "[data-testid='home-model-row']", "加载"))
    home_group = "[data-testid='home-refused-group']"
    wd.css(home_group, 60)
    why = (f"模型文件未通过安全检查，已拒绝使用：{os.path.realpath(os.path.dirname(path))}/{MODEL}.gguf 指向的 {target} "
           f"所在的目录不安全：{os.path.realpath(shared)} 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件")
    mend = "处理方法：删除这个符号链接，把模型文件本身放到模型目录中，然后"
    # The banner names the model and points to its row, which says why: the reason shows once.
    points = f"模型 {MODEL} 未能加载：它的文件被拒绝使用，原因和处理方法见模型列表中这个模型的说明"
    wait_for(lambda: alerts(wd) == [points], 60, "the failed load's banner, pointing to the row")
    shown = texts_in(wd, f"{home_group} [data-testid='refused-line']")
    sc.check(shown == [f"⚠ {why}"], f"首页 lists the model apart, saying why ({shown})")
    sc.check(wd.js("return document.body.innerText.split(arguments[0]).length - 1;", why) == 1,
             "首页 says the reason once")
    steps = texts_in(wd, f"{home_group} [data-testid='refused-step']")
    sc.check(steps == [f"{mend}到「模型」页点击“刷新”"], f"首页 says what mends a link ({steps})")
    buttons = texts_in(wd, "[data-testid='models-card'] button")
    sc.check("加载" not in buttons, f"首页 offers no 加载 ({buttons})")
    sc.shot("home-load-refused")

    open_section(wd, "模型")
    card = f"[data-testid='refused-group'] [data-testid='model-{MODEL}']"
    wd.css(card, 60)
    steps = texts_in(wd, f"{card} [data-testid='refused-step']")
    sc.check(steps == [f"{mend}点击“刷新”"], f"模型 says what mends a link ({steps})")
    sc.check(texts_in(wd, f"{card} button") == ["删除"], "模型 offers no 加载")
    banner = alerts(wd)
    sc.check(banner == [points], f"模型 shows the failed load's banner as 首页 does ({banner})")
    sc.shot("models-refused")

    os.remove(path)
    os.rename(target, path)
    wd.click(wd.text("刷新", tag="button"))
    button_in(wd, f"[data-testid='model-{MODEL}']", "加载", 60)
    wait_for(lambda: not alerts(wd), 30, "the banner to go once the file is mended and read again")
    sc.shot("models-mended")
    open_section(wd, "首页")
    button_in(wd, "[data-testid='home-model-row']", "加载", 60)
    sc.check(not wd.css_all(home_group), "首页 lists no refused model once the file is mended")
    sc.check(not alerts(wd), f"首页 shows no banner of the mended failure ({alerts(wd)})")
    sc.shot("home-mended")

    # Shared, then the engine killed by hand (no memory kill: nothing counted one).
    share_and_register(sc, wd)
    engine = os.path.join(sc.data_dir, "bin", "llama", "llama-server")
    pids = engine_processes(engine)
    sc.check(len(pids) == 1, f"one engine runs ({pids})")
    os.kill(pids[0], signal.SIGKILL)
    ended = f"[{MODEL}] 引擎进程意外退出（信号 9），该模型已停止共享。点击“加载”可重新启动"
    wait_for(lambda: alerts(wd).count(ended) == 1, 60, "首页 to say the engine ended")
    sc.shot("home-engine-ended")
    open_section(wd, "模型")
    wd.css(f"[data-testid='model-{MODEL}']", 60)
    sc.check(alerts(wd).count(ended) == 1, f"模型 says it too, once ({alerts(wd)})")
    button_in(wd, f"[data-testid='model-{MODEL}']", "加载", 60)
    sc.shot("models-engine-ended")
    sc.check_health()


# --- sharing: engine install, model download, load, one task, stop -----------------------------

SHARE_MODEL = "tiny-chat"
SHARE_CARD = f"[data-testid='model-{SHARE_MODEL}']"
MODEL_PATH = f"/models/{SHARE_MODEL}.gguf"
MODEL_SIZE = 4 << 20
MODEL_HOLDS = [1 << 20, 3 << 20]  # the fake holds the transfers of the model here in turn
PACKAGE_PATH = "/engines/llama-b5000-bin-linux-cuda-x64.tar.gz"
CHAT_TOKENS = ["你好", "，", "我是", "共享", "节点", "。"]


def share_scenario():
    sc = base_scenario()
    sc["files"] = [
        {"path": MODEL_PATH, "gguf": {"size": MODEL_SIZE}, "holdAt": MODEL_HOLDS},
        # The engines' packages put the executable in a folder of their own.
        {"path": PACKAGE_PATH, "targz": {"llama-b5000/llama-server": os.path.abspath(OPTS.fake_engine)}},
    ]
    sc["routes"] += [
        {"method": "GET", "path": "/supplier-client/model-launch-config", "protected": True, "code": 0,
         "data": {"ctxPerRequest": 2048, "productCode": "chat", "tIdle": 60, "tFull": 30}},
        {"method": "GET", "path": "/supplier-client/concurrency-profile", "protected": True, "code": 0, "data": None},
    ]
    return sc


def install_fake_gpu(sc):
    """A stand-in nvidia-smi first on the client's PATH: one 24 GiB card, CUDA 12.4."""
    d = os.path.join(sc.home, "gpu-bin")
    os.makedirs(d)
    shutil.copy(os.path.join(HERE, "..", "fakes", "fake_gpu", "nvidia-smi"), d)
    with open(os.path.join(d, "query.out"), "w") as f:
        f.write("NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14\n")
    with open(os.path.join(d, "banner.out"), "w") as f:
        f.write("| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4     |\n")
    sc.env["PATH"] = d + os.pathsep + sc.env.get("PATH", "/usr/bin:/bin")


def wait_holds(sc, n, limit=60):
    wait_for(lambda: sc.ctl("GET", "/files")["holdsReached"] >= n, limit,
             f"the fake to hold {n} model transfer(s)")


def engine_processes(exe):
    """Processes running the given executable."""
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.path.realpath(f"/proc/{d}/exe") == os.path.realpath(exe) and not process_gone(int(d)):
                    pids.append(int(d))
            except OSError:
                pass
    return pids


def s07_sharing(sc):
    files = sc.info["fileBase"]
    sc.ctl("POST", "/route", {
        "method": "GET", "path": "/supplier-client/models/catalog", "protected": True, "code": 0, "data": [{
            "modelName": SHARE_MODEL, "description": "小型对话模型", "productCode": "chat",
            "engineType": "llama_cpp", "needsDownload": True, "fileSizeBytes": MODEL_SIZE, "minVramMb": 2048,
            "files": [{"role": "main", "filename": f"{SHARE_MODEL}.gguf", "downloadUrl": files + MODEL_PATH,
                       "fileSizeBytes": MODEL_SIZE}],
            "prices": [{"productCode": "chat", "billingUnit": "token", "billingUnitDisplayName": "每千 tokens",
                        "inputPrice": 0.5, "outputPrice": 1.2}],
            "fit": {"verdict": "ok", "singleStreamTokS": 40.0, "reasonUser": "", "reasonTech": ""}}]})
    sc.ctl("POST", "/route", {
        "method": "GET", "path": "/supplier-client/engine-package/policy", "protected": True, "code": 0,
        "data": {"version": "b5000", "buildNo": 5000, "exeName": "llama-server",
                 "packages": [{"fileName": os.path.basename(PACKAGE_PATH), "downloadUrl": files + PACKAGE_PATH}]}})
    install_fake_gpu(sc)
    sc.env["FAKE_LLAMA_TOKENS"] = json.dumps(CHAT_TOKENS, ensure_ascii=False)
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)

    # The engine is missing: the models page says so, and "去安装" installs it in settings.
    open_section(wd, "模型")
    wd.css(SHARE_CARD, 60)
    wd.wait_text("引擎运行时未安装，模型下载/加载需先安装", 30)
    sc.shot("engine-missing")
    record_texts(wd, "engine-stage", "[data-testid='engine-llama_cpp'] [data-testid='engine-progress'] span")
    wd.click(wd.text("去安装", tag="button"))
    wait_shown(wd, "[data-testid='engine-llama_cpp'] .badge", "已安装", 120)
    stages = recorded_texts(wd, "engine-stage")
    order = ["检测环境…", "下载中…", "解压中…", "安装完成 ✓"]
    # The row appears once the statuses are read, which may be after the first stages.
    sc.check(stages[-1:] == ["安装完成 ✓"] and all(t in order for t in stages)
             and [order.index(t) for t in stages] == sorted(order.index(t) for t in stages),
             f"the install went through its stages in order ({stages})")
    sc.check(wd.has_text("b5000"), "the engine row shows the installed version b5000")
    asked = {p["query"] for p in sc.requests("GET", "/supplier-client/engine-package/policy")}
    sc.check("engineType=llama_cpp&platform=linux&arch=x64&backend=cuda" in asked,
             f"the package policy was asked for llama_cpp on cuda ({sorted(asked)})")
    fetched = [r for r in sc.ctl("GET", "/files")["requests"] if r["path"] == PACKAGE_PATH]
    sc.check([r["method"] for r in fetched] == ["GET"], f"the package was fetched once ({fetched})")
    installed = [os.path.join(r, "llama-server") for r, _, fs in os.walk(sc.home)
                 if "llama-server" in fs and os.path.basename(r) == "llama" and "_extract_tmp_" not in r]
    import filecmp
    sc.check(len(installed) == 1 and filecmp.cmp(installed[0], OPTS.fake_engine, shallow=False)
             and os.access(installed[0], os.X_OK),
             f"the fake engine is installed as llama/llama-server ({installed})")
    sc.shot("engine-installed")

    # Download with a pause and a resume. The fake holds the transfer at 1 MiB, then (after the
    # resume) at 3 MiB, so each state is looked at while it lasts.
    open_section(wd, "模型")
    badge = f"{SHARE_CARD} .shrink-0 > .badge"
    wd.css(SHARE_CARD, 60)
    record_texts(wd, "model-badge", badge)
    record_texts(wd, "pause-button", f"{SHARE_CARD} .shrink-0 > button.btn-secondary")
    wd.click(button_in(wd, SHARE_CARD, "下载"))

    def dir_locked(when):
        b = wd.text("选择目录", tag="button")
        sc.check(not wd.enabled(b) and wd.attr(b, "title") == "下载进行中，暂不可修改目录",
                 f"{when}: 选择目录 is disabled, with its tooltip")
        sc.check(not wd.enabled(wd.text("恢复默认", tag="button")), f"{when}: 恢复默认 is disabled")

    wait_holds(sc, 1)
    wait_shown(wd, badge, "下载中")
    dir_locked("downloading")
    sc.shot("download-held")
    wd.click(button_in(wd, SHARE_CARD, "暂停"))
    # The pause is seen by the transfer at its next piece of the body: once the command has
    # answered (the button went from 处理中... back), the fake sends it.
    wait_for(lambda: recorded_texts(wd, "pause-button")[-2:] == ["处理中...", "暂停"]
             or not wd.css_all(f"{SHARE_CARD} .shrink-0 > button.btn-secondary"), 30, "the pause command to answer")
    sc.ctl("POST", "/release", {"path": MODEL_PATH})
    wait_shown(wd, badge, "已暂停", 60)
    sc.check(wd.has_text("下载已暂停"), "the progress box says 下载已暂停")
    dir_locked("paused")
    sc.shot("download-paused")
    wd.click(button_in(wd, SHARE_CARD, "继续"))
    wait_holds(sc, 2)
    wait_shown(wd, badge, "下载中")
    gets = [r for r in sc.ctl("GET", "/files")["requests"] if r["method"] == "GET" and r["path"] == MODEL_PATH]
    resumed_at = int(gets[-1]["range"][len("bytes="):-1]) if len(gets) == 2 and gets[-1]["range"] else -1
    # The piece that came after the pause was not written: the resume starts where the hold was.
    sc.check(gets[0]["range"] is None and resumed_at == MODEL_HOLDS[0],
             f"the resume asked for the rest after the paused bytes ({[g['range'] for g in gets]})")
    dir_locked("resumed")
    sc.shot("download-resumed")
    sc.ctl("POST", "/release", {"path": MODEL_PATH})
    wait_shown(wd, badge, "已下载", 60)
    wait_for(lambda: wd.enabled(wd.text("选择目录", tag="button")), 30, "选择目录 to be enabled again")
    seen = recorded_texts(wd, "model-badge")
    seen = seen[seen.index("下载中"):] if "下载中" in seen else seen
    sc.check(seen == ["下载中", "已暂停", "下载中", "已下载"], f"badges 下载中 → 已暂停 → 下载中 → 已下载 ({seen})")
    models = [os.path.join(r, f"{SHARE_MODEL}.gguf") for r, _, fs in os.walk(sc.home) if f"{SHARE_MODEL}.gguf" in fs]
    sc.check(len(models) == 1 and os.path.getsize(models[0]) == MODEL_SIZE,
             f"the model file is complete on disk ({models})")
    sc.shot("downloaded")

    # Load from the dashboard: the start-up steps advance; the platform's acknowledgement of the
    # registration gives the node its number.
    open_section(wd, "首页")
    record_texts(wd, "startup", "[data-testid='startup-count']")
    record_texts(wd, "startup-card", "[data-testid='startup-card']")
    wd.click(button_in(wd, "[data-testid='home-model-row']", "加载"))
    register = sc.wait_frames("register", 1, 120)[0]
    sc.check(register.get("backend") == "cuda" and register.get("engineVersion") == "b5000",
             f"register names the cuda backend and the installed engine ({register.get('backend')}, "
             f"{register.get('engineVersion')})")
    wait_shown(wd, "[data-testid='startup-count']", "3/5", 60)
    step4 = wait_for(lambda: wd.js("const li = document.querySelectorAll(\"[data-testid='startup-card'] li\")[3];"
                                   "return li ? [li.dataset.state, li.textContent] : null;"), 30, "the start-up card's step 4")
    sc.check(step4[0] == "active" and "等待检测结果…" in step4[1], f"step 4 waits for the platform's verdict ({step4})")
    sc.shot("startup-registered")
    sc.ctl("POST", "/push", {"json": {"type": "register_ack", "success": True, "nodeId": NODE_ID}})
    wd.wait_text(f"NODE #{NODE_ID}", 30)
    wait_for(lambda: not wd.css_all("[data-testid='startup-card']"), 30, "the start-up card to go once the node has its id")
    counts = [int(c.split("/")[0]) for c in recorded_texts(wd, "startup")]
    forward = counts == sorted(counts) and counts[-1] == 3 and len(counts) >= 2
    # Which step went back, when one did: every text the card showed.
    cards = "" if forward else f"; the card showed {recorded_texts(wd, 'startup-card')}"
    sc.check(forward,
             f"the start-up steps only went forward, up to the registration ({recorded_texts(wd, 'startup')}){cards}")
    wd.css("[title='共享中']", 30)
    wait_shown(wd, "[data-testid='status-summary']", "1 个模型")
    sc.shot("sharing")

    # One chat task: streamed token by token, answered once.
    task_id = "e2e-chat-1"
    sc.ctl("POST", "/push", {"json": {
        "type": "task", "inferenceMode": "autoregressive", "inferenceId": task_id, "model": SHARE_MODEL,
        "messages": [{"role": "user", "content": "你好"}], "maxTokens": 64, "temperature": 0.7,
        "cachePrompt": False, "nKeep": 0}})
    result = [r for r in sc.wait_frames("task_result", 1, 60) if r.get("inferenceId") == task_id]
    sc.check(len(result) == 1 and result[0].get("success") is True
             and result[0].get("content") == "".join(CHAT_TOKENS), f"the task succeeded with the whole text ({result})")
    tokens = [t for t in sc.frames("token_stream") if t.get("inferenceId") == task_id]
    pieces = [t["token"] for t in tokens if t["token"] != ""]
    indexes = [t["index"] for t in tokens]
    sc.check(bool(tokens) and indexes == list(range(indexes[0], indexes[0] + len(tokens))) and pieces == CHAT_TOKENS
             and tokens[-1].get("isLast") is True and not any(t.get("isLast") for t in tokens[:-1]),
             f"the tokens streamed in order, the last one marked ({[(t['index'], t['token']) for t in tokens]})")

    # Stop sharing: the node signs off, and the engine ends.
    wd.click(wd.text("停止共享", tag="button"))
    dereg = sc.wait_frames("deregister", 1, 60)
    sc.check(dereg[0].get("nodeId") == NODE_ID, f"deregister names the node ({dereg[0]})")
    wd.css("[title='未共享']", 60)
    wait_for(lambda: not engine_processes(installed[0]), 60, "the engine process to end")
    results = [r for r in sc.frames("task_result") if r.get("inferenceId") == task_id]
    sc.check(len(results) == 1, f"exactly one task_result for the task ({len(results)})")
    sc.shot("stopped")
    sc.check_health()


def s17_refused_models_folder(sc):
    """A system folder chosen as the models folder: the window says why it is refused, and the
    configuration keeps the folder it had; a folder of the user's is then saved."""
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    config_path = os.path.join(sc.data_dir, "config.json")

    def config_text():
        try:
            with open(config_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None
    before = wait_for(config_text, 30, "config.json written at start-up")
    models_before = json.loads(before)["modelsDir"]
    open_section(wd, "模型")
    wait_shown(wd, "[data-testid='models-dir']", models_before, 60)

    with open(os.path.join(sc.auto_dir, "open-answers"), "a", encoding="utf-8") as f:
        f.write("/etc\n")
    wd.click(wd.text("选择目录", tag="button"))
    refusal = "模型目录不能设为系统目录: /etc"
    wait_shown(wd, "[data-testid='models-dir-error']", refusal, 30)
    chooser = sc.records("open-dialogs.jsonl")
    sc.check(chooser == [{"title": "选择模型目录", "directory": True, "answer": "/etc"}],
             f"the folder chooser was asked once and answered /etc ({chooser})")
    shown = wd.js("return document.querySelector(\"[data-testid='models-dir']\").textContent.trim();")
    sc.check(shown == models_before, f"the page still shows the saved models folder ({shown})")
    sc.check(config_text() == before, "config.json is unchanged")
    sc.shot("refused")

    mine = os.path.join(sc.home, "my-models")
    with open(os.path.join(sc.auto_dir, "open-answers"), "a", encoding="utf-8") as f:
        f.write(mine + "\n")
    wd.click(wd.text("选择目录", tag="button"))
    wait_shown(wd, "[data-testid='models-dir']", mine, 30)
    wait_for(lambda: (json.loads(config_text() or "{}").get("modelsDir") == mine) or None, 30,
             "config.json to hold the user's folder")
    sc.check(wd.js("return document.querySelector(\"[data-testid='models-dir-error']\") === null;"),
             "the refusal is gone once a folder is saved")
    sc.shot("saved")
    sc.check_health()


def s18_refused_engine(sc):
    """An engine folder that others may write to: 加载 is refused with the reason, nothing runs
    and the model is never shown as loaded; once the folder is the user's alone again, 加载
    starts sharing."""
    sc.put_local_model()
    engine_dir = os.path.join(sc.data_dir, "bin", "llama")
    exe = os.path.join(engine_dir, "llama-server")
    # The installation's own modes, whatever the umask: only the folder made open counts.
    os.chmod(os.path.join(sc.data_dir, "bin"), 0o755)
    os.chmod(engine_dir, 0o777)
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    row = wd.css("[data-testid='home-model-row']", 60)
    sc.check(MODEL in wd.prop(row, "textContent"), f"the home page lists the local model {MODEL}")
    # From here on: whether the page ever showed the model running or the node sharing.
    wd.js("window.__everLoaded = []; const look = () => {"
          " const card = document.querySelector(\"[data-testid='models-card']\");"
          " if (card && card.textContent.includes('运行中')) window.__everLoaded.push('运行中');"
          " if (document.querySelector(\"[title='共享中']\")) window.__everLoaded.push('共享中'); };"
          "look(); new MutationObserver(look).observe(document.body,"
          " {subtree: true, childList: true, characterData: true, attributes: true});")
    wd.click(button_in(wd, "[data-testid='home-model-row']", "加载"))
    banner = wd.wait_text("引擎程序未通过安全检查", 60)
    shown = wd.el_text(banner)
    detail = f"{os.path.realpath(engine_dir)} 可被同组或其他用户写入"
    sc.check(f"引擎程序未通过安全检查，已拒绝运行：{detail}" in shown, f"the window names the open folder ({shown!r})")
    wait_shown(wd, "[data-testid='home-model-row'] button", "加载", 60)
    sc.check(not engine_processes(exe), "no engine process runs")
    sc.check(not sc.frames("register"), "the node did not register")
    sc.check(bool(wd.css_all("[title='未共享']")), "the status dot still says 未共享")
    ever = wd.js("return window.__everLoaded;")
    sc.check(ever == [], f"the page never showed the model running or the node sharing ({ever})")
    sc.shot("refused")

    # The same model once the folder is closed again: the refusal was for that start only.
    os.chmod(engine_dir, 0o755)
    load_model_on_home(sc, wd)
    wd.wait_text(f"NODE #{NODE_ID}", 60)
    wd.css("[title='共享中']", 60)
    wait_shown(wd, "[data-testid='home-model-row'] button", "卸载", 60)
    sc.check(len(engine_processes(exe)) == 1, "the engine runs")
    sc.check(not wd.has_text("引擎程序未通过安全检查"), "the refusal is gone")
    sc.shot("sharing")
    sc.check_health()


def s19_logout_second_login(sc):
    # The figures read before 账户 → 退出 are not the next login's.
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    open_section(wd, "提现")
    wd.wait_text("当前可提现 ¥10", 30)
    open_section(wd, "账户")
    wait_shown(wd, "[data-testid='total-earned']", "¥ 25.500000")
    wd.click(wd.text("退出", tag="button"))
    wd.css("input[placeholder='手机号']", 60)
    second_login_shows_no_figures(sc, wd)
    sc.check_health()


class PlatformRelay:
    """A loopback port between the client and the fake platform that starts away: the port is
    held but not listening, so that every connection is refused, as with a platform that is
    down. back() starts listening and relays each connection to the fake platform as it is (the
    TLS goes through untouched)."""

    def __init__(self, sc):
        self.target = sc.info["port"]
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.api_base = sc.info["apiBase"].replace(f":{self.target}/", f":{self.port}/", 1)
        self.open = []
        self.lock = threading.Lock()
        self.closed = False

    def back(self):
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.target), timeout=30)
                up.settimeout(None)
            except OSError:
                conn.close()
                continue
            with self.lock:
                if self.closed:
                    conn.close()
                    up.close()
                    return
                self.open += [conn, up]
            for src, dst in ((conn, up), (up, conn)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        with self.lock:
            self.closed = True
            conns, self.open = self.open, []
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in conns:
            try:
                c.close()
            except OSError:
                pass


def start_with_platform_away(sc):
    """Starts the client with its platform address on a relay that refuses every connection."""
    relay = PlatformRelay(sc)
    sc.env["ORVANTA_API_BASE"] = relay.api_base
    sc.cleanups.append(relay.close)
    return relay, sc.start()


MODELS_CARD = "[data-testid='models-card']"


def s20_platform_away(sc):
    """The client starts with a saved login and a model on disk while the platform is away: home's
    models card says the model list cannot be read (with the failure), never that there are no
    models; once the platform is back, home lists the model by itself, 模型 never opened."""
    sc.save_login()
    sc.put_local_model()
    relay, wd = start_with_platform_away(sc)
    wd.css("[data-section='home']", 60)
    record_texts(wd, "models", MODELS_CARD)
    unread = wait_for(lambda: (lambda t: t if t and "暂时无法读取模型列表" in t else None)(
        wd.js("const el = document.querySelector(\"[data-testid='catalog-unread']\"); return el && el.textContent;")),
        60, "home's models card to say the model list cannot be read")
    card = wd.el_text(wd.css(MODELS_CARD))
    sc.check("未找到已下载的模型" not in card and "模型 0 个" not in card, f"home claims no model while away ({card!r})")
    failure = unread.split("将自动重试", 1)[1].strip()
    sc.check(failure != "", f"the card gives the failure of the read ({unread!r})")
    sc.check(not sc.requests("GET", "/supplier-client/models/catalog"), "the platform saw no catalog read while away")
    sc.shot("platform-away")

    relay.back()
    sc.wait_request("GET", "/supplier-client/models/catalog", 1, 90)
    row = wd.css("[data-testid='home-model-row']", 60)
    sc.check(MODEL in wd.prop(row, "textContent"), "home lists the model on disk once the platform is back")
    head = wd.el_text(wd.css(f"{MODELS_CARD} p"))
    sc.check(head.startswith("模型 1 个"), f"home counts the model ({head!r})")
    sc.check(bool(wd.css_all("[data-section='home']")) and not wd.css_all("[data-section='models']"),
             "still on home: 模型 was never opened")
    seen = recorded_texts(wd, "models")
    claims = [t for t in seen if "未找到已下载的模型" in t or "模型 0 个" in t]
    sc.check(not claims, f"the card never claimed no model ({claims})")
    sc.shot("platform-back")
    sc.check_health()


def s21_login_error_in_box(sc):
    """The login page with the platform away: the failure of 发送验证码, with its long address,
    breaks inside its red box at both window sizes."""
    _, wd = start_with_platform_away(sc)
    phone = wd.css("input[placeholder='手机号']", 60)
    wd.type(phone, PHONE)
    wd.click(wd.text("发送验证码", tag="button"))
    box = wd.css("[role='alert']", 60)
    text = wd.el_text(box)
    sc.check("http" in text, f"the failure names the address it could not reach ({text!r})")
    for w, hgt in ((1100, 720), (960, 600)):
        wd.set_size(w, hgt)
        sizes = wd.js("const el = document.querySelector(\"[role='alert']\"); return [el.scrollWidth, el.clientWidth];")
        sc.check(sizes[0] <= sizes[1], f"at {w}x{hgt} the failure stays in its box (scrollWidth {sizes[0]}, clientWidth {sizes[1]})")
    wd.set_size(1100, 720)
    sc.shot("login-platform-away")
    sc.check_health()


LONG_NICKNAME = "一个很长很长的昵称用来看看账户页会不会把它截断掉呀呀呀呀呀呀呀呀呀呀呀呀"  # 36 characters
EARLIER_BALANCE = 123456789.123456


def figures_scenario():
    """A user with a long nickname, large figures, and a withdrawal in a state the page's table
    does not list."""
    s = base_scenario()
    s["user"] = dict(s["user"], nickname=LONG_NICKNAME, phone=None)
    ok = lambda method, path, data: {"method": method, "path": path, "protected": True, "code": 0, "data": data}
    s["routes"] += [
        ok("GET", "/supplier-client/me", s["user"]),
        ok("GET", "/supplier-client/earnings/summary",
           {"currentEarnings": EARLIER_BALANCE, "totalEarned": EARLIER_BALANCE, "totalWithdrawn": 0}),
        ok("GET", "/supplier-client/earnings/withdrawals", {"total": 1, "page": 1, "pageSize": 20, "items": [
            {"id": 5, "amount": "20.00", "status": "reviewing", "transferNo": None, "failReason": None,
             "snapshotBalance": None, "periodStart": None, "periodEnd": None, "withdrawnAt": None,
             "createdAt": "2026-12-01T08:09:10"}]}),
    ]
    return s


def s22_figures_of_a_failed_read(sc):
    """提现 opened from home while its summary cannot be read: no figure of home's earlier read
    beside the failure, nor a balance to withdraw from it. Read again, it shows its figures and an
    unlisted withdrawal state as the platform sent it; 账户 cuts the long nickname and gives it
    whole on hover."""
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    wait_for(lambda: "123456789.123456" in wd.el_text(wd.css("[data-testid='earnings-tiles']")), 60,
             "home's tiles to show the summary")
    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/earnings/summary", "protected": True,
                              "code": 50000, "message": "服务繁忙"})
    open_section(wd, "提现")
    alert = wd.css("[data-section='earnings'] [role='alert']", 30)
    sc.check(wd.el_text(alert) == "服务繁忙", f"提现 shows the failure ({wd.el_text(alert)!r})")
    section = wd.el_text(wd.css("[data-section='earnings']"))
    sc.check("123456789" not in section, "提现 shows no figure of home's earlier read beside its failure")
    sc.check("当前可提现 ¥" not in section and "余额未能读取，暂不可提现" in section,
             "提现 offers no balance the failed read did not confirm, and says the balance is not known")
    sc.shot("withdrawal-read-failed")

    sc.ctl("POST", "/route", {"method": "GET", "path": "/supplier-client/earnings/summary", "protected": True,
                              "code": 0, "data": {"currentEarnings": 30.5, "totalEarned": EARLIER_BALANCE, "totalWithdrawn": 20}})
    wd.click(wd.text("刷新", tag="button"))
    wd.wait_text("当前可提现 ¥30", 30)
    badge = wd.css("[data-testid='withdrawal-item'] .badge", 30)
    sc.check(wd.el_text(badge) == "reviewing" and "badge-muted" in wd.attr(badge, "class").split(),
             f"an unlisted state shows as sent, on the muted badge ({wd.el_text(badge)!r}, {wd.attr(badge, 'class')!r})")
    sc.shot("withdrawal-unlisted-state")

    open_section(wd, "账户")
    cut = ("return Array.from(document.querySelectorAll(\"[data-section='account'] .truncate\"))"
           ".filter(e => e.textContent.trim() === arguments[0])"
           ".map(e => [e.title, e.scrollWidth, e.clientWidth]);")
    wait_for(lambda: wd.js(cut, LONG_NICKNAME), 30, "the account card to show the nickname")
    wd.set_size(960, 600)
    boxes = wd.js(cut, LONG_NICKNAME)
    wd.set_size(1100, 720)
    sc.check(boxes and all(title == LONG_NICKNAME for title, _, _ in boxes),
             f"the nickname's tooltip is the whole nickname ({boxes})")
    sc.check(any(sw > cw for _, sw, cw in boxes), f"at 960x600 the nickname is cut to its box ({boxes})")
    sc.shot("long-nickname")
    sc.check_health()


FAILING_MODEL = "e2e-broken-link"
FAILING_CARD = f"[data-testid='model-{FAILING_MODEL}']"
MODELS_ALERT = "[data-section='models'] [role='alert']"


def s23_download_failure_goes(sc):
    """A download that fails puts its failure on the models page's red strip; the strip goes with
    清理, with a new folder, and with 恢复默认."""
    files = sc.info["fileBase"]
    sc.ctl("POST", "/route", {
        "method": "GET", "path": "/supplier-client/models/catalog", "protected": True, "code": 0, "data": [{
            "modelName": FAILING_MODEL, "description": "下载地址失效的模型", "productCode": "chat",
            "engineType": "llama_cpp", "needsDownload": True, "fileSizeBytes": 1 << 20,
            "files": [{"role": "main", "filename": f"{FAILING_MODEL}.gguf",
                       "downloadUrl": files + "/models/not-there.gguf", "fileSizeBytes": 1 << 20}],
            "fit": {"verdict": "ok", "singleStreamTokS": 30.0, "reasonUser": "", "reasonTech": ""}}]})
    bin_dir = os.path.join(sc.data_dir, "bin", "llama")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(sc.h.opts.fake_llama, os.path.join(bin_dir, "llama-server"))
    os.chmod(os.path.join(bin_dir, "llama-server"), 0o755)
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    open_section(wd, "模型")
    wd.css(FAILING_CARD, 60)
    badge = f"{FAILING_CARD} .shrink-0 > .badge"

    def fail_download(step, badge_too=False):
        wd.click(button_in(wd, FAILING_CARD, "下载"))
        if badge_too:  # 清理 follows, which the failed row offers
            wait_shown(wd, badge, "下载失败", 60)
        # The strip is what this scenario follows. (The row's badge after a download failed in a
        # folder just chosen may still read 未下载 for a while: a known race of the row's state,
        # not of the strip.)
        wait_for(lambda: wd.css_all(MODELS_ALERT) and wd.el_text(wd.css_all(MODELS_ALERT)[0]) != "", 60,
                 f"{step}: the failure on the red strip")
        text = wd.el_text(wd.css(MODELS_ALERT, 30))
        sc.check(text != "", f"{step}: the failure is on the red strip ({text!r})")
        return text

    failure = fail_download("first download", badge_too=True)
    sc.shot("download-failed")
    sc.queue_dialog_answers("ok")
    wd.click(button_in(wd, FAILING_CARD, "清理"))
    wait_shown(wd, badge, "未下载", 30)
    wait_for(lambda: not wd.css_all(MODELS_ALERT), 30, "the strip to go with 清理")
    sc.check(not wd.has_text(failure), "清理 took the download's failure off the page")
    sc.shot("cleaned-up")

    def choose_folder(name):
        folder = os.path.join(sc.home, name)
        with open(os.path.join(sc.auto_dir, "open-answers"), "a", encoding="utf-8") as f:
            f.write(folder + "\n")
        wd.click(wd.text("选择目录", tag="button"))
        wait_shown(wd, "[data-testid='models-dir']", folder, 30)
        return folder

    # Each folder change below leads to a folder without a failed download of its own.
    mine = choose_folder("my-models")
    fail_download("download into the chosen folder")
    wd.click(wd.text("恢复默认", tag="button"))
    wait_for(lambda: wd.js("return document.querySelector(\"[data-testid='models-dir']\").textContent.trim() !== arguments[0];",
                           mine), 30, "the default folder to be shown")
    wait_for(lambda: not wd.css_all(MODELS_ALERT), 30, "the strip to go with 恢复默认")
    wait_shown(wd, badge, "未下载", 30)
    sc.shot("default-folder")

    fail_download("download into the default folder")
    choose_folder("other-models")
    wait_for(lambda: not wd.css_all(MODELS_ALERT), 30, "the strip to go with a new folder")
    wait_shown(wd, badge, "未下载", 30)
    sc.shot("folder-changed")
    sc.check_health()


SMALL_MODEL = "e2e-too-big"
SMALL_CARD = f"[data-testid='model-{SMALL_MODEL}']"


def small_disk(sc, name):
    """A folder on a tmpfs of 16 MiB: a disk that cannot hold a model above the client's floor of
    1 GiB free. None where no tmpfs can be mounted (a run without root)."""
    path = os.path.join(sc.home, name)
    os.makedirs(path)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", path], capture_output=True,
                       text=True, check=False)
    if r.returncode != 0:
        print(f"SKIP [{sc.name}] no tmpfs can be mounted here: {r.stderr.strip()}", flush=True)
        return None
    sc.cleanups.append(lambda: subprocess.run(["umount", "-l", path], check=False))
    return path


def s25_disk_cannot_hold(sc):
    """下载 into a models folder whose disk cannot hold the model: the refusal is on the red strip,
    the row is as it was (未下载, 下载), and the folder can be changed, which is what helps."""
    small = small_disk(sc, "small-disk")
    if small is None:
        return
    sc.ctl("POST", "/route", {
        "method": "GET", "path": "/supplier-client/models/catalog", "protected": True, "code": 0, "data": [{
            "modelName": SMALL_MODEL, "description": "磁盘放不下的模型", "productCode": "chat",
            "engineType": "llama_cpp", "needsDownload": True, "fileSizeBytes": 1 << 20,
            "files": [{"role": "main", "filename": f"{SMALL_MODEL}.gguf",
                       "downloadUrl": sc.info["fileBase"] + "/models/not-there.gguf", "fileSizeBytes": 1 << 20}],
            "fit": {"verdict": "ok", "singleStreamTokS": 30.0, "reasonUser": "", "reasonTech": ""}}]})
    bin_dir = os.path.join(sc.data_dir, "bin", "llama")
    os.makedirs(bin_dir, exist_ok=True)
    shutil.copy(sc.h.opts.fake_llama, os.path.join(bin_dir, "llama-server"))
    os.chmod(os.path.join(bin_dir, "llama-server"), 0o755)
    sc.save_login()
    wd = sc.start()
    wd.css("[title='未共享']", 60)
    open_section(wd, "模型")
    wd.css(SMALL_CARD, 60)
    badge = f"{SMALL_CARD} .shrink-0 > .badge"

    def choose_folder(folder):
        with open(os.path.join(sc.auto_dir, "open-answers"), "a", encoding="utf-8") as f:
            f.write(folder + "\n")
        wd.click(wd.text("选择目录", tag="button"))
        wait_shown(wd, "[data-testid='models-dir']", folder, 30)

    choose_folder(small)
    wd.click(button_in(wd, SMALL_CARD, "下载"))
    wait_for(lambda: wd.css_all(MODELS_ALERT) and "未开始下载" in wd.el_text(wd.css_all(MODELS_ALERT)[0]), 60,
             "the refusal on the red strip")
    text = wd.el_text(wd.css(MODELS_ALERT, 30))
    sc.check(text.startswith("磁盘空间不足："), f"the strip says the disk cannot hold the model ({text!r})")
    wait_shown(wd, badge, "未下载", 30)
    button_in(wd, SMALL_CARD, "下载")
    sc.check(not wd.js("return document.querySelector(arguments[0]).textContent.includes('暂停');", SMALL_CARD),
             "the row offers no 暂停 of a download that never started")
    chooser = wd.text("选择目录", tag="button")
    sc.check(wd.prop(chooser, "disabled") is False, "选择目录 can be pressed")
    sc.shot("disk-cannot-hold")

    # A folder on a disk with room: the refusal of the small one goes with it.
    choose_folder(os.path.join(sc.home, "roomy"))
    wait_for(lambda: not wd.css_all(MODELS_ALERT), 30, "the strip to go with the new folder")
    wait_shown(wd, badge, "未下载", 30)
    sc.check_health()


def s26_refused_data_folder(sc):
    """A data folder below a folder anybody may write: the window says so before anything else,
    with what to do; going on logs in without the sections that keep files there, no log file is
    written and the feedback page says so, and nothing is written into the folder. Made sound,
    the next start says nothing of it and asks for the login again."""
    shared = os.path.join(sc.home, "shared")
    os.makedirs(shared)
    os.chmod(shared, 0o777)  # open to all, no sticky bit
    sc.env["XDG_DATA_HOME"] = os.path.join(shared, "data")
    sc.data_dir = os.path.join(sc.env["XDG_DATA_HOME"], APP_ID)
    wd = sc.start()
    refusal = wd.el_text(wd.css("[data-testid='data-folder-refusal']", 60))
    expected = f"数据目录 {sc.data_dir} 不安全：{shared} 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件"
    sc.check(refusal == expected, f"the screen names the folder and why ({refusal!r})")
    sc.check(not wd.css_all("input[placeholder='手机号']"), "no login form before the refusal is dealt with")
    command = texts_in(wd, "[data-testid='data-folder-mends'] [data-testid='kept-command']")
    sc.check(command == [f"chmod go-w {sh_quoted(shared)}"], f"the folder and the permission to take away ({command})")
    sc.check(wd.has_text("每次启动都要重新登录"), "what goes without it")
    sc.shot("refused")

    wd.click(wd.text("暂不更换，继续使用", tag="button"))
    login_by_sms(sc, wd)
    wd.css("[data-section='account']", 60)
    labels = wd.js("return Array.from(document.querySelectorAll('nav button[title]')).map(b => b.title);")
    sc.check(labels == ["提现", "账户", "反馈"], f"only the sections that need no data folder ({labels})")
    strip = wd.el_text(wd.css("[data-testid='data-folder-strip']"))
    sc.check(expected in strip, f"the strip above the section repeats the refusal ({strip!r})")
    sc.shot("without-folder")

    open_section(wd, "反馈")
    note = wd.el_text(wd.css("[data-testid='no-log-file']"))
    sc.check("没有写入日志文件" in note, f"the feedback page says no log file is written ({note!r})")
    sc.check(not wd.text_all("打开日志目录", tag="button"), "no log folder is offered")
    sc.check(not os.path.exists(os.path.join(sc.data_dir, "logs", "Orvanta.log")), "no Orvanta.log in the refused folder")
    sc.shot("feedback")
    sc.check_health()
    written = [n for n in ("auth.json", "config.json", "machine_id", "logs") if os.path.exists(os.path.join(sc.data_dir, n))]
    sc.check(not written, f"nothing written into the refused folder ({written})")

    # Made sound, the next start says nothing of it and offers every section; the login of the
    # refused run lasted for that run alone.
    sc.stop()
    os.chmod(shared, 0o755)
    wd = sc.start()
    login_by_sms(sc, wd)
    wd.css("[data-section='home']", 60)
    sc.check(not wd.css_all("[data-testid='data-folder-screen'], [data-testid='data-folder-strip']"),
             "no word of the folder once it is sound")
    labels = wd.js("return Array.from(document.querySelectorAll('nav button[title]')).map(b => b.title);")
    sc.check(labels == ["首页", "设置", "模型", "提现", "账户", "反馈"], f"every section again ({labels})")
    sc.check(os.path.isfile(os.path.join(sc.data_dir, "logs", "Orvanta.log")), "the log is written again")
    sc.shot("sound-again")
    sc.check_health()


def sh_quoted(text):
    """`text` as one argument of a POSIX shell, as the client quotes it."""
    return "'" + text.replace("'", "'\\''") + "'"


def s29_data_folder_of_another_user(sc):
    """The data folder of another user, in a folder of the user's own with a name of spaces, a
    quote and Chinese: the screen names the folder and says to move it away, with the command for
    it quoted right; that command, run as shown, and 重启客户端 bring a clean login."""
    if os.geteuid() != 0:
        print(f"SKIP [{sc.name}] needs root to play another user", flush=True)
        return
    sc.env["XDG_DATA_HOME"] = os.path.join(sc.home, "下载", "It's mine")
    sc.data_dir = os.path.join(sc.env["XDG_DATA_HOME"], APP_ID)
    os.makedirs(sc.data_dir)
    os.chown(sc.data_dir, OTHER_UID, OTHER_UID)
    wd = sc.start()
    refusal = wd.el_text(wd.css("[data-testid='data-folder-refusal']", 60))
    expected = (f"数据目录 {sc.data_dir} 不安全：{sc.data_dir} 不属于当前用户或 root（uid {OTHER_UID}），"
                "其他用户可以替换其中的文件")
    sc.check(refusal == expected, f"the screen names the folder and why ({refusal!r})")
    steps = texts_in(wd, "[data-testid='data-folder-mends'] li > p")
    first = (f"这个数据目录 {sc.data_dir} 属于其他用户（uid {OTHER_UID}），不能修改。把它移出 {sc.env['XDG_DATA_HOME']}"
             "（删除它需要它的所有者或管理员），可在终端中运行：")
    sc.check(steps == [first, "然后点“重启客户端”，客户端会新建一个只属于你的数据目录"], f"what to do, step by step ({steps})")
    command = texts_in(wd, "[data-testid='data-folder-mends'] [data-testid='kept-command']")
    want = f"mv {sh_quoted(sc.data_dir)} {sh_quoted(sc.data_dir + '.old')}"
    sc.check(command == [want], f"the command, quoted for the folder's name ({command})")
    sc.check(not wd.css_all("input[placeholder='手机号']"), "no login form before the refusal is dealt with")
    sc.shot("another-users-folder")

    done = subprocess.run(["/bin/sh", "-c", command[0]], capture_output=True, text=True, timeout=30)
    sc.check(done.returncode == 0 and not os.path.exists(sc.data_dir), f"the command moves the folder away ({done.stderr!r})")
    try:
        wd.click(wd.text("重启客户端", tag="button"))
    except WebDriverError:
        pass  # the client records the restart and ends, the page with it, as the click is answered
    wait_for(lambda: sc.records("restart.jsonl"), 60, "the restart to be recorded")
    sc.stop()
    wd = sc.start()
    wd.css("input[placeholder='手机号']", 60)
    sc.check(not wd.css_all("[data-testid='data-folder-screen'], [data-testid='data-folder-strip']"),
             "no word of the folder after the restart")
    sc.check(os.stat(sc.data_dir).st_uid == os.geteuid(), "the client made a data folder of the user's own")
    sc.shot("clean-login")
    sc.check_health()


def s30_data_folder_in_sticky_folder(sc):
    """XDG_DATA_HOME not made yet in a sticky folder open to all, as under /tmp: the screen never
    offers to change the shared folder; it says to make the folder the user's own there, with the
    command for it, which, run as shown, and 重启客户端 bring a clean login, the shared folder's
    mode unchanged."""
    shared = os.path.join(sc.home, "共享 It's")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)  # sticky, open to all
    xdg = os.path.join(shared, "数据")
    sc.env["XDG_DATA_HOME"] = xdg
    sc.data_dir = os.path.join(xdg, APP_ID)
    wd = sc.start()
    refusal = wd.el_text(wd.css("[data-testid='data-folder-refusal']", 60))
    expected = (f"数据目录 {sc.data_dir} 不安全：{xdg} 还不存在，而 {shared} 可被同组或其他用户写入（权限 1777），"
                "其他用户可以抢先建好它")
    sc.check(refusal == expected, f"the screen names the folder and why ({refusal!r})")
    steps = texts_in(wd, "[data-testid='data-folder-mends'] li > p")
    first = f"{shared} 是多个用户共用的目录，不要改它的权限；在其中把 {xdg} 建成只属于你自己的目录，可在终端中运行："
    sc.check(steps == [first, "然后点“重启客户端”"], f"what to do, step by step ({steps})")
    command = texts_in(wd, "[data-testid='data-folder-mends'] [data-testid='kept-command']")
    sc.check(command == [f"mkdir -m 700 {sh_quoted(xdg)}"], f"the folder to make the user's own, quoted ({command})")
    screen = wd.el_text(wd.css("[data-testid='data-folder-screen']"))
    sc.check("chmod" not in screen, "nothing offered changes the shared folder")
    sc.check(wd.text_all("重启客户端", tag="button"), "重启客户端 takes the mend")
    sc.shot("sticky-parent")

    done = subprocess.run(["/bin/sh", "-c", command[0]], capture_output=True, text=True, timeout=30)
    sc.check(done.returncode == 0 and os.path.isdir(xdg), f"the command makes the folder ({done.stderr!r})")
    sc.check(os.stat(shared).st_mode & 0o7777 == 0o1777, "the shared folder keeps its mode")
    try:
        wd.click(wd.text("重启客户端", tag="button"))
    except WebDriverError:
        pass  # the client records the restart and ends, the page with it, as the click is answered
    wait_for(lambda: sc.records("restart.jsonl"), 60, "the restart to be recorded")
    sc.stop()
    wd = sc.start()
    wd.css("input[placeholder='手机号']", 60)
    sc.check(not wd.css_all("[data-testid='data-folder-screen'], [data-testid='data-folder-strip']"),
             "no word of the folder after the restart")
    sc.check(os.stat(sc.data_dir).st_uid == os.geteuid(), "the client made a data folder of the user's own")
    sc.check(os.stat(shared).st_mode & 0o7777 == 0o1777, "the shared folder still keeps its mode")
    sc.shot("clean-login")
    sc.check_health()


def s31_data_folder_only_elsewhere(sc):
    """A data folder below another user's folder: nothing run while the client runs mends it,
    only another XDG_DATA_HOME, which is read at a start: the main action quits the client."""
    if os.geteuid() != 0:
        print(f"SKIP [{sc.name}] needs root to play another user", flush=True)
        return
    theirs = os.path.join(sc.home, "别人的")
    os.makedirs(theirs)
    os.chown(theirs, OTHER_UID, OTHER_UID)
    sc.env["XDG_DATA_HOME"] = os.path.join(theirs, "数据")
    sc.data_dir = os.path.join(sc.env["XDG_DATA_HOME"], APP_ID)
    wd = sc.start()
    wd.css("[data-testid='data-folder-refusal']", 60)
    steps = texts_in(wd, "[data-testid='data-folder-mends'] li > p")
    sc.check(len(steps) == 1 and steps[0].startswith("换一个数据目录：把环境变量 XDG_DATA_HOME"), f"one step ({steps})")
    sc.check(not wd.css_all("[data-testid='kept-command']"), "no command")
    sc.check(not wd.text_all("重启客户端", tag="button"), "no 重启客户端, which cannot mend it")
    sc.shot("quit-to-mend")
    pids = sc.client_pids()
    try:
        wd.click(wd.text("退出客户端", tag="button"))
    except WebDriverError:
        pass  # the client ends, the page with it, as the click is answered
    for pid in pids:
        wait_for(lambda: process_gone(pid), 60, f"the client {pid} to end")
    sc.check(not sc.records("restart.jsonl"), "no restart asked")


SCENARIOS = [
    ("01-first-start", s01_first_start, base_scenario),
    ("02-sms-login", s02_sms_login, base_scenario),
    ("03-restart-saved-login", s03_restart_saved_login, base_scenario),
    ("04-wechat-login", s04_wechat_login, wechat_scenario),
    ("05-forced-update", s05_forced_update, base_scenario),
    ("05-forced-update-inward", s05_forced_update_inward, base_scenario),
    ("05-forced-update-refused", s05_forced_update_refused, deb_update_scenario),
    ("05-forced-update-no-pkexec", s05_forced_update_no_pkexec, deb_update_scenario),
    ("06-update-dialog", s06_update_dialog, update_scenario),
    ("06-update-tampered", s06_update_tampered, lambda: update_scenario(tampered=True)),
    ("06-update-cancelled", s06_update_cancelled, update_scenario),
    ("06-update-deb-kept", s06_update_deb_kept, deb_update_scenario),
    ("06-update-other-kind", s06_update_other_kind, lambda: deb_update_scenario("bin")),
    ("06-card-after-hand-install", s06_card_after_hand_install, deb_update_scenario),
    ("06-hand-install-dialog-closed", s06_hand_install_dialog_closed, deb_update_scenario),
    ("07-sharing", s07_sharing, share_scenario),
    ("08-verdicts", s08_verdicts, sharing_scenario),
    ("09-withdrawal", s09_withdrawal, base_scenario),
    ("10-feedback", s10_feedback, base_scenario),
    ("11-session-expiry", s11_session_expiry, sharing_scenario),
    ("12-engine-notice", s12_engine_notice, base_scenario),
    ("13-tray-quit", s13_tray_quit, sharing_scenario),
    ("14-late-catalog", s14_late_catalog, base_scenario),
    ("15-mode-resaved", s15_mode_resaved, base_scenario),
    ("16-unload-on-home", s16_unload_on_home, sharing_scenario),
    ("17-refused-models-folder", s17_refused_models_folder, base_scenario),
    ("18-refused-engine", s18_refused_engine, sharing_scenario),
    ("19-logout-second-login", s19_logout_second_login, base_scenario),
    ("20-platform-away", s20_platform_away, sharing_scenario),
    ("21-login-error-in-box", s21_login_error_in_box, base_scenario),
    ("22-figures-of-a-failed-read", s22_figures_of_a_failed_read, figures_scenario),
    ("23-download-failure-goes", s23_download_failure_goes, base_scenario),
    ("24-platform-addresses", s24_platform_addresses, avatar_scenario),
    ("25-disk-cannot-hold", s25_disk_cannot_hold, base_scenario),
    ("26-refused-data-folder", s26_refused_data_folder, base_scenario),
    ("27-refused-model-file", s27_refused_model_file, sharing_scenario),
    ("28-linked-model-open-folder", s28_linked_model_open_folder, sharing_scenario),
    ("29-data-folder-of-another-user", s29_data_folder_of_another_user, base_scenario),
    ("30-data-folder-in-sticky-folder", s30_data_folder_in_sticky_folder, base_scenario),
    ("31-data-folder-only-elsewhere", s31_data_folder_only_elsewhere, base_scenario),
]


class Harness:
    def __init__(self, opts):
        self.opts = opts
        self.tray = None
        self.tray_lines = None
        self.binary = os.path.abspath(opts.binary)
        self.driver_exe = shutil.which("WebKitWebDriver")
        self.shots = os.path.join(opts.artifacts, "screens")
        os.makedirs(self.shots, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="orvanta-page-e2e-")  # files shared by scenarios
        self.package = None
        self.deb_package = None

    def tray_command(self, line, limit=30):
        """Sends a command to the desktop's tray host and gives its answer (registrations it
        reports meanwhile are skipped)."""
        self.tray.stdin.write(line + "\n")
        self.tray.stdin.flush()
        deadline = time.monotonic() + limit
        while True:
            try:
                got = self.tray_lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise WaitTimeout(f"waited {limit}s for the tray host's answer to '{line}'")
            if not got.startswith("registered "):
                return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--fake-platform", required=True)
    ap.add_argument("--fake-llama", required=True)
    ap.add_argument("--tray-host", required=True)
    ap.add_argument("--fake-engine", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--update-binary", default="")
    ap.add_argument("--update-key", default="")
    ap.add_argument("--update-binary-deb", default="")
    opts = ap.parse_args()
    global OPTS
    OPTS = opts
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
        h.tray, h.tray_lines = tray, lines
        if h.tray_command("watch", 60) != "ok":
            print("the tray host did not take the watcher's name")
            return 1
    except (queue.Empty, WaitTimeout):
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
