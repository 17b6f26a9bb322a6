import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import EarningsSection from "../src/sections/earnings/EarningsSection";
import { qrModules } from "../src/ui/QrCode";
import { useEarningsStore } from "../src/stores/earnings";
import type { EarningsSummary, RemoteConfig, UserInfo, WithdrawalItem, WithdrawalList } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const summary = (currentEarnings = 120.5): EarningsSummary => ({ currentEarnings, totalEarned: 300.123456, totalWithdrawn: 179.5 });
const item = (id: number, status: string, extra: Partial<WithdrawalItem> = {}): WithdrawalItem => ({
  id,
  amount: "10",
  status,
  transferNo: null,
  failReason: null,
  snapshotBalance: null,
  periodStart: null,
  periodEnd: null,
  withdrawnAt: null,
  createdAt: "2026-12-01T08:09:10",
  ...extra,
});
const list = (items: WithdrawalItem[] = []): WithdrawalList => ({ total: items.length, page: 1, pageSize: 20, items });
const config = (minAmount = 1, singleMaxAmount = 200, dailyMaxAmount = 500): RemoteConfig => ({
  withdrawal: { minAmount, singleMaxAmount, dailyMaxAmount },
  heartbeat: { intervalSec: 30, metricIntervalSec: 5 },
  inference: { totalSec: 300 },
  feedbackLogEnabled: false,
  products: [],
});
const user = (over: Partial<UserInfo> = {}): UserInfo => ({
  userId: 1,
  nickname: "n",
  phone: "13812345678",
  phoneBound: true,
  wechatBound: true,
  wechatPayStatus: "active",
  avatarUrl: null,
  ...over,
});

let b: FakeBridge;
function arrange(over: { items?: WithdrawalItem[]; user?: Partial<UserInfo>; balance?: number } = {}) {
  b.answer("get_earnings_summary", summary(over.balance))
    .answer("get_withdrawals", list(over.items))
    .answer("get_remote_config", config())
    .answer("get_user_info", user(over.user));
}
function typeAmount(v: string) {
  fireEvent.change(screen.getByPlaceholderText("提现金额"), { target: { value: v } });
}
const button = () => screen.getByRole("button", { name: /^(提现|提交中\.\.\.)$/ });

beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("loading", () => {
  it("runs the four reads at once and shows what they return", async () => {
    arrange({
      items: [
        item(1, "completed", { withdrawnAt: "2026-12-02T10:11:12" }),
        item(2, "failed", { failReason: "余额不足" }),
        item(3, "reviewing"),
        item(4, "<img src=x onerror=alert(1)>"),
      ],
    });
    render(<EarningsSection navigate={() => {}} />);
    expect(screen.getByText("加载中...")).toBeTruthy();
    expect(b.commandsCalled().sort()).toEqual(["get_earnings_summary", "get_remote_config", "get_user_info", "get_withdrawals"]);
    expect(b.callsOf("get_withdrawals")[0].args).toEqual({ page: 1 });
    await flush();
    expect(screen.getByText("¥ 120.500000")).toBeTruthy();
    expect(screen.getByText("¥ 179.50")).toBeTruthy();
    // the count is set apart from the label's wide letter spacing
    expect(screen.getByText("（共 4 条）").className.split(" ")).toContain("tracking-normal");
    // a status the table does not list shows as it came, as text, on the muted badge
    for (const status of ["reviewing", "<img src=x onerror=alert(1)>"])
      expect(screen.getByText(status).className.split(" ")).toEqual(["badge", "badge-muted"]);
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("到账 2026-12-02 10:11")).toBeTruthy();
    expect(screen.getByText("余额不足")).toBeTruthy();
    expect(screen.getByText(/当前可提现 ¥120/)).toBeTruthy();
    // no timer reloads the page
    await advance(120_000);
    expect(b.callsOf("get_withdrawals")).toHaveLength(1);
  });

  it("a failed read stores nothing of that load and shows the first failure", async () => {
    arrange();
    b.reject("get_remote_config", { message: "配置读取失败" });
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("配置读取失败");
    expect(screen.getByTestId("earnings-summary").textContent).toBe("");
    expect(screen.queryByText(/共 .* 条/)).toBeNull();
    fireEvent.click(screen.getByRole("alert"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // Home or account read a summary before; this page's own reads fail, or have not answered.
  it.each([
    ["the summary read fails", "get_earnings_summary", "reject"],
    ["another read of the load fails", "get_withdrawals", "reject"],
    ["the first load has not answered", "get_earnings_summary", "hold"],
  ] as const)("%s: no figure of an earlier read is shown or offered, and the balance is not known", async (_what, cmd, how) => {
    useEarningsStore.setState({ summary: { currentEarnings: 123456789.123456, totalEarned: 200000000, totalWithdrawn: 5 } });
    arrange();
    if (how === "reject") b.reject(cmd, { message: "网络错误: 无法连接" });
    else b.hold(cmd);
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    expect(document.body.textContent).not.toContain("123456789");
    // Neither a balance too small nor the built-in minimum: the balance is not known.
    expect(screen.getByTestId("withdraw-hint").textContent).toBe(
      `仅支持整数元提现${how === "reject" ? "余额未能读取，暂不可提现，请点击“刷新”重试" : "正在读取余额…"}`,
    );
    if (how === "reject") expect(screen.getByTestId("earnings-summary").textContent).toBe("");
    typeAmount("10");
    expect(button()).toHaveProperty("disabled", true);
    fireEvent.click(button());
    await flush();
    expect(b.callsOf("plugin:dialog|message")).toHaveLength(0);
    expect(b.callsOf("withdraw")).toHaveLength(0);
    expect(screen.queryByText("可提现收益不足")).toBeNull();
  });

  it("a failed reload keeps the figures this page read; leaving the page discards them", async () => {
    arrange();
    const { unmount } = render(<EarningsSection navigate={() => {}} />);
    await flush();
    b.reject("get_earnings_summary", { message: "网络错误: 无法连接" });
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("网络错误: 无法连接");
    expect(screen.getByText("¥ 120.500000")).toBeTruthy();
    expect(screen.getByText(/当前可提现 ¥120/)).toBeTruthy();
    unmount();

    render(<EarningsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("earnings-summary").textContent).toBe("");
    expect(screen.queryByText(/当前可提现 ¥/)).toBeNull();
  });

  it("an empty list says so", async () => {
    arrange();
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByText("暂无提现记录")).toBeTruthy();
  });
});

describe("a withdrawal request", () => {
  it("asks with two decimals, sends the amount as typed, and hides the notice 3 s after the next load", async () => {
    arrange();
    b.answer("plugin:dialog|message", true).answer("withdraw", 1);
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    typeAmount(" 10.0 ");
    fireEvent.click(button());
    await flush();
    expect(b.callsOf("plugin:dialog|message")[0].args).toEqual({
      message: "确定提现 ¥10.00 到微信钱包？",
      title: "确认提现",
      kind: "warning",
      buttons: "OkCancel",
    });
    expect(b.callsOf("withdraw")[0].args).toEqual({ amount: "10.0" });
    expect(b.callsOf("get_withdrawals")).toHaveLength(2);
    expect(screen.getByText("提现申请已提交，预计几分钟内到账")).toBeTruthy();
    expect((screen.getByPlaceholderText("提现金额") as HTMLInputElement).value).toBe("");
    await advance(2_999);
    expect(screen.queryByText("提现申请已提交，预计几分钟内到账")).toBeTruthy();
    await advance(1);
    expect(screen.queryByText("提现申请已提交，预计几分钟内到账")).toBeNull();
  });

  it("Cancel sends nothing; a refusal of the platform lands under the form and keeps the amount", async () => {
    arrange();
    b.answer("plugin:dialog|message", false);
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    typeAmount("10");
    fireEvent.click(button());
    await flush();
    expect(b.callsOf("withdraw")).toHaveLength(0);

    b.answer("plugin:dialog|message", true).reject("withdraw", { message: "今日提现次数已达上限" });
    fireEvent.click(button());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("今日提现次数已达上限");
    expect((screen.getByPlaceholderText("提现金额") as HTMLInputElement).value).toBe("10");
    typeAmount("11");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("letters in the amount are kept as typed and told as a wrong format", async () => {
    arrange();
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    const input = screen.getByPlaceholderText("提现金额") as HTMLInputElement;
    // a number field would give an empty value for these in the browser (this test DOM keeps it)
    expect(input.type).not.toBe("number");
    typeAmount("12abc");
    expect(input.value).toBe("12abc");
    expect(button()).toHaveProperty("disabled", false);
    fireEvent.click(button());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("金额格式不正确");
    expect(b.callsOf("plugin:dialog|message")).toHaveLength(0);
  });

  it("a pending or paying item disables the button and warns", async () => {
    arrange({ items: [item(1, "paying")] });
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    typeAmount("10");
    expect(button()).toHaveProperty("disabled", true);
    expect(screen.getByText("已有提现正在处理中，完成后可再次申请")).toBeTruthy();
  });

  it("before the first load has answered no rule is told, since nothing can be sent", async () => {
    b.hold("get_earnings_summary");
    render(<EarningsSection navigate={() => {}} />);
    typeAmount("300");
    fireEvent.click(button());
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(b.callsOf("plugin:dialog|message")).toHaveLength(0);
  });

  it("an unbound phone is told before anything else; an inactive pay binding opens the QR dialog", async () => {
    arrange({ user: { phoneBound: null } });
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    typeAmount("100000");
    fireEvent.click(button());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("请先在「账户」页绑定手机号后再提现");

    arrange({ user: { wechatPayStatus: "pending" } });
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    b.answer("wechat_pay_bind_url", "https://pay.example/bind?x=1");
    fireEvent.click(button());
    await flush();
    expect(screen.getByRole("dialog", { name: "绑定提现账户" })).toBeTruthy();
    expect(b.callsOf("wechat_pay_bind_url")[0].args).toEqual({ role: "supplier" });
  });
});

describe("the pay binding dialog", () => {
  async function openDialog() {
    arrange({ user: { wechatPayStatus: "none" } });
    render(<EarningsSection navigate={() => {}} />);
    await flush();
    typeAmount("10");
    fireEvent.click(button());
    await flush();
  }

  it("draws the address's QR modules and closes at the first poll that finds the binding active, then reloads", async () => {
    const address = "https://pay.example/bind?ticket=abc123";
    b.answer("wechat_pay_bind_url", address);
    await openDialog();
    const svg = screen.getByRole("img", { name: "QR" });
    const modules = qrModules(address, "L");
    expect(svg.getAttribute("data-qr-modules")).toBe(String(modules.length));
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${modules.length + 2} ${modules.length + 2}`);
    const dark = modules.flatMap((row, y) => row.map((d, x) => (d ? `M${x + 1} ${y + 1}h1v1h-1z` : ""))).join("");
    expect(svg.querySelector("path")?.getAttribute("d")).toBe(dark);
    expect(screen.getByText(/二维码 4:00 内有效/)).toBeTruthy();
    await advance(1_000);
    expect(screen.getByText(/二维码 3:59 内有效/)).toBeTruthy();

    const loadsBefore = b.callsOf("get_withdrawals").length;
    b.answer("get_user_info", user({ wechatPayStatus: "active" }));
    await advance(2_000);
    expect(screen.queryByRole("dialog", { name: "绑定提现账户" })).toBeNull();
    expect(b.callsOf("get_withdrawals").length).toBe(loadsBefore + 1);
    // both timers are gone
    const polls = b.callsOf("get_user_info").length;
    await advance(30_000);
    expect(b.callsOf("get_user_info").length).toBe(polls);
  });

  it("expires after 240 s and stops polling; a failure offers a retry", async () => {
    b.answer("wechat_pay_bind_url", "https://pay.example/bind");
    await openDialog();
    await advance(240_000);
    expect(screen.getByText("二维码已过期")).toBeTruthy();
    const polls = b.callsOf("get_user_info").length;
    await advance(9_000);
    expect(b.callsOf("get_user_info").length).toBe(polls);

    b.reject("wechat_pay_bind_url", { message: "服务繁忙" });
    fireEvent.click(screen.getByRole("button", { name: "刷新二维码" }));
    await flush();
    expect(screen.getByText("获取绑定二维码失败：服务繁忙")).toBeTruthy();
    b.answer("wechat_pay_bind_url", "https://pay.example/bind2");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(screen.getByText(/二维码 4:00 内有效/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
