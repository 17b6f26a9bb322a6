// "提现": balance and totals, the withdrawal request under the platform's limits, and the list of
// the user's withdrawals. Loads on opening, on "刷新", after a request and after the pay
// dialog closes; never on a timer.
import { useState } from "react";
import { moneyText } from "../../lib/withdraw";
import { useMounted } from "../../hooks/useMounted";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { PayBindDialog } from "../parts/PayBindDialog";
import type { SectionProps } from "../types";
import { WithdrawForm } from "./WithdrawForm";
import { WithdrawalHistory } from "./WithdrawalHistory";
import { useEarnings } from "./useEarnings";

export { SUCCESS_TEXT, SUCCESS_VISIBLE_MS } from "./WithdrawForm";

export default function EarningsSection(_props: SectionProps) {
  const mounted = useMounted();
  const earnings = useEarnings(mounted);
  const { summary, loading, pageError, load } = earnings;
  const [payOpen, setPayOpen] = useState(false);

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
        <ErrorBanner className="mt-4" onDismiss={earnings.clearPageError}>
          {pageError}
        </ErrorBanner>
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

      <WithdrawForm earnings={earnings} mounted={mounted} openPay={() => setPayOpen(true)} />
      <WithdrawalHistory list={earnings.list} />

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
