import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { App } from "../src/screens/App";
import { useAuthStore } from "../src/stores/auth";
import { useNodeStore } from "../src/stores/node";
import type { CommandName } from "../src/native/commands";
import type { EarningsSummary, FeedbackHistoryItem, InferenceStats, UserInfo, WithdrawalList } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge, Held } from "./fakeBridge";

// One page, two accounts in turn: A's figures, then a logout (or an expired session) and B,
// whose own reads fail. Nothing of A may show in B's session, neither what the page held at the
// end of A's session nor what a read of A's brings in afterwards.

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

const A_PHONE = "13811112222";
const A_USER: UserInfo = {
  userId: 1,
  nickname: "甲",
  phone: A_PHONE,
  phoneBound: true,
  wechatBound: true,
  wechatPayStatus: "active",
  avatarUrl: null,
};
const A_SUMMARY: EarningsSummary = { currentEarnings: 4.25, totalEarned: 31.5, totalWithdrawn: 27.25 };
const A_STATS: InferenceStats = {
  totalCount: 1234,
  products: [{ productCode: "chat", billingUnit: null, successCount: 1234, usage: 0, earnings: 31.5 }],
};
const A_WITHDRAWALS: WithdrawalList = {
  total: 1,
  page: 1,
  pageSize: 20,
  items: [
    {
      id: 5,
      amount: "27.25",
      status: "completed",
      transferNo: null,
      failReason: null,
      snapshotBalance: null,
      periodStart: null,
      periodEnd: null,
      withdrawnAt: null,
      createdAt: "2026-12-01T08:09:10",
    },
  ],
};
const A_FEEDBACK: FeedbackHistoryItem[] = [
  { content: "甲的反馈", productCode: null, clientVersion: "0.4.9", createdAt: "2026-12-01T08:09:10" },
];

// The reads of an account's figures; B's all fail.
const ACCOUNT_READS = [
  "get_user_info",
  "get_earnings_summary",
  "get_inference_stats",
  "get_node_info",
  "get_withdrawals",
  "get_feedback_history",
] as const satisfies readonly CommandName[];

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge()
    .answer("is_logged_in", true)
    .answer("get_user_info", A_USER)
    .answer("get_earnings_summary", A_SUMMARY)
    .answer("get_inference_stats", A_STATS)
    .answer("get_node_info", { status: "online", lastHeartbeatAt: null })
    .answer("get_withdrawals", A_WITHDRAWALS)
    .answer("get_feedback_history", A_FEEDBACK);
});
afterEach(() => {
  vi.useRealTimers();
});

async function open(label: string) {
  fireEvent.click(screen.getByTitle(label));
  await flush();
}

async function logOutOnAccountPage() {
  await open("账户");
  fireEvent.click(screen.getByRole("button", { name: "退出" }));
  await flush();
}

async function expireSession() {
  act(() => b.emit("auth-expired", null));
  await flush();
}

// A's session ends, then B logs in while every read of B's fails or gets no answer.
async function switchToB(end: () => Promise<void>, reads: "fail" | "unanswered") {
  await end();
  expect(screen.getByPlaceholderText("手机号")).toBeTruthy();
  for (const cmd of ACCOUNT_READS) {
    if (reads === "fail") b.reject(cmd, { message: "网络错误" });
    else b.hold(cmd);
  }
  await act(() => useAuthStore.getState().login("13933334444", "123456"));
  await flush();
}

// Texts by which A's figures and records would show on a page.
const TRACES_OF_A = ["4.25", "31.5", "27.25", "1,234", "当前可提现", A_PHONE, "甲"];
const tracesOfA = () => TRACES_OF_A.filter((t) => document.body.textContent?.includes(t));

