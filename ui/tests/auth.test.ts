import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "../src/stores/auth";
import type { UserInfo, WechatLoginStatus } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const AUTH_URL = "https://open.example/connect?appid=a&state=S1";
const profile = (phoneBound: boolean | null): UserInfo => ({
  userId: 1,
  nickname: null,
  phone: null,
  phoneBound,
  wechatBound: true,
  wechatPayStatus: null,
  avatarUrl: null,
});
const status = (s: string, extra: Partial<WechatLoginStatus> = {}): WechatLoginStatus => ({
  status: s,
  token: null,
  refreshToken: null,
  errorKey: null,
  ...extra,
});
const auth = () => useAuthStore.getState();

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("busy actions", () => {
  it("share one loading flag, keep the failure text in error and pass the failure on", async () => {
    const sms = b.hold("send_sms");
    const p = auth().sendSms("13800000000");
    expect(auth().loading).toBe(true);
    sms[0].reject({ message: "发送失败" });
    await expect(p).rejects.toEqual({ message: "发送失败" });
    expect(auth()).toMatchObject({ loading: false, error: "发送失败" });

    b.answer("login", null);
    await auth().login("1", "2");
    expect(auth()).toMatchObject({ loading: false, error: null, loggedIn: true });
  });

  it("a failed logout leaves the page logged in", async () => {
    useAuthStore.setState({ loggedIn: true, error: "x" });
    b.on("logout", () => Promise.reject("boom"));
    await expect(auth().logout()).rejects.toBe("boom");
    expect(auth()).toMatchObject({ loggedIn: true, error: "x" });
  });

  it("checkLogin keeps the state when the question fails", async () => {
    b.reject("is_logged_in", "x");
    useAuthStore.setState({ loggedIn: true });
    await auth().checkLogin();
    expect(auth().loggedIn).toBe(true);
    b.answer("is_logged_in", false);
    await auth().checkLogin();
    expect(auth().loggedIn).toBe(false);
  });
});

