#!/usr/bin/env python3
"""Checks the Debian package without installing it into the machine (scripts/test runs it under
xvfb-run and dbus-run-session, after scripts/package):

    check_deb.py --deb PATH --fake-platform PATH --xwin PATH --artifacts DIR

Its control fields and file list; the desktop entry (desktop-file-validate, and the keys the menu
and the deep link need); the AppStream metainfo (appstreamcli validate); its Depends, resolved by
apt-get install --simulate; then the program unpacked with dpkg-deb -x into a temporary root
starts against the fake platform, shows the login page, its window's WM_CLASS is the entry's
StartupWMClass, it writes no run-time desktop entry of its own, and its update check tells the
platform the package kind deb.
"""
import argparse
import configparser
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from webdriver import Driver, wait_for  # noqa: E402

APP_ID = "com.orvanta.supply-client"
TITLE = "Orvanta orvanta"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]
FAILURES = []


def check(ok, what):
    print(("PASS " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def expected_files():
    files = {"usr/bin/orvanta", f"usr/share/applications/{APP_ID}.desktop", f"usr/share/metainfo/{APP_ID}.metainfo.xml",
             "usr/share/doc/orvanta/copyright", f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg"}
    files |= {f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES}
    return files


def check_control(deb):
    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        m = re.match(r"^([A-Za-z-]+): ?(.*)$", line)
        if m:
            fields[m.group(1)] = m.group(2)
    name = os.path.basename(deb)
    check(fields.get("Package") == "orvanta", f"package name orvanta ({fields.get('Package')})")
    check(name == f"orvanta_{fields.get('Version')}_{fields.get('Architecture')}.deb" and name.endswith("_amd64.deb"),
          f"file name orvanta_<version>_amd64.deb ({name})")
    for key in ("Section", "Maintainer", "Description"):
        check(bool(fields.get(key)), f"{key} is set ({fields.get(key)!r})")
    depends = fields.get("Depends", "")
    # dpkg-shlibdeps names the libraries' packages, with their versions.
    check("libwebkit2gtk-4.1-0" in depends and "libc6 (>=" in depends, f"Depends from dpkg-shlibdeps ({depends})")


def check_file_list(deb):
    listed = set()
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        path = line.split(None, 5)[-1]
        if not path.endswith("/"):
            listed.add(path[2:] if path.startswith("./") else path)
    want = expected_files()
    check(listed == want, f"the package holds exactly its files (missing {sorted(want - listed)}, "
                          f"extra {sorted(listed - want)})")


def check_entry(root):
    path = os.path.join(root, "usr/share/applications", APP_ID + ".desktop")
    r = run(["desktop-file-validate", path])
    check(r.returncode == 0 and not r.stdout.strip(), f"desktop-file-validate passes ({r.stdout.strip()})")
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    e = entry["Desktop Entry"]
    check(e.get("Exec") == "orvanta %u", f"Exec=orvanta %u ({e.get('Exec')})")
    check(e.get("MimeType") == "x-scheme-handler/orvanta;", f"the entry opens orvanta:// ({e.get('MimeType')})")
    check(e.get("NoDisplay", "false") == "false", "the entry is shown in the menu")
    for key in ("Name", "Name[zh_CN]", "Comment", "Comment[zh_CN]", "Categories", "StartupWMClass"):
        check(bool(e.get(key)), f"{key} is set ({e.get(key)!r})")
    icon = e.get("Icon")
    check(all(os.path.isfile(os.path.join(root, f"usr/share/icons/hicolor/{n}x{n}/apps/{icon}.png")) for n in ICON_SIZES),
          f"the icon {icon} is in hicolor at every size")
    sizes = []
    for n in ICON_SIZES:
        out = run(["identify", "-format", "%w %h", os.path.join(root, f"usr/share/icons/hicolor/{n}x{n}/apps/{icon}.png")])
        sizes.append(out.stdout.strip() == f"{n} {n}")
    check(all(sizes), "each icon is drawn at its folder's size")
    return e


def check_metainfo(root):
    path = os.path.join(root, "usr/share/metainfo", APP_ID + ".metainfo.xml")
    r = run(["appstreamcli", "validate", "--no-net", path])
    check(r.returncode == 0, "appstreamcli validate passes" + ("" if r.returncode == 0 else f" ({(r.stdout + r.stderr).strip()})"))


def check_depends(deb):
    r = run(["apt-get", "install", "--simulate", "-q", os.path.abspath(deb)])
    ok = r.returncode == 0 and re.search(r"^Inst orvanta ", r.stdout, re.M) is not None
    check(ok, "apt-get install --simulate resolves the Depends" + ("" if ok else f" ({(r.stderr + r.stdout).strip()[-600:]})"))


class FakePlatform:
    def __init__(self, exe, home):
        ok = lambda method, path, data: {"method": method, "path": path, "protected": False, "code": 0, "data": data}
        scenario = {"accessToken": "jwt-1", "routes": [
            ok("GET", "/supplier-client/version-policy",
               {"minVersion": "0.1.0", "latestVersion": "0.1.0", "downloadUrl": "https://download.example.test/"}),
            {"method": "GET", "path": "/supplier-client/updater", "protected": False, "status": 204, "raw": ""}]}
        path = os.path.join(home, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen([exe, "--scenario", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.tls = ssl.create_default_context(cafile=self.info["caFile"])

    def requests(self, method, path):
        url = f"https://127.0.0.1:{self.info['port']}/__control/requests"
        with urllib.request.urlopen(url, timeout=30, context=self.tls) as r:
            rs = json.loads(r.read().decode())
        return [r for r in rs if r["method"] == method and r["path"] == "/orv" + path]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_unpacked_program(root, entry, opts):
    driver_exe = shutil.which("WebKitWebDriver")
    if not check(bool(driver_exe), "WebKitWebDriver is installed (webkit2gtk-driver)"):
        return
    home = tempfile.mkdtemp(prefix="orvanta-deb-")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    platform = FakePlatform(opts.fake_platform, home)
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_RUNTIME_DIR": os.path.join(home, "run"), "GDK_BACKEND": "x11", "ORVANTA_AUTOMATION": "1",
                "ORVANTA_API_BASE": platform.info["apiBase"], "ORVANTA_CA_FILE": platform.info["caFile"]})
    port = free_port()
    log = open(os.path.join(opts.artifacts, "webdriver.log"), "w")
    driver = subprocess.Popen([driver_exe, f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    wd = Driver(port)
    try:
        wait_for(wd.ready, 30, "WebKitWebDriver to answer")
        wd.new_session(os.path.join(root, "usr/bin/orvanta"))
        phone = wait_for(lambda: wd.css_all("input[placeholder='手机号']"), 120, "the login page's phone field")
        check(bool(phone), "the unpacked program shows the login page")
        info = wait_for(lambda: json.loads(run([opts.xwin, "info", TITLE]).stdout or "null"), 60, "the window")
        check(entry.get("StartupWMClass") in info.get("class", []),
              f"the window's WM_CLASS {info.get('class')} holds StartupWMClass={entry.get('StartupWMClass')}")
        answer = wd.js_async("const done = arguments[arguments.length - 1];"
                             "window.__ORVANTA__.invoke('plugin:updater|check', {}).then("
                             "(v) => done({ok: true, value: v === undefined ? null : v}), (e) => done({ok: false, error: e}));")
        check(answer == {"ok": True, "value": None}, f"the update check answers no update ({answer})")
        asked = platform.requests("GET", "/supplier-client/updater")
        queries = [r["query"] for r in asked]
        check(len(asked) == 1 and "bundle_type=deb" in queries[0].split("&"),
              f"the update check tells the platform the kind deb ({queries})")
        handler = os.path.join(env["XDG_DATA_HOME"], "applications", "orvanta-handler.desktop")
        check(not os.path.exists(handler), "an installed copy writes no run-time desktop entry")
    finally:
        try:
            wd.delete_session()
        except Exception:
            pass
        driver.terminate()
        driver.wait(timeout=30)
        platform.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deb", required=True)
    ap.add_argument("--fake-platform", required=True)
    ap.add_argument("--xwin", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    check_control(opts.deb)
    check_file_list(opts.deb)
    root = tempfile.mkdtemp(prefix="orvanta-deb-root-")
    try:
        r = run(["dpkg-deb", "-x", opts.deb, root])
        if check(r.returncode == 0, f"dpkg-deb -x unpacks the package ({r.stderr.strip()})"):
            entry = check_entry(root)
            check_metainfo(root)
            check_depends(opts.deb)
            check_unpacked_program(root, entry, opts)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed", flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
