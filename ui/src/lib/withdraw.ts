// The withdrawal page's rules: the checks of a request in their order, the status badges, the
// times of the list and the balance hint.

export interface WithdrawalLimits {
  minAmount: number;
  singleMaxAmount: number;
  dailyMaxAmount: number;
}

export const DEFAULT_LIMITS: WithdrawalLimits = { minAmount: 1, singleMaxAmount: 200, dailyMaxAmount: 500 };

export interface WithdrawContext {
  phoneBound: boolean;
  payStatus: string;
  limits: WithdrawalLimits;
  balance: number;
}

export type WithdrawCheck =
  | { kind: "error"; text: string }
  | { kind: "bindPay" }
  | { kind: "confirm"; amountText: string; amount: number; question: string };

export const PHONE_FIRST_TEXT = "请先在「账户」页绑定手机号后再提现";
export const AMOUNT_EMPTY_TEXT = "请输入提现金额";
export const AMOUNT_FORMAT_TEXT = "金额格式不正确";
export const AMOUNT_WHOLE_TEXT = "提现金额必须为整数元";
export const BALANCE_SHORT_TEXT = "可提现收益不足";

// A plain decimal number: optional sign, digits with an optional fraction. Exponents ("1e2"),
// hexadecimal ("0x10") and the like are not amounts a person types.
const PLAIN_DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)$/;

// The checks of "提现", in order; the first that fails gives the answer.
export function checkWithdrawal(amountInput: string, ctx: WithdrawContext): WithdrawCheck {
  if (!ctx.phoneBound) return { kind: "error", text: PHONE_FIRST_TEXT };
  if (ctx.payStatus !== "active") return { kind: "bindPay" };
  const text = amountInput.trim();
  if (text === "") return { kind: "error", text: AMOUNT_EMPTY_TEXT };
  const amount = PLAIN_DECIMAL.test(text) ? Number(text) : NaN;
  if (!Number.isFinite(amount) || amount <= 0) return { kind: "error", text: AMOUNT_FORMAT_TEXT };
  if (!Number.isInteger(amount)) return { kind: "error", text: AMOUNT_WHOLE_TEXT };
  const { minAmount, singleMaxAmount, dailyMaxAmount } = ctx.limits;
  if (amount < minAmount) return { kind: "error", text: `提现金额不能低于 ${minAmount} 元` };
  if (amount > singleMaxAmount) return { kind: "error", text: `单次提现不能超过 ${singleMaxAmount} 元` };
  if (amount > dailyMaxAmount) return { kind: "error", text: `单日累计提现不能超过 ${dailyMaxAmount} 元` };
  if (amount > ctx.balance) return { kind: "error", text: BALANCE_SHORT_TEXT };
  return { kind: "confirm", amountText: text, amount, question: `确定提现 ¥${amount.toFixed(2)} 到微信钱包？` };
}

export interface StatusBadge {
  text: string;
  className: string;
}

const STATUS_BADGES: Record<string, StatusBadge> = {
  pending: { text: "处理中", className: "badge-warning" },
  paying: { text: "转账中", className: "badge-warning" },
  completed: { text: "已完成", className: "badge-success" },
  failed: { text: "提现失败", className: "badge-danger" },
};

// A status the table does not list is shown as the platform sent it, on the muted badge.
export function withdrawalBadge(status: string): StatusBadge {
  return Object.hasOwn(STATUS_BADGES, status) ? STATUS_BADGES[status] : { text: status, className: "badge-muted" };
}

// A withdrawal in progress blocks a new request.
export function inProgress(statuses: readonly string[]): boolean {
  return statuses.some((s) => s === "pending" || s === "paying");
}

// The platform's time text as shown in the list: its first "T" made a blank, then the first 16
// characters; no time-zone conversion. A missing time shows nothing.
export function listTime(text: string | null | undefined): string {
  if (!text) return "";
  return text.replace("T", " ").slice(0, 16);
}

// The line under the form about what can be withdrawn now.
export function balanceHint(balance: number): string {
  const whole = Number.isFinite(balance) ? Math.floor(balance) : 0;
  return whole >= 1 ? `当前可提现 ¥${whole}` : "当前余额不足 1 元，暂不可提现";
}

// An amount text of the platform shown with two decimals ("—" when it is not a number).
export function moneyText(amount: string | number, digits: number): string {
  const n = typeof amount === "number" ? amount : Number(amount);
  return Number.isFinite(n) ? n.toFixed(digits) : "—";
}