describe("WeChat login poll", () => {
  async function authorize(url = AUTH_URL) {
    b.answer("wechat_authorize", url);
    return auth().wechatAuthorize("supplier");
  }

  it("asks first at 3 s, goes on while pending and logs in with the token", async () => {
    let answer = status("pending");
    b.on("wechat_login_status", () => answer);
    b.answer("get_user_info", profile(true));
    await expect(authorize()).resolves.toBe(AUTH_URL);
    expect(auth()).toMatchObject({ wechatStatus: "waiting", wechatMessage: null });
    await vi.advanceTimersByTimeAsync(2999);
    expect(b.callsOf("wechat_login_status")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.callsOf("wechat_login_status")).toEqual([{ cmd: "wechat_login_status", args: { state: "S1" } }]);
    answer = status("success", { token: "T", refreshToken: "R" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(b.callsOf("login_with_wechat")).toEqual([
      { cmd: "login_with_wechat", args: { token: "T", refreshToken: "R" } },
    ]);
    expect(auth()).toMatchObject({ loggedIn: true, wechatStatus: "idle", phoneBindGuide: false });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(2);
  });

  it("tests the deadline before each request: the last goes out at 240 s, expiry at 243 s", async () => {
    b.answer("wechat_login_status", status("pending"));
    await authorize();
    await vi.advanceTimersByTimeAsync(240_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(80);
    expect(auth().wechatStatus).toBe("waiting");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(80);
    expect(auth()).toMatchObject({
      wechatStatus: "error",
      wechatMessage: "二维码已过期，请重新扫码",
      error: "二维码已过期，请重新扫码",
    });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(80);
  });

  it("rejected requests are silent and the poll goes on", async () => {
    b.reject("wechat_login_status", { message: "网络错误: x" });
    await authorize();
    await vi.advanceTimersByTimeAsync(9_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(3);
    expect(auth()).toMatchObject({ wechatStatus: "waiting", error: null, wechatMessage: null });
  });

  it.each([
    ["expired", status("expired", { errorKey: "not_bound" }), "登录已过期，请重新扫码"],
    ["a known key", status("failed", { errorKey: "already_bound" }), "该微信已绑定其他账号"],
    ["success without a token", status("success", { errorKey: null }), "登录失败，请重试"],
  ])("a final %s answer shows its text twice and ends the poll", async (_n, answer, text) => {
    b.answer("wechat_login_status", answer);
    await authorize();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(auth()).toMatchObject({ wechatStatus: "error", wechatMessage: text, error: text, loggedIn: false });
    await vi.advanceTimersByTimeAsync(9_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(1);
    expect(b.callsOf("login_with_wechat")).toHaveLength(0);
  });

  it("drops an answer that arrives after logout ended the poll", async () => {
    const held = b.hold("wechat_login_status");
    await authorize();
    await vi.advanceTimersByTimeAsync(3_000);
    await auth().logout();
    held[0].resolve(status("success", { token: "T" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(b.callsOf("login_with_wechat")).toHaveLength(0);
    expect(auth()).toMatchObject({ loggedIn: false, wechatStatus: "idle" });
  });

  it("only the first final answer counts when several are in flight", async () => {
    const held = b.hold("wechat_login_status");
    await authorize();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(held).toHaveLength(2);
    held[1].resolve(status("expired"));
    held[0].resolve(status("success", { token: "T" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(b.callsOf("login_with_wechat")).toHaveLength(0);
    expect(auth().wechatMessage).toBe("登录已过期，请重新扫码");
  });

  it("an address without state ends the wait as a failure", async () => {
    await expect(authorize("https://open.example/connect?appid=a")).rejects.toBeTruthy();
    expect(auth()).toMatchObject({
      wechatStatus: "error",
      wechatMessage: "登录失败，请重试",
      error: "登录失败，请重试",
      loading: false,
    });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.callsOf("wechat_login_status")).toHaveLength(0);
  });

  it("an address that cannot be parsed fails with a Chinese text, not the parser's message", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(authorize("not an address")).rejects.toBeTruthy();
    expect(auth().wechatStatus).toBe("error");
    expect(auth().error).toBe("微信登录地址无效，请重试");
    expect(auth().wechatMessage).toBeNull();
  });

  it("a new authorization replaces the running poll", async () => {
    b.answer("wechat_login_status", status("pending"));
    await authorize();
    await authorize("https://open.example/connect?state=S2");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(b.callsOf("wechat_login_status").map((c) => c.args.state)).toEqual(["S2"]);
  });
});

describe("loginWithWechat", () => {
  it.each([
    ["phoneBound false, profile in time", profile(false), 100, true],
    ["phoneBound true", profile(true), 100, false],
    ["phoneBound null", profile(null), 100, false],
    ["phoneBound false, profile after 3 s", profile(false), 3_500, false],
  ])("%s: guide %s", async (_n, p, delayMs, guide) => {
    b.on("get_user_info", () => new Promise((r) => setTimeout(() => r(p), delayMs)));
    const done = auth().loginWithWechat("T", null);
    await vi.advanceTimersByTimeAsync(3_000);
    await done;
    expect(Object.keys(b.callsOf("login_with_wechat")[0].args)).toEqual(["token"]);
    expect(auth()).toMatchObject({ loggedIn: true, wechatStatus: "idle", wechatMessage: null, phoneBindGuide: guide });
  });

  it("a failed profile gives no guide", async () => {
    b.reject("get_user_info", { message: "x" });
    await auth().loginWithWechat("T", "R");
    expect(auth()).toMatchObject({ loggedIn: true, phoneBindGuide: false, profile: null });
  });

  it("a failure sets only error and the error state", async () => {
    useAuthStore.setState({ wechatMessage: "old" });
    b.reject("login_with_wechat", { message: "获取节点 Token 失败" });
    await expect(auth().loginWithWechat("T")).rejects.toBeTruthy();
    expect(auth()).toMatchObject({
      loggedIn: false,
      wechatStatus: "error",
      wechatMessage: "old",
      error: "获取节点 Token 失败",
    });
  });
});

describe("wechatStatus transitions", () => {
  it.each([
    ["authorize succeeds", "error", "m", async () => {
      b.answer("wechat_authorize", AUTH_URL);
      await auth().wechatAuthorize("supplier");
    }, "waiting", null],
    ["authorize fails", "idle", "m", async () => {
      b.reject("wechat_authorize", { message: "x" });
      await auth().wechatAuthorize("supplier").catch(() => {});
    }, "error", "m"],
    ["WeChat login succeeds", "error", "m", async () => {
      await auth().loginWithWechat("T");
    }, "idle", null],
    ["WeChat login fails", "waiting", "m", async () => {
      b.reject("login_with_wechat", "x");
      await auth().loginWithWechat("T").catch(() => {});
    }, "error", "m"],
    ["logout", "error", "m", async () => {
      await auth().logout();
    }, "idle", null],
  ] as const)("%s: %s -> %s", async (_n, from, msg, act, to, msgAfter) => {
    useAuthStore.setState({ wechatStatus: from, wechatMessage: msg });
    await act();
    expect(auth()).toMatchObject({ wechatStatus: to, wechatMessage: msgAfter });
  });

  it("loginWithWechat sets idle at its start", async () => {
    useAuthStore.setState({ wechatStatus: "error" });
    b.hold("login_with_wechat");
    void auth().loginWithWechat("T");
    expect(auth().wechatStatus).toBe("idle");
  });
});

describe("handleWechatCallback", () => {
  it("a successful binding fetches the profile", async () => {
    b.answer("get_user_info", profile(true));
    auth().handleWechatCallback("orvanta://wechat?wechat_bind=success");
    await vi.advanceTimersByTimeAsync(0);
    expect(auth().profile).toEqual(profile(true));
  });

  it.each([
    ["orvanta://wechat?wechat_error=already_bound", "warn", ["微信绑定回流失败", "该微信已绑定其他账号"]],
    ["orvanta://wechat?wechat_error=odd", "warn", ["微信绑定回流失败", "odd"]],
    ["::not a url", "error", ["微信回流参数解析失败", "::not a url"]],
  ] as const)("%s only writes to the console", (url, level, args) => {
    const spy = vi.spyOn(console, level).mockImplementation(() => {});
    auth().handleWechatCallback(url);
    expect(spy).toHaveBeenCalledWith(...args);
    expect(b.calls).toHaveLength(0);
  });
});
