import { describe, expect, it } from "vitest";
import { DEFAULT_LIMITS, balanceHint, checkWithdrawal, inProgress, listTime, withdrawalBadge } from "../src/lib/withdraw";
import type { WithdrawContext } from "../src/lib/withdraw";
import { avatarFallback, digitsOnly, isMobile, payBadge } from "../src/lib/account";
import { historyTime } from "../src/sections/feedback/rules";

const ctx = (over: Partial<WithdrawContext> = {}): WithdrawContext => ({
  phoneBound: true,
  payStatus: "active",
  limits: DEFAULT_LIMITS,
  balance: 1000,
  ...over,
});

describe("withdrawal checks, in order", () => {
  it.each([
    ["", ctx(), "请输入提现金额"],
    ["   ", ctx(), "请输入提现金额"],
    ["0", ctx(), "金额格式不正确"],
    ["-5", ctx(), "金额格式不正确"],
    ["abc", ctx(), "金额格式不正确"],
    ["1e2", ctx(), "金额格式不正确"],
    ["5E1", ctx(), "金额格式不正确"],
    ["0x10", ctx(), "金额格式不正确"],
    ["10.5", ctx(), "提现金额必须为整数元"],
    ["300", ctx(), "单次提现不能超过 200 元"],
    ["5", ctx({ limits: { minAmount: 10, singleMaxAmount: 200, dailyMaxAmount: 500 } }), "提现金额不能低于 10 元"],
    ["150", ctx({ limits: { minAmount: 1, singleMaxAmount: 800, dailyMaxAmount: 100 } }), "单日累计提现不能超过 100 元"],
    ["1", ctx({ balance: 0.9 }), "可提现收益不足"],
    ["50", ctx({ balance: 49.99 }), "可提现收益不足"],
    // the phone comes before any amount rule
    ["abc", ctx({ phoneBound: false }), "请先在「账户」页绑定手机号后再提现"],
  ])("%j → %s", (amount, c, text) => {
    expect(checkWithdrawal(amount, c)).toEqual({ kind: "error", text });
  });

  it("an inactive pay binding opens its dialog before the amount is checked", () => {
    expect(checkWithdrawal("abc", ctx({ payStatus: "pending" }))).toEqual({ kind: "bindPay" });
    expect(checkWithdrawal("", ctx({ payStatus: "" }))).toEqual({ kind: "bindPay" });
  });

  it.each([
    ["10", "10", "确定提现 ¥10.00 到微信钱包？"],
    [" 10.0 ", "10.0", "确定提现 ¥10.00 到微信钱包？"],
    ["200", "200", "确定提现 ¥200.00 到微信钱包？"],
  ])("%j is asked as %j and sent as typed", (input, sent, question) => {
    const r = checkWithdrawal(input, ctx());
    expect(r).toMatchObject({ kind: "confirm", amountText: sent, question });
  });
});

describe("withdrawal display", () => {
  it.each([
    ["pending", "处理中", "badge-warning"],
    ["paying", "转账中", "badge-warning"],
    ["completed", "已完成", "badge-success"],
    ["failed", "提现失败", "badge-danger"],
    // a status the table does not list is shown as it came, on the muted badge
    ["reviewing", "reviewing", "badge-muted"],
    ["constructor", "constructor", "badge-muted"],
    ["<b>审核中</b>", "<b>审核中</b>", "badge-muted"],
  ])("status %s", (status, text, className) => {
    expect(withdrawalBadge(status)).toEqual({ text, className });
  });

  it("in progress while any item is pending or paying", () => {
    expect(inProgress(["completed", "failed"])).toBe(false);
    expect(inProgress(["completed", "paying"])).toBe(true);
    expect(inProgress(["pending"])).toBe(true);
  });

  it.each([
    ["2026-12-01T08:09:10", "2026-12-01 08:09"],
    ["2026-12-01T08:09:10.123+08:00", "2026-12-01 08:09"],
    ["2026-12-01 08:09", "2026-12-01 08:09"],
    [null, ""],
  ])("list time %j → %j", (t, shown) => {
    expect(listTime(t)).toBe(shown);
  });

  it.each([
    [0, "当前余额不足 1 元，暂不可提现"],
    [0.9, "当前余额不足 1 元，暂不可提现"],
    [1, "当前可提现 ¥1"],
    [12.99, "当前可提现 ¥12"],
  ])("balance %d → %s", (b, hint) => {
    expect(balanceHint(b)).toBe(hint);
  });
});

describe("account rules", () => {
  it.each([
    ["13812345678", true],
    ["19912345678", true],
    ["12812345678", false],
    ["1381234567", false],
    ["138123456789", false],
    ["23812345678", false],
  ])("mobile %s → %s", (p, ok) => {
    expect(isMobile(p)).toBe(ok);
  });

  it("inputs keep only digits up to their length", () => {
    expect(digitsOnly("138-1234 5678 99", 11)).toBe("13812345678");
    expect(digitsOnly("12a34567", 6)).toBe("123456");
  });

  it("avatar fallback and pay badge", () => {
    expect(avatarFallback("13812345678")).toBe("5678");
    expect(avatarFallback(null)).toBe("—");
    expect(payBadge("active").text).toBe("已绑定");
    expect(payBadge("pending")).toEqual({ text: "待完成", className: "badge-warning" });
    expect(payBadge("revoked").text).toBe("未绑定");
    expect(payBadge(null).text).toBe("未绑定");
  });
});

describe("feedback history time", () => {
  it("is MM/DD HH:mm in local time with hours 00 to 23", () => {
    const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).toISOString();
    expect(historyTime(local(2026, 3, 7, 0, 5))).toBe("03/07 00:05");
    expect(historyTime(local(2026, 12, 31, 23, 59))).toBe("12/31 23:59");
    expect(historyTime(local(2026, 1, 2, 9, 0))).toBe("01/02 09:00");
    expect(historyTime("not a time")).toBe("not a time");
  });
});
