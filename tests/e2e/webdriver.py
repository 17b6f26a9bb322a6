"""A small W3C WebDriver client for WebKitWebDriver: sessions, elements found by CSS or by
their text, clicks and typing through element commands, bounded waits, window size and
screenshots. Every wait names what it waited for when it runs out."""
import base64
import json
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WaitTimeout(AssertionError):
    pass


def wait_for(predicate, limit, what, step=0.2):
    """Polls predicate() until it gives a true value; raises WaitTimeout naming `what` after
    `limit` seconds (the last value and error go into the message)."""
    deadline = time.monotonic() + limit
    last, error = None, None
    while True:
        try:
            last = predicate()
            error = None
        except Exception as e:  # the thing waited for may not exist yet
            last, error = None, e
        if last:
            return last
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"waited {limit}s for {what} (last value {last!r}, last error {error!r})")
        time.sleep(step)


class WebDriverError(RuntimeError):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body}")
        self.status = status
        self.body = body


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.code, e.read().decode(errors="replace"))

    def s(self, method, path, body=None, timeout=120):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def ready(self):
        return self.request("GET", "/status", timeout=5)["value"]["ready"]

    def new_session(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        self.session = self.request("POST", "/session", caps, timeout=180)["value"]["sessionId"]

    def delete_session(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=30)
            except Exception:
                pass
            self.session = None

    # --- scripts ---------------------------------------------------------------------------
    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    # --- elements --------------------------------------------------------------------------
    def _find(self, using, value):
        try:
            return self.s("POST", "/elements", {"using": using, "value": value}, timeout=30)
        except WebDriverError:
            return []

    def _visible(self, els):
        return [e for e in els if self.s("GET", f"/element/{e[ELEMENT]}/displayed")]

    def css_all(self, selector):
        return self._visible(self._find("css selector", selector))

    def css(self, selector, limit=30):
        return wait_for(lambda: (self.css_all(selector) or [None])[0], limit, f"an element '{selector}'")

    def text_all(self, text, exact=True, tag="*"):
        lit = _xpath_literal(text)
        cond = f"normalize-space(.)={lit}" if exact else f"contains(normalize-space(.),{lit})"
        # The innermost elements holding the text.
        xp = f"//{tag}[{cond} and not(.//*[{cond}])]"
        return self._visible(self._find("xpath", xp))

    def text(self, text, limit=30, exact=True, tag="*"):
        return wait_for(lambda: (self.text_all(text, exact, tag) or [None])[0], limit, f"an element with text '{text}'")

    def has_text(self, text):
        return bool(self.text_all(text, exact=False))

    def wait_text(self, text, limit=30):
        return self.text(text, limit, exact=False)

    def wait_no_text(self, text, limit=30):
        return wait_for(lambda: not self.text_all(text, exact=False), limit, f"text '{text}' to go away")

    def click(self, el):
        self.s("POST", f"/element/{el[ELEMENT]}/click", {})

    def type(self, el, text):
        self.s("POST", f"/element/{el[ELEMENT]}/value", {"text": text})

    def clear(self, el):
        self.s("POST", f"/element/{el[ELEMENT]}/clear", {})

    def prop(self, el, name):
        return self.s("GET", f"/element/{el[ELEMENT]}/property/{name}")

    def attr(self, el, name):
        return self.s("GET", f"/element/{el[ELEMENT]}/attribute/{name}")

    def enabled(self, el):
        return self.s("GET", f"/element/{el[ELEMENT]}/enabled")

    def el_text(self, el):
        return self.s("GET", f"/element/{el[ELEMENT]}/text")

    # --- window ----------------------------------------------------------------------------
    def set_size(self, width, height):
        self.s("POST", "/window/rect", {"width": width, "height": height})
        wait_for(lambda: self.js("return [window.innerWidth, window.innerHeight];") == [width, height], 30,
                 f"the page's viewport to become {width}x{height}")

    def painted(self):
        """Waits until the page has drawn two frames (a shot right after a resize or a change
        can show a stale or half-painted frame otherwise)."""
        self.js_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    # WebKit answers a screenshot after the next frame it presents. Without compositing (no GPU)
    # a page that does not change presents none, and the shot would wait for ever: while a shot
    # is taken, a transparent pixel changes its (still transparent) colour every frame, which
    # keeps frames coming without changing what is photographed.
    _KEEP_PAINTING = """
        let px = document.getElementById('__webdriver_frames');
        if (!px) {
          px = document.createElement('div');
          px.id = '__webdriver_frames';
          Object.assign(px.style, {position: 'fixed', left: '0px', top: '0px', width: '1px', height: '1px',
                                   pointerEvents: 'none', backgroundColor: 'rgba(0, 0, 0, 0)'});
          document.documentElement.appendChild(px);
        }
        let n = 0;
        const tick = () => {
          px.style.backgroundColor = ++n % 2 ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';
          window.__webdriverFrames = requestAnimationFrame(tick);
        };
        cancelAnimationFrame(window.__webdriverFrames);
        window.__webdriverFrames = requestAnimationFrame(tick);
        return true;
    """
    _STOP_PAINTING = """
        cancelAnimationFrame(window.__webdriverFrames);
        const px = document.getElementById('__webdriver_frames');
        if (px) px.remove();
        return true;
    """

    def _shot(self, path):
        self.js(self._KEEP_PAINTING)
        try:
            return base64.b64decode(self.s("GET", path))
        finally:
            self.js(self._STOP_PAINTING)

    def screenshot(self, path):
        self.painted()
        data = self._shot("/screenshot")
        with open(path, "wb") as f:
            f.write(data)

    def element_screenshot(self, el):
        """The element's picture as PNG bytes."""
        return self._shot(f"/element/{el[ELEMENT]}/screenshot")


def _xpath_literal(s):
    if "'" not in s:
        return f"'{s}'"
    if '"' not in s:
        return f'"{s}"'
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in s.split("'")) + ")"
