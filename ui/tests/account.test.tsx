import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import AccountSection from "../src/sections/account/AccountSection";
import { useAuthStore } from "../src/stores/auth";
import type { UserInfo } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const user = (over: Partial<UserInfo> = {}): UserInfo => ({
  userId: 1,
  nickname: "小明",
  phone: "13812345678",
  phoneBound: true,
  wechatBound: true,
  wechatPayStatus: "active",
  avatarUrl: null,
  ...over,
});

let b: FakeBridge;
async function open(over: Partial<UserInfo> = {}) {
  b.answer("get_user_info", user(over)).answer("get_earnings_summary", { currentEarnings: 1, totalEarned: 12.5, totalWithdrawn: 0 });
  useAuthStore.setState({ loggedIn: true });
  render(<AccountSection navigate={() => {}} />);
  await flush();
}
const phoneDialog = () => screen.getByTestId("phone-dialog");
const cardOf = (title: string) => screen.getByText(title).closest(".card") as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the account page", () => {
  it("reads the profile and the summary on opening", async () => {
    await open();
    expect(b.callsOf("get_user_info")).toHaveLength(1);
    expect(b.callsOf("get_earnings_summary")).toHaveLength(1);
    expect(screen.getByTestId("total-earned").textContent).toBe("¥ 12.500000");
    expect(screen.getByText("5678")).toBeTruthy();
  });

  it("without a profile or summary it shows nothing bound and no total", async () => {
    b.reject("get_user_info", "x").reject("get_earnings_summary", "y");
    render(<AccountSection navigate={() => {}} />);
    await flush();
    expect(screen.getAllByText("未绑定")).toHaveLength(3);
    expect(screen.getByTestId("total-earned").textContent).toBe("¥ —");
    expect(screen.getAllByText("—").length).toBeGreaterThanOrEqual(2);
  });

  it("a WeChat login without a bound phone cannot be unbound", async () => {
    await open({ phoneBound: false, phone: null });
    expect(cardOf("微信登录").querySelector("button")).toBeNull();
  });

  it.each([
    ["pending", "待完成", "重新扫码"],
    ["active", "已绑定", "解绑"],
    ["revoked", "未绑定", "绑定"],
  ])("pay status %s shows %s and %s", async (status, badge, btn) => {
    await open({ wechatPayStatus: status });
    const card = cardOf("提现账户");
    expect(card.querySelector(".badge")?.textContent).toBe(badge);
    expect(card.querySelector("button")?.textContent).toBe(btn);
  });

  it("logging out stops sharing first, without asking", async () => {
    await open();
    const order: string[] = [];
    b.on("stop_node", () => {
      order.push("stop_node");
      return null;
    }).on("logout", () => {
      order.push("logout");
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: "退出" }));
    await flush();
    expect(order).toEqual(["stop_node", "logout"]);
    expect(b.callsOf("plugin:dialog|message")).toHaveLength(0);
    expect(useAuthStore.getState().loggedIn).toBe(false);
  });

  it("a failed stop still logs out", async () => {
    await open();
    b.reject("stop_node", { message: "busy" });
    fireEvent.click(screen.getByRole("button", { name: "退出" }));
    await flush();
    expect(b.callsOf("logout")).toHaveLength(1);
  });

  it("unbinding asks first and refreshes the profile; a failure only reaches the console", async () => {
    await open();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    b.answer("plugin:dialog|message", false);
    fireEvent.click(cardOf("微信登录").querySelector("button")!);
    await flush();
    expect(b.callsOf("plugin:dialog|message")[0].args).toMatchObject({
      message: "确定解绑微信？解绑后微信扫码登录将失效，仍可用手机号验证码登录",
      title: "确认解绑",
      kind: "warning",
    });
    expect(b.callsOf("wechat_unbind")).toHaveLength(0);

    b.answer("plugin:dialog|message", true).reject("wechat_pay_unbind", { message: "失败" });
    fireEvent.click(cardOf("提现账户").querySelector("button")!);
    await flush();
    expect(b.callsOf("wechat_pay_unbind")).toHaveLength(1);
    expect(err).toHaveBeenCalledWith("提现账户解绑失败", { message: "失败" });
  });

  it("the avatar is the client's image of the address, never the address; digits otherwise; only https", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    b.on("get_avatar", ({ url }) => (url.endsWith("/b.png") ? Promise.reject({ message: "头像加载失败: 媒体地址指向本机或内网，已拒绝" }) : png));
    await open({ avatarUrl: "https://img.example/a.png" });
    expect(b.callsOf("get_avatar").map((c) => c.args)).toEqual([{ url: "https://img.example/a.png" }]);
    expect(screen.getByAltText("avatar").getAttribute("src")).toBe(png);
    expect(screen.getByTestId("avatar").dataset.state).toBe("image");
    // An image the web process cannot show falls back to the digits.
    fireEvent.error(screen.getByAltText("avatar"));
    expect(screen.queryByAltText("avatar")).toBeNull();
    expect(screen.getByText("5678")).toBeTruthy();

    // A refused address: the digits, and the address is in no element of the page.
    act(() => useAuthStore.setState({ profile: user({ avatarUrl: "https://10.0.0.2/b.png" }) }));
    expect(screen.getByTestId("avatar").dataset.state).toBe("loading");
    expect(screen.getByText("5678")).toBeTruthy();
    await flush();
    expect(screen.getByTestId("avatar").dataset.state).toBe("failed");
    expect(document.body.innerHTML).not.toContain("10.0.0.2");

    // A new address is asked for again; an http one is not asked for at all.
    act(() => useAuthStore.setState({ profile: user({ avatarUrl: "https://img.example/c.png" }) }));
    await flush();
    expect(screen.getByAltText("avatar").getAttribute("src")).toBe(png);
    act(() => useAuthStore.setState({ profile: user({ avatarUrl: "http://img.example/d.png" }) }));
    await flush();
    expect(screen.queryByAltText("avatar")).toBeNull();
    expect(b.callsOf("get_avatar").map((c) => c.args.url)).toEqual([
      "https://img.example/a.png",
      "https://10.0.0.2/b.png",
      "https://img.example/c.png",
    ]);
    expect(Array.from(document.querySelectorAll("img")).every((i) => i.src.startsWith("data:"))).toBe(true);
  });

  it("an answer for an address the profile no longer names is dropped", async () => {
    const held = b.hold("get_avatar");
    await open({ avatarUrl: "https://img.example/old.png" });
    act(() => useAuthStore.setState({ profile: user({ avatarUrl: "https://img.example/new.png" }) }));
    await flush();
    await act(async () => held[0].resolve("data:image/png;base64,T0xE"));
    expect(screen.queryByAltText("avatar")).toBeNull();
    await act(async () => held[1].resolve("data:image/png;base64,TkVX"));
    expect(screen.getByAltText("avatar").getAttribute("src")).toBe("data:image/png;base64,TkVX");
  });
});

