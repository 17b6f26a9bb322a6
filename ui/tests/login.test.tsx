import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { LoginPage } from "../src/screens/LoginPage";
import { useAuthStore } from "../src/stores/auth";
import { installBridge } from "./fakeBridge";
import { inherited, pageStyleRules } from "./css";
import type { FakeBridge } from "./fakeBridge";

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

const phone = () => screen.getByPlaceholderText("手机号") as HTMLInputElement;
const code = () => screen.getByPlaceholderText("验证码") as HTMLInputElement;
const sendButton = () => screen.getByRole("button", { name: /发送验证码|^\d+s$/ });
const loginButton = () => screen.getByRole("button", { name: /^登录/ });
const wechatButton = () => screen.getByRole("button", { name: "微信扫码登录" });
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

describe("login page", () => {
  it.each([
    ["手机号", "138-0013 8000 12345", "13800138000"],
    // a pasted number with the country code keeps the mobile number itself
    ["手机号", "+86 138-0013-8000", "13800138000"],
    ["手机号", "0086 13800138000", "13800138000"],
    ["手机号", "8613800138000", "13800138000"],
    ["手机号", "86 23456789012", "86234567890"],
    ["验证码", "12a34b5678", "123456"],
  ])("the %s field keeps digits only, cut to length (%s)", (placeholder, typed, kept) => {
    render(<LoginPage />);
    const input = screen.getByPlaceholderText(placeholder) as HTMLInputElement;
    fireEvent.change(input, { target: { value: typed } });
    expect(input.value).toBe(kept);
  });

  it.each([
    ["+86 138-0013-8000", "13800138000"],
    ["0086 138 0013 8000", "13800138000"],
    ["86 138 0013 8000", "13800138000"],
    ["(+86) 13800138000", "13800138000"],
    ["138 0013 8000", "13800138000"],
  ])("a number typed key by key with its country code keeps the mobile number (%s)", async (typed, kept) => {
    vi.useRealTimers();
    const user = userEvent.setup();
    render(<LoginPage />);
    await user.type(phone(), typed);
    expect(phone().value).toBe(kept);
    expect(screen.queryByTestId("phone-cut")).toBeNull();
    await user.click(sendButton());
    expect(b.callsOf("send_sms")[0].args).toEqual({ phone: kept });
  });

  it("digits beyond the eleventh are cut with a word under the field, which goes with the next full number", async () => {
    vi.useRealTimers();
    const user = userEvent.setup();
    render(<LoginPage />);
    fireEvent.change(phone(), { target: { value: "138 0013 8000 1" } });
    expect(phone().value).toBe("13800138000");
    expect(screen.getByTestId("phone-cut").textContent).toBe("手机号只有 11 位，多出的数字已舍去");
    await user.clear(phone());
    expect(screen.queryByTestId("phone-cut")).toBeNull();
    await user.type(phone(), "138001380001");
    expect(phone().value).toBe("13800138000");
    expect(screen.getByTestId("phone-cut")).toBeTruthy();
  });

  it("sending needs 11 digits; logging in needs only both fields, and Enter logs in", async () => {
    render(<LoginPage />);
    fireEvent.change(phone(), { target: { value: "1380013" } });
    expect(sendButton()).toHaveProperty("disabled", true);
    expect(loginButton()).toHaveProperty("disabled", true);
    fireEvent.change(code(), { target: { value: "1234" } });
    expect(loginButton()).toHaveProperty("disabled", false);
    fireEvent.keyDown(code(), { key: "Enter" });
    await flush();
    expect(b.callsOf("login")[0].args).toEqual({ phone: "1380013", code: "1234" });
    fireEvent.change(phone(), { target: { value: "13800138000" } });
    expect(sendButton()).toHaveProperty("disabled", false);
  });

  it("the countdown starts only after success, runs 60s to 1s, and the button does nothing meanwhile", async () => {
    render(<LoginPage />);
    fireEvent.change(phone(), { target: { value: "13800138000" } });
    b.reject("send_sms", { message: "发送失败" });
    fireEvent.click(sendButton());
    await flush();
    expect(sendButton().textContent).toBe("发送验证码");
    expect(screen.getByRole("alert").textContent).toBe("发送失败");

    b.answer("send_sms", null);
    fireEvent.click(sendButton());
    await flush();
    expect(sendButton().textContent).toBe("60s");
    expect(sendButton()).toHaveProperty("disabled", true);
    await act(() => vi.advanceTimersByTimeAsync(59_000));
    expect(sendButton().textContent).toBe("1s");
    fireEvent.click(sendButton());
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(sendButton().textContent).toBe("发送验证码");
    expect(b.callsOf("send_sms")).toHaveLength(2);
  });

  it("the busy flag is shared: sending a code disables login and shows 登录中...", async () => {
    render(<LoginPage />);
    fireEvent.change(phone(), { target: { value: "13800138000" } });
    fireEvent.change(code(), { target: { value: "1" } });
    const held = b.hold("send_sms");
    fireEvent.click(sendButton());
    expect(loginButton().textContent).toBe("登录中...");
    expect(loginButton()).toHaveProperty("disabled", true);
    expect(wechatButton()).toHaveProperty("disabled", true);
    held[0].resolve(null);
    await flush();
    expect(loginButton().textContent).toBe("登录");
  });

  it("WeChat: opens the address, waits, and the message box outlives a click on it", async () => {
    b.answer("wechat_authorize", "https://open.example/qr?state=S").answer("wechat_login_status", {
      status: "expired",
      token: null,
      refreshToken: null,
      errorKey: null,
    });
    render(<LoginPage />);
    fireEvent.click(wechatButton());
    await flush();
    expect(b.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://open.example/qr?state=S" });
    expect(screen.getByText("请在浏览器中扫码完成登录…")).toBeTruthy();
    expect(wechatButton()).toHaveProperty("disabled", true);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(screen.getByRole("alert").textContent).toBe("登录已过期，请重新扫码");
    fireEvent.click(screen.getByTestId("wechat-message"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByTestId("wechat-message").textContent).toBe("登录已过期，请重新扫码");
    expect(wechatButton()).toHaveProperty("disabled", false);
  });

  it("an address that is not absolute opens no browser and is told in Chinese", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    b.answer("wechat_authorize", "qrconnect?state=x");
    render(<LoginPage />);
    fireEvent.click(wechatButton());
    await flush();
    expect(b.callsOf("plugin:opener|open_url")).toHaveLength(0);
    expect(useAuthStore.getState().wechatStatus).toBe("error");
    expect(screen.getByRole("alert").textContent).toBe("微信登录地址无效，请重试");
    expect(wechatButton()).toHaveProperty("disabled", false);
  });

  it("the WeChat wait can be cancelled: the poll stops and WeChat can start again", async () => {
    b.answer("wechat_authorize", "https://open.example/qr?state=S").answer("wechat_login_status", {
      status: "pending",
      token: null,
      refreshToken: null,
      errorKey: null,
    });
    render(<LoginPage />);
    fireEvent.click(wechatButton());
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(b.callsOf("wechat_login_status")).toHaveLength(1);
    expect(wechatButton()).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(screen.queryByText("请在浏览器中扫码完成登录…")).toBeNull();
    expect(wechatButton()).toHaveProperty("disabled", false);
    expect(useAuthStore.getState().wechatStatus).toBe("idle");
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(b.callsOf("wechat_login_status")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("platform text is shown as text", () => {
    useAuthStore.setState({ error: "<img src=x onerror=alert(1)>" });
    render(<LoginPage />);
    expect(screen.getByRole("alert").textContent).toBe("<img src=x onerror=alert(1)>");
    expect(document.querySelector("img")).toBeNull();
  });

  it("shows two Logos", () => {
    render(<LoginPage />);
    expect(screen.getAllByRole("img", { name: "Orvanta orvanta" })).toHaveLength(2);
  });

  it.each([
    ["the unreachable platform, with its URL", "网络错误: error sending request for url (https://127.0.0.1:45678/orv/auth/supplier/sms/send?client=orvanta-supply)"],
    ["one long word", "验证码发送失败: " + "x".repeat(200)],
  ])("a failure with %s breaks inside its red box", async (_name, text) => {
    useAuthStore.setState({ error: text });
    render(<LoginPage />);
    const box = screen.getByRole("alert");
    expect(box.textContent).toBe(text);
    // A flex item is as wide as its longest unbreakable run unless any point may break it.
    const rules = await pageStyleRules();
    const wrap = inherited(rules, box, "overflow-wrap");
    const wordBreak = inherited(rules, box, "word-break");
    expect(wrap === "anywhere" || wordBreak === "break-all", `overflow-wrap "${wrap}", word-break "${wordBreak}"`).toBe(true);
  });
});
