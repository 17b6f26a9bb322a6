// The user's withdrawals: amount, state, time, and when it arrived or why it failed.
import type { WithdrawalList } from "../../native";
import { listTime, moneyText, withdrawalBadge } from "../../lib/withdraw";

export function WithdrawalHistory({ list }: { list: WithdrawalList | null }) {
  return (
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
  );
}
