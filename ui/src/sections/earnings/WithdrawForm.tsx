// The withdrawal request: the amount, checked against the platform's limits and the balance,
// confirmed, sent, and the page read again; a missing WeChat Pay binding opens its dialog instead.
import { useEffect, useRef, useState } from "react";
import { confirmWarning, errorText, invoke } from "../../native";
import { balanceHint, checkWithdrawal, inProgress } from "../../lib/withdraw";
import { ErrorBanner } from "../../ui/ErrorBanner";
import type { Earnings } from "./useEarnings";

export const SUCCESS_TEXT = "提现申请已提交，预计几分钟内到账";
export const SUCCESS_VISIBLE_MS = 3_000;
export const BALANCE_READING_TEXT = "正在读取余额…";
export const BALANCE_UNKNOWN_TEXT = "余额未能读取，暂不可提现，请点击“刷新”重试";

export function WithdrawForm(props: { earnings: Earnings; mounted: { readonly current: boolean }; openPay(): void }) {
  const { earnings, mounted } = props;
  const [amount, setAmount] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(successTimer.current), []);

  // The balance, once a load of this page has read it: until then nothing can be withdrawn, and
  // the minimum shown would be a guess.
  const known = earnings.summary !== null;
  const balance = earnings.summary?.currentEarnings ?? 0;
  const busyItems = inProgress((earnings.list?.items ?? []).map((i) => i.status));

  async function request() {
    if (!known) return;
    setFormError(null);
    setSuccess(null);
    const { phoneBound, payStatus, limits } = earnings;
    const check = checkWithdrawal(amount, { phoneBound, payStatus, limits, balance });
    if (check.kind === "error") {
      setFormError(check.text);
      return;
    }
    if (check.kind === "bindPay") {
      props.openPay();
      return;
    }
    if (!(await confirmWarning(check.question, "确认提现"))) return;
    if (!mounted.current) return;
    setSubmitting(true);
    try {
      await invoke("withdraw", { amount: check.amountText });
      if (!mounted.current) return;
      setSuccess(SUCCESS_TEXT);
      setAmount("");
      await earnings.load();
      if (!mounted.current) return;
      clearTimeout(successTimer.current);
      successTimer.current = setTimeout(() => setSuccess(null), SUCCESS_VISIBLE_MS);
    } catch (e) {
      if (mounted.current) setFormError(errorText(e));
    } finally {
      if (mounted.current) setSubmitting(false);
    }
  }

  return (
    <div className="card mt-6 p-6">
      <div className="section-label">提现</div>
      <div className="mt-4 flex gap-3">
        <div className="relative flex-1">
          <span className="pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-[var(--accent-2)]">¥</span>
          {/* A text field: a number field empties its value on anything that is not a number,
              and the request's checks could then never say what is wrong with it. */}
          <input
            className="input pl-7"
            type="text"
            inputMode="numeric"
            placeholder="提现金额"
            value={amount}
            onChange={(e) => {
              setAmount(e.target.value);
              setFormError(null);
              setSuccess(null);
            }}
          />
        </div>
        <button
          type="button"
          className="btn btn-primary"
          disabled={submitting || amount.trim() === "" || busyItems || !known}
          onClick={() => void request()}
        >
          {submitting ? "提交中..." : "提现"}
        </button>
      </div>
      <p className="mt-3 text-xs leading-relaxed text-[var(--text-sub)]" data-testid="withdraw-hint">
        {known ? `最低 ${earnings.limits.minAmount} 元，仅支持整数元提现` : "仅支持整数元提现"}
        <br />
        {known ? balanceHint(balance) : earnings.loading ? BALANCE_READING_TEXT : BALANCE_UNKNOWN_TEXT}
      </p>
      {busyItems && <p className="mt-2 text-xs text-[var(--warning)]">已有提现正在处理中，完成后可再次申请</p>}
      {formError !== null && (
        <ErrorBanner className="mt-3" onDismiss={() => setFormError(null)}>
          {formError}
        </ErrorBanner>
      )}
      {success !== null && (
        <div
          className="mt-3 cursor-pointer rounded-lg border border-[var(--success-border)] bg-[var(--success-bg)] px-4 py-2 text-sm text-[var(--success)]"
          role="status"
          onClick={() => setSuccess(null)}
        >
          {success}
        </div>
      )}
    </div>
  );
}
