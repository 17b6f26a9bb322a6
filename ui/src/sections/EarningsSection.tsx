// "提现": balance and totals, the withdrawal request under the platform's limits, and the list of
// the user's withdrawals. Loads on opening, on "刷新", after a request and after the pay
// dialog closes; never on a timer.
import { useCallback, useEffect, useRef, useState } from "react";
import { confirmWarning, errorText, invoke } from "../native";
import type { EarningsSummary, WithdrawalList } from "../native";
import {
  DEFAULT_LIMITS,
  balanceHint,
  checkWithdrawal,
  inProgress,
  listTime,
  moneyText,
  withdrawalBadge,
} from "../lib/withdraw";
import type { WithdrawalLimits } from "../lib/withdraw";
import { PayBindDialog } from "./PayBindDialog";
import type { SectionProps } from "./types";

export const SUCCESS_TEXT = "提现申请已提交，预计几分钟内到账";
export const SUCCESS_VISIBLE_MS = 3_000;

export default function EarningsSection(_props: SectionProps) {
  const [summary, setSummary] = useState<EarningsSummary | null>(null);
  const [list, setList] = useState<WithdrawalList | null>(null);
  const [pageError, setPageError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [amount, setAmount] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [limits, setLimits] = useState<WithdrawalLimits>(DEFAULT_LIMITS);
  const [phoneBound, setPhoneBound] = useState(true);
  const [payStatus, setPayStatus] = useState("active");
  const [payOpen, setPayOpen] = useState(false);
  const alive = useRef(true);
  const successTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(successTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    setPageError(null);
    try {
      const [s, l, config, user] = await Promise.all([
        invoke("get_earnings_summary"),
        invoke("get_withdrawals", { page: 1 }),
        invoke("get_remote_config"),
        invoke("get_user_info"),
      ]);
      if (!alive.current) return;
      setSummary(s);
      setList(l);
      if (config?.withdrawal) setLimits(config.withdrawal);
      setPhoneBound(user?.phoneBound === true);
      if (user?.wechatPayStatus) setPayStatus(user.wechatPayStatus);
    } catch (e) {
      if (alive.current) setPageError(errorText(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const balance = summary?.currentEarnings ?? 0;
  const busyItems = inProgress((list?.items ?? []).map((i) => i.status));

  async function request() {
    setFormError(null);
    setSuccess(null);
    const check = checkWithdrawal(amount, { phoneBound, payStatus, limits, balance });
    if (check.kind === "error") {
      setFormError(check.text);
      return;
    }
    if (check.kind === "bindPay") {
      setPayOpen(true);
      return;
    }
    if (!(await confirmWarning(check.question, "确认提现"))) return;
    if (!alive.current) return;
    setSubmitting(true);
    try {
      await invoke("withdraw", { amount: check.amountText });
      if (!alive.current) return;
      setSuccess(SUCCESS_TEXT);
      setAmount("");
      await load();
      if (!alive.current) return;
      clearTimeout(successTimer.current);
      successTimer.current = setTimeout(() => setSuccess(null), SUCCESS_VISIBLE_MS);
    } catch (e) {
      if (alive.current) setFormError(errorText(e));
    } finally {
      if (alive.current) setSubmitting(false);
    }
  }

  const closePay = () => {
    setPayOpen(false);
    void load();
  };

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="earnings">
      <div className="flex items-center justify-between">
        <h1 className="font-display text-2xl font-semibold">提现</h1>
        <button type="button" className="btn btn-secondary" onClick={() => void load()}>
          刷新
        </button>
      </div>

      {pageError !== null && (
        <div
          className="mt-4 cursor-pointer rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] px-4 py-2 text-sm text-[var(--danger)]"
          role="alert"
          onClick={() => setPageError(null)}
        >
          {pageError}
        </div>
      )}

      {loading ? (
        <div className="card mt-6 p-6 text-sm text-[var(--text-sub)]">加载中...</div>
      ) : (
        <div className="mt-6 grid grid-cols-3 gap-4" data-testid="earnings-summary">
          {summary && (
            <>
              <SummaryCard value={moneyText(summary.currentEarnings, 6)} caption="当前余额" />
              <SummaryCard value={moneyText(summary.totalEarned, 6)} caption="累计收益" />
              <SummaryCard value={moneyText(summary.totalWithdrawn, 2)} caption="已提现" />
            </>
          )}
        </div>
      )}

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
            disabled={submitting || amount.trim() === "" || busyItems}
            onClick={() => void request()}
          >
            {submitting ? "提交中..." : "提现"}
          </button>
        </div>
        <p className="mt-3 text-xs leading-relaxed text-[var(--text-sub)]">
          最低 {limits.minAmount} 元，仅支持整数元提现
          <br />
          {balanceHint(balance)}
        </p>
        {busyItems && <p className="mt-2 text-xs text-[var(--warning)]">已有提现正在处理中，完成后可再次申请</p>}
        {formError !== null && (
          <div
            className="mt-3 cursor-pointer rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] px-4 py-2 text-sm text-[var(--danger)]"
            role="alert"
            onClick={() => setFormError(null)}
          >
            {formError}
          </div>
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

      <div className="mt-8">
        <div className="section-label">
          提现记录
          {list && <span className="ml-1 font-mono text-xs tracking-normal normal-case">（共 {list.total} 条）</span>}
        </div>
        {list && list.items.length === 0 && <div className="card mt-3 p-6 text-sm text-[var(--text-sub)]">暂无提现记录</div>}
        <ul className="mt-3 space-y-3">
          {(list?.items ?? []).map((item) => {
            const badge = withdrawalBadge(item.status);
            return (
              <li key={item.id} className="card p-4" data-testid="withdrawal-item">
                <div className="flex items-center gap-3">
                  <span className="font-mono text-base">¥ {moneyText(item.amount, 2)}</span>
                  <span className={`badge ${badge.className}`}>{badge.text}</span>
                  <span className="ml-auto font-mono text-xs text-[var(--text-sub)]">{listTime(item.createdAt)}</span>
                </div>
                {item.status === "completed" && item.withdrawnAt && (
                  <p className="mt-2 text-xs text-[var(--success)]">到账 {listTime(item.withdrawnAt)}</p>
                )}
                {item.status === "failed" && item.failReason && (
                  <p className="mt-2 text-xs">
                    失败原因：<span className="text-[var(--danger)]">{item.failReason}</span>
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      </div>

      {payOpen && <PayBindDialog onClose={closePay} />}
    </div>
  );
}

function SummaryCard({ value, caption }: { value: string; caption: string }) {
  return (
    <div className="card p-5">
      <div className="text-grad font-display text-2xl font-semibold">¥ {value}</div>
      <div className="mt-1 text-xs text-[var(--text-sub)]">{caption}</div>
    </div>
  );
}
