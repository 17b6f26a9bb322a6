// Addresses the platform names that the page hands to the desktop's browser: when the client
// refuses one (it lies inside the user's network), the page says so in the client's words, and
// nothing goes on as if it had opened.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LoginPage } from "../src/screens/LoginPage";
import { ForcedUpdateScreen } from "../src/screens/ForcedUpdateScreen";
import { AccountBindings } from "../src/sections/account/AccountBindings";
import { useAuthStore } from "../src/stores/auth";
import type { UserInfo } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const REFUSED = "该地址指向本机或内网，已拒绝打开";
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

const profile: UserInfo = {
  userId: 1,
  nickname: "小明",
  phone: "13812345678",
  phoneBound: true,
  wechatBound: false,
  wechatPayStatus: "active",
  avatarUrl: null,
};

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

interface Case {
  name: string;
  address: string;
  // Renders the screen, with the bridge arranged to give `address`, and clicks its way to the opener.
  open(bridge: FakeBridge, address: string): Promise<void>;
  // The element that shows the refusal.
  shown(): HTMLElement;
}

const cases: Case[] = [
  {
    name: "the WeChat login",
    address: "http://192.168.1.1/qr?state=S",
    async open(bridge, address) {
      bridge.answer("wechat_authorize", address);
      render(<LoginPage />);
      fireEvent.click(screen.getByRole("button", { name: "微信扫码登录" }));
      await flush();
    },
    shown: () => screen.getByTestId("wechat-message"),
  },
  {
    name: "the WeChat binding",
    address: "http://192.168.1.1/apply.cgi?reboot=1",
    async open(bridge, address) {
      bridge.answer("wechat_bind_url", address);
      render(<AccountBindings profile={profile} requestPhone={() => {}} openPay={() => {}} />);
      const card = screen.getByText("微信登录").closest(".card") as HTMLElement;
      fireEvent.click(card.querySelector("button")!);
      await flush();
    },
    shown: () => screen.getByTestId("wechat-bind-error"),
  },
  {
    name: "the forced update's download page",
    address: "http://127.0.0.2:8080/cgi-bin/reboot",
    async open(bridge, address) {
      bridge.reject("plugin:updater|download_and_install", "x");
      bridge.answer("plugin:updater|check", null);
      render(<ForcedUpdateScreen update={{ latestVersion: "0.5.0", downloadUrl: address }} />);
      fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
      await flush();
      fireEvent.click(screen.getByRole("button", { name: "前往手动下载" }));
      await flush();
    },
    shown: () => screen.getByTestId("download-refused"),
  },
];

describe("a platform address the client refuses to open", () => {
  it.each(cases)("$name shows the client's refusal", async (c) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    b.reject("plugin:opener|open_url", REFUSED);
    await c.open(b, c.address);
    expect(b.callsOf("plugin:opener|open_url").map((call) => call.args)).toEqual([{ url: c.address }]);
    expect(c.shown().textContent).toBe(REFUSED);
  });

  it("the WeChat login waits for nothing once its address was refused", async () => {
    b.reject("plugin:opener|open_url", REFUSED);
    await cases[0].open(b, cases[0].address);
    expect(useAuthStore.getState().wechatStatus).toBe("error");
    expect(screen.queryByText("请在浏览器中扫码完成登录…")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(b.callsOf("wechat_login_status")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "微信扫码登录" })).toHaveProperty("disabled", false);
  });
});