// What every page of B's shows: "—" for each figure, and nothing of A's.
async function expectNothingOfA() {
  await open("首页");
  expect(Array.from(screen.getByTestId("earnings-tiles").children).map((t) => t.firstChild?.textContent)).toEqual([
    "¥ —",
    "¥ —",
    "¥ —",
  ]);
  expect(screen.getByTestId("total-count").textContent).toBe("—");
  expect(screen.queryAllByTestId("product-line")).toHaveLength(0);
  expect(tracesOfA()).toEqual([]);

  await open("账户");
  expect(screen.getByTestId("total-earned").textContent).toBe("¥ —");
  expect(screen.getAllByText("未绑定")).toHaveLength(3);
  expect(tracesOfA()).toEqual([]);

  await open("提现");
  expect(screen.queryAllByTestId("withdrawal-item")).toHaveLength(0);
  expect(tracesOfA()).toEqual([]);

  await open("反馈");
  expect(tracesOfA()).toEqual([]);
}

describe("a second account on the same page", () => {
  it.each([
    ["a logout on the account page", logOutOnAccountPage],
    ["an expired session", expireSession],
  ])("after %s shows none of the first account's figures while its own reads fail", async (_name, end) => {
    render(<App />);
    await flush();
    // A's figures on every page that shows them.
    expect(screen.getByTestId("earnings-tiles").textContent).toContain("¥ 4.250000");
    expect(screen.getByTestId("total-count").textContent).toBe("1,234");
    await open("提现");
    expect(document.body.textContent).toContain("当前可提现 ¥4");
    expect(screen.getAllByTestId("withdrawal-item")).toHaveLength(1);
    await open("反馈");
    expect(document.body.textContent).toContain("甲的反馈");
    await open("账户");
    expect(screen.getByTestId("total-earned").textContent).toBe("¥ 31.500000");
    expect(tracesOfA()).toEqual(expect.arrayContaining([A_PHONE, "甲"]));

    await switchToB(end, "fail");
    await expectNothingOfA();
  });

  it("an expired session whose logout fails still drops the account's figures", async () => {
    render(<App />);
    await flush();
    await open("账户");
    expect(tracesOfA()).toEqual(expect.arrayContaining(["31.5", A_PHONE]));
    b.reject("logout", { message: "x" });
    for (const cmd of ACCOUNT_READS) b.reject(cmd, { message: "网络错误" });
    await expireSession();
    expect(useAuthStore.getState().loggedIn).toBe(true);
    // still on the account page, which read nothing since
    expect(screen.getByTestId("total-earned").textContent).toBe("¥ —");
    expect(tracesOfA()).toEqual([]);
    await expectNothingOfA();
  });

  // A read of A's still on its way when the session ends answers in B's session, before B's own.
  it.each([
    ["home's statistics and earnings", "首页", ["get_earnings_summary", "get_inference_stats"]],
    ["the withdrawal page's summary", "提现", ["get_earnings_summary"]],
    ["the account page's profile", "账户", ["get_user_info"]],
    ["the node record", "首页", ["get_node_info"]],
  ] as const)("%s answering after the logout stores nothing", async (_name, section, late) => {
    render(<App />);
    await flush();
    const held = new Map<string, Held<unknown>[]>();
    for (const cmd of late) held.set(cmd, b.hold(cmd) as Held<unknown>[]);
    if (section === "首页") await act(() => vi.advanceTimersByTimeAsync(30_000));
    else await open(section);
    for (const [cmd, h] of held) expect(h.length, cmd).toBeGreaterThan(0);

    await switchToB(logOutOnAccountPage, "unanswered");
    const answers: Record<string, unknown> = {
      get_earnings_summary: A_SUMMARY,
      get_inference_stats: A_STATS,
      get_user_info: A_USER,
      get_node_info: { status: "online", lastHeartbeatAt: "2026-12-01T08:09:10" },
    };
    await act(async () => {
      for (const [cmd, h] of held) for (const call of h) call.resolve(answers[cmd]);
    });
    await flush();

    await expectNothingOfA();
    expect(useNodeStore.getState().nodeInfo).toBeNull();
  });
});