describe("the phone-binding dialog", () => {
  it("opens by itself on the guide; every close clears the guide for good", async () => {
    useAuthStore.setState({ phoneBindGuide: true });
    await open({ phoneBound: false, phone: null });
    expect(phoneDialog().hidden).toBe(false);
    await advance(60);
    expect(document.activeElement).toBe(screen.getByPlaceholderText("请输入手机号"));
    fireEvent.click(screen.getByRole("button", { name: "稍后再说" }));
    expect(phoneDialog().hidden).toBe(true);
    expect(useAuthStore.getState().phoneBindGuide).toBe(false);
  });

  it("a bound phone hides the guide's dialog", async () => {
    useAuthStore.setState({ phoneBindGuide: true });
    await open();
    expect(phoneDialog().hidden).toBe(true);
  });

  it("codes need a mobile number, binding needs six digits; the countdown outlives a close", async () => {
    await open({ phoneBound: false, phone: null });
    fireEvent.click(screen.getByRole("button", { name: "绑定" }));
    const phone = screen.getByPlaceholderText("请输入手机号");
    const code = screen.getByPlaceholderText("请输入验证码");
    const send = () => screen.getByRole("button", { name: /^(发送验证码|\d+s)$/ });
    const confirm = () => screen.getByRole("button", { name: "确认绑定" });
    for (const bad of ["1381234567", "12812345678"]) {
      fireEvent.change(phone, { target: { value: bad } });
      expect(send()).toHaveProperty("disabled", true);
    }
    fireEvent.change(phone, { target: { value: "+86 138-1234-5678 9" } });
    expect((phone as HTMLInputElement).value).toBe("13812345678");
    expect(screen.getByTestId("phone-cut").textContent).toBe("手机号只有 11 位，多出的数字已舍去");
    fireEvent.change(phone, { target: { value: "138-1234-5678" } });
    expect((phone as HTMLInputElement).value).toBe("13812345678");
    expect(screen.queryByTestId("phone-cut")).toBeNull();
    fireEvent.change(code, { target: { value: "12345" } });
    expect(confirm()).toHaveProperty("disabled", true);
    fireEvent.change(code, { target: { value: "1234567" } });
    expect((code as HTMLInputElement).value).toBe("123456");
    expect(confirm()).toHaveProperty("disabled", false);

    fireEvent.click(send());
    await flush();
    expect(b.callsOf("send_sms")[0].args).toEqual({ phone: "13812345678" });
    expect(send().textContent).toBe("60s");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(phoneDialog().hidden).toBe(true);
    await advance(10_000);
    fireEvent.click(screen.getByRole("button", { name: "绑定" }));
    expect(send().textContent).toBe("50s");
    expect((screen.getByPlaceholderText("请输入手机号") as HTMLInputElement).value).toBe("13812345678");
  });

  it("an already registered number offers the switch, which stops sharing and logs out", async () => {
    await open({ phoneBound: false, phone: null });
    fireEvent.click(screen.getByRole("button", { name: "绑定" }));
    fireEvent.change(screen.getByPlaceholderText("请输入手机号"), { target: { value: "13812345678" } });
    fireEvent.change(screen.getByPlaceholderText("请输入验证码"), { target: { value: "123456" } });
    b.reject("bind_phone", { message: "该手机号已注册，请使用手机号登录" });
    fireEvent.click(screen.getByRole("button", { name: "确认绑定" }));
    await flush();
    expect(screen.getByText(/该手机号已注册，请使用手机号登录/)).toBeTruthy();
    b.answer("plugin:dialog|message", true);
    fireEvent.click(screen.getByRole("button", { name: "用手机号登录该账号" }));
    await flush();
    expect(b.callsOf("plugin:dialog|message")[0].args).toMatchObject({ title: "切换登录" });
    const names = b.commandsCalled();
    expect(names.indexOf("stop_node")).toBeGreaterThan(-1);
    expect(names.indexOf("stop_node")).toBeLessThan(names.indexOf("logout"));
  });

  it("a successful binding clears the form, closes, and shows the toast for 3 s", async () => {
    await open({ phoneBound: false, phone: null });
    fireEvent.click(screen.getByRole("button", { name: "绑定" }));
    fireEvent.change(screen.getByPlaceholderText("请输入手机号"), { target: { value: "13812345678" } });
    fireEvent.change(screen.getByPlaceholderText("请输入验证码"), { target: { value: "123456" } });
    fireEvent.click(screen.getByRole("button", { name: "确认绑定" }));
    await flush();
    expect(b.callsOf("bind_phone")[0].args).toEqual({ phone: "13812345678", code: "123456" });
    expect(phoneDialog().hidden).toBe(true);
    expect(screen.getByText("手机号绑定成功")).toBeTruthy();
    await advance(3_000);
    expect(screen.queryByText("手机号绑定成功")).toBeNull();
    expect((screen.getByPlaceholderText("请输入手机号") as HTMLInputElement).value).toBe("");
  });
});
