// The home page's work done: inferences by product, and the earnings tiles.
import { useState } from "react";
import { useNodeStore } from "../../stores/node";
import { useEarningsStore } from "../../stores/earnings";
import { orderProducts, productName, thousands, usageText, yuan } from "../../lib/home";

export function WorkDone() {
  const summary = useEarningsStore((s) => s.summary);
  const stats = useNodeStore((s) => s.inferenceStats);
  const dict = useNodeStore((s) => s.productDict);
  const [refreshing, setRefreshing] = useState(false);

  async function refresh() {
    setRefreshing(true);
    try {
      await Promise.all([
        useNodeStore.getState().refreshInferenceStats().catch(() => {}),
        useEarningsStore.getState().readSummary().catch(() => {}),
      ]);
    } finally {
      setRefreshing(false);
    }
  }

  const total = stats?.totalCount;
  return (
    <>
      <div className="mt-8 flex items-center justify-between">
        <div className="section-label">累计产出</div>
        <button type="button" className="btn btn-secondary" onClick={() => void refresh()}>
          刷新
        </button>
      </div>
      {refreshing ? (
        <div className="card mt-3 p-5 text-sm text-[var(--text-sub)]">加载中...</div>
      ) : (
        <div className="card mt-3 p-5" data-testid="work-done">
          <p className="text-sm">
            完成推理{" "}
            {/* None yet (or not read): in the secondary text's colour, read as easily as the line. */}
            <span
              className={total != null && total > 0 ? "text-grad font-semibold" : "font-semibold text-[var(--text-sub)]"}
              data-testid="total-count"
            >
              {thousands(total)}
            </span>{" "}
            次 · 按产品分列，干了什么活亮什么行
          </p>
          <ul className="mt-3 space-y-1">
            {orderProducts(stats, dict).map((p) => (
              <li key={p.productCode} className="flex items-center gap-3 text-xs" data-testid="product-line">
                <span className="w-28 truncate" title={productName(p.productCode, dict)}>
                  {productName(p.productCode, dict)}
                </span>
                <span className="flex-1 font-mono text-[var(--text-sub)]">
                  {thousands(p.successCount)} 次 · {usageText(p.billingUnit, p.usage)}
                </span>
                <span className="font-mono">¥ {p.earnings.toFixed(2)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="section-label mt-8">收益</div>
      {refreshing ? (
        <div className="card mt-3 p-5 text-sm text-[var(--text-sub)]">加载中...</div>
      ) : (
        <div className="mt-3 grid grid-cols-3 gap-3" data-testid="earnings-tiles">
          <Tile value={yuan(summary?.currentEarnings, 6)} caption="当前余额" />
          <Tile value={yuan(summary?.totalEarned, 6)} caption="累计收益" />
          <Tile value={yuan(summary?.totalWithdrawn, 2)} caption="已提现" />
        </div>
      )}
    </>
  );
}

function Tile({ value, caption }: { value: string; caption: string }) {
  return (
    <div className="card p-4">
      <div className="text-grad font-display text-lg font-semibold">{value}</div>
      <div className="mt-1 text-xs text-[var(--text-sub)]">{caption}</div>
    </div>
  );
}
