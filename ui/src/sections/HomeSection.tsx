// "首页": the node's dashboard. Polls while shown: the node status every 5 s, the statistics
// and earnings every 30 s, the machine metrics every 5 s.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, installLatestUpdate, invoke } from "../native";
import type { CatalogModelInfo, ConcurrencyMode, EarningsSummary } from "../native";
import { useNodeStore } from "../stores/node";
import { usePolling } from "../hooks/usePolling";
import { useMachineMetricsPolling } from "../hooks/useMachineMetrics";
import { clampPercent } from "../lib/format";
import { evictionHint, registerHint } from "../lib/hints";
import {
  LINK_LABELS,
  MODES,
  nodeFault,
  gib,
  groupByProduct,
  orderProducts,
  productName,
  startupSteps,
  statusSummary,
  thousands,
  usageText,
  yuan,
} from "../lib/home";
import type { Step } from "../lib/home";
import { InstallBanner } from "./parts/InstallBanner";
import { ForecastLine, ProbeStatusLine, UnloadableReason, fitBorder } from "./parts/ModelLines";
import type { SectionProps } from "./types";

export const STATUS_POLL_MS = 5_000;
export const STATS_POLL_MS = 30_000;

export default function HomeSection(_props: SectionProps) {
  const [summary, setSummary] = useState<EarningsSummary | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const readSummary = useCallback(async () => {
    try {
      const s = await invoke("get_earnings_summary");
      if (alive.current) setSummary(s);
    } catch {
      // the previous value stays
    }
  }, []);

  useEffect(() => {
    const st = useNodeStore.getState();
    void st.refreshModels().catch(() => {});
    void st.refreshProductDict().catch(() => {});
  }, []);
  usePolling(() => useNodeStore.getState().refreshStatus(), STATUS_POLL_MS);
  usePolling(() => Promise.all([useNodeStore.getState().refreshInferenceStats(), readSummary()]), STATS_POLL_MS);
  useMachineMetricsPolling();

  const showStartup = useNodeStore(
    (s) =>
      s.node_id == null && (s.loaded_engines.length > 0 || Object.keys(s.pendingModels).length > 0 || !!s.register_error),
  );
  const error = useNodeStore((s) => s.error);

  return (
    <div className="mx-auto max-w-5xl p-8" data-section="home">
      <InstallBanner />
      <StatusCard />
      <ModelsCard />
      {showStartup && <StartupCard />}
      {error && (
        <div
          className="mt-4 cursor-pointer rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] px-4 py-2 text-sm text-[var(--danger)]"
          role="alert"
          onClick={() => useNodeStore.getState().clearError()}
        >
          {error}
        </div>
      )}
      <ModeSwitch />
      <WorkDone summary={summary} readSummary={readSummary} />
    </div>
  );
}

function StatusCard() {
  const s = useNodeStore();
  const pendingCount = Object.keys(s.pendingModels).length;
  const link = LINK_LABELS[s.ws_status] ?? LINK_LABELS.disconnected;
  const fault = nodeFault(s);
  const color = fault ? "var(--danger)" : link.color;
  const connected = s.ws_status === "connected";
  const [updateText, setUpdateText] = useState<string | null>(null);
  const [updateError, setUpdateError] = useState<string | null>(null);

  async function runUpdate() {
    setUpdateError(null);
    setUpdateText("检查更新中...");
    try {
      await installLatestUpdate((p) => {
        if (p.phase === "downloading" && p.total > 0) setUpdateText(`下载中 ${Math.round((p.downloaded / p.total) * 100)}%`);
        else if (p.phase === "installing") setUpdateText("安装中...");
      });
    } catch (e) {
      setUpdateText(null);
      setUpdateError(errorText(e));
    }
  }

  const summary = statusSummary({ ...s, pendingCount });
  const registerCodeHint = registerHint(s.register_code);
  const evictedCodeHint = evictionHint(s.evicted_code);

  return (
    <div
      className="card p-5"
      style={{
        borderLeft: `3px solid ${color}`,
        borderColor: connected ? "var(--border-bright)" : undefined,
        borderLeftColor: color,
        borderRadius: "1rem",
      }}
      data-testid="status-card"
    >
      <div className="flex flex-wrap items-center gap-3">
        <span
          className={`inline-block h-2.5 w-2.5 rounded-full${connected && !fault ? " breathe" : ""}`}
          style={{ background: color }}
          data-testid="status-dot"
        />
        {s.node_id != null && (
          <span className={`badge ${fault ? "badge-danger" : "badge-info"}`} data-testid="node-badge">
            NODE #{s.node_id}
            {fault && ` · ${fault.badge}`}
          </span>
        )}
        {fault ? (
          <>
            <span className="font-semibold text-[var(--danger)]" data-testid="status-headline">
              {fault.headline}
            </span>
            <span className="text-xs text-[var(--text-muted)]">连接：{link.text}</span>
          </>
        ) : (
          <span className="font-semibold" data-testid="status-headline">
            {link.text}
          </span>
        )}
        <span className="font-mono text-xs text-[var(--text-sub)]" data-testid="status-summary">
          {summary}
        </span>
        {s.loaded_engines.length > 0 && (
          <button
            type="button"
            className="btn btn-stop ml-auto"
            disabled={s.stoppingNode}
            onClick={() => void s.stopNode()}
          >
            <span className="btn-stop-dot" />
            {s.stoppingNode ? "停止中..." : "停止共享"}
          </button>
        )}
      </div>

      {s.register_error && (
        <div className="mt-4 rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] p-4 text-sm" data-testid="register-box">
          <p className="text-[var(--danger)]">{s.register_error}</p>
          {s.register_detail && <p className="mt-1 font-mono text-xs text-[var(--text-sub)]">{s.register_detail}</p>}
          {registerCodeHint && <p className="mt-1 text-xs">{registerCodeHint}</p>}
          {updateError && <p className="mt-1 text-xs text-[var(--danger)]">{updateError}</p>}
          <div className="mt-3 flex gap-2">
            {/* While it runs the button carries the progress: disabled, but read at full strength. */}
            <button
              type="button"
              className={`btn btn-secondary${updateText !== null ? " cursor-progress opacity-100" : ""}`}
              disabled={updateText !== null}
              onClick={() => void runUpdate()}
              data-testid="update-action"
            >
              {updateText ?? "检查更新"}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              disabled={s.registerRetrying || !connected}
              onClick={() => void s.retryRegister()}
            >
              重试
            </button>
          </div>
        </div>
      )}

      {s.evicted_error && (
        <div className="mt-4 rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] p-4 text-sm" data-testid="evicted-box">
          <p className="text-[var(--danger)]">节点已被平台摘除：{s.evicted_error}</p>
          {s.evicted_detail && <p className="mt-1 font-mono text-xs text-[var(--text-sub)]">{s.evicted_detail}</p>}
          {s.recovery_attempt != null && (
            <p className="mt-1 text-xs text-[var(--info)]">
              自动恢复中·第 {s.recovery_attempt} 轮（引擎自检 + 重新注册，成功后自动恢复共享）
            </p>
          )}
          {s.recovery_failed_message && <p className="mt-1 text-xs text-[var(--danger)]">{s.recovery_failed_message}</p>}
          {evictedCodeHint && <p className="mt-1 text-xs">{evictedCodeHint}</p>}
        </div>
      )}
    </div>
  );
}

function ModelsCard() {
  const models = useNodeStore((s) => s.models);
  const engines = useNodeStore((s) => s.loaded_engines);
  const dict = useNodeStore((s) => s.product_dict);
  const { local, running, waitingGroups, waitingCount, loadedRows } = useMemo(() => {
    const local = models.filter((m) => m.localExists);
    const names = new Set(engines.map((e) => e.model));
    const running = local.filter((m) => names.has(m.name));
    const waiting = local.filter((m) => !names.has(m.name));
    return {
      local,
      running,
      waitingGroups: groupByProduct(waiting, dict),
      waitingCount: waiting.length,
      loadedRows: models.filter((m) => names.has(m.name)),
    };
  }, [models, engines, dict]);

  return (
    <div className="card mt-4 p-5" data-testid="models-card">
      <p className="text-sm">
        模型 <b>{local.length}</b> 个 · 可同时加载多个，内存/显存足够即可
      </p>
      {local.length === 0 ? (
        <p className="mt-3 text-sm text-[var(--text-sub)]">未找到已下载的模型 — 请前往「模型」页面下载模型</p>
      ) : (
        <div className="mt-3 max-h-[520px] space-y-2 overflow-y-auto">
          {running.length > 0 && (
            <>
              <p className="text-xs">
                <span className="text-[var(--success)]">●</span> 运行中 <b>{running.length}</b> 个
              </p>
              {running.map((m) => (
                <HomeModelRow key={m.name} row={m} running loadedRows={loadedRows} />
              ))}
            </>
          )}
          {waitingCount > 0 && (
            <>
              <p className="text-xs">
                ○ 待加载 <b>{waitingCount}</b> 个
              </p>
              {waitingGroups.map((g) => (
                <div key={g.title}>
                  <p className="mt-2 text-xs text-[var(--text-sub)]">
                    {g.title} <b>{g.rows.length}</b> 个
                  </p>
                  {g.rows.map((m) => (
                    <HomeModelRow key={m.name} row={m} running={false} loadedRows={loadedRows} />
                  ))}
                </div>
              ))}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function HomeModelRow({ row, running, loadedRows }: { row: CatalogModelInfo; running: boolean; loadedRows: CatalogModelInfo[] }) {
  const engine = useNodeStore((s) => s.loaded_engines.find((e) => e.model === row.name));
  const pending = useNodeStore((s) => Object.hasOwn(s.pendingModels, row.name));

  function load() {
    const st = useNodeStore.getState();
    const current = st.models.find((m) => m.name === row.name);
    if (!current) return;
    if (!st.ensureEngineReady(current.engineType)) return;
    st.loadModel(current.name, current.files, current.engineType).catch(() => {});
  }

  return (
    <div className={`sunken mt-2 p-3 ${fitBorder(row)}`} data-testid="home-model-row">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium">{row.name}</div>
          <div className="truncate text-xs text-[var(--text-sub)]" title={row.description}>
            {row.description}
          </div>
        </div>
        {engine && (
          <div className="flex items-center gap-2">
            <div className="h-1.5 w-24 min-w-24 overflow-hidden rounded-full bg-[#ffffff14]">
              <div
                className="h-full bg-[image:var(--accent-grad)]"
                style={{
                  width: `${clampPercent(engine.effectiveConcurrency > 0 ? (engine.activeTasks / engine.effectiveConcurrency) * 100 : 0)}%`,
                }}
              />
            </div>
            <span className="font-mono text-xs">
              {engine.activeTasks}/{engine.effectiveConcurrency} 路
            </span>
          </div>
        )}
        {running ? (
          <button
            type="button"
            className="btn btn-secondary"
            disabled={pending}
            onClick={() => void useNodeStore.getState().unloadModel(row.name).catch(() => {})}
          >
            {pending ? "卸载中…" : "卸载"}
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={pending} onClick={load}>
            {pending ? "加载中…" : "加载"}
          </button>
        )}
      </div>
      {row.minVramMb != null && (
        <p className="mt-1 text-xs text-[var(--text-sub)]">
          加载需占用 <b>{gib(row.minVramMb)}</b> 显存
        </p>
      )}
      <ProbeStatusLine model={row.name} running={running} />
      <UnloadableReason row={row} />
      {!running && <ForecastLine row={row} loadedRows={loadedRows} />}
    </div>
  );
}

const MARKS: Record<Step["state"], { mark: string; className: string }> = {
  done: { mark: "✓", className: "text-[var(--success)]" },
  active: { mark: "●", className: "text-[var(--accent)] breathe rounded-full" },
  waiting: { mark: "○", className: "text-[var(--text-muted)]" },
  error: { mark: "⚠", className: "text-[var(--danger)]" },
};

function StartupCard() {
  const s = useNodeStore();
  const steps = startupSteps({ ...s, pendingCount: Object.keys(s.pendingModels).length });
  const done = steps.filter((x) => x.state === "done").length;
  return (
    <div className="card mt-4 p-5" data-testid="startup-card">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">启动进度</span>
        <span className="font-mono text-xs" data-testid="startup-count">
          {done}/5
        </span>
      </div>
      <ol className="mt-3 space-y-2">
        {steps.map((st) => (
          <li key={st.label} className="flex items-center gap-3 text-sm" data-state={st.state}>
            <span
              className={`inline-flex h-4 w-4 shrink-0 items-center justify-center ${MARKS[st.state].className}`}
              data-testid="step-mark"
            >
              {MARKS[st.state].mark}
            </span>
            <span className={st.state === "waiting" ? "text-[var(--text-muted)]" : ""}>{st.label}</span>
            <span className="ml-auto truncate font-mono text-xs text-[var(--text-sub)]">{st.detail}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

function ModeSwitch() {
  const mode = useNodeStore((s) => s.concurrencyMode);
  const switching = useNodeStore((s) => s.modeSwitching);
  const success = useNodeStore((s) => s.modeSwitchSuccess);
  const modeError = useNodeStore((s) => s.modeError);
  const unsaved = useNodeStore((s) => s.modeUnsaved);
  const currentTitle = MODES.find((m) => m.mode === mode)?.title ?? "";
  return (
    <div className="mt-8">
      <div className="section-label">挂机模式</div>
      <div className="mt-3 grid grid-cols-2 gap-3">
        {MODES.map((m) => {
          const current = m.mode === mode;
          return (
            <button
              key={m.mode}
              type="button"
              className="rounded-xl border p-4 text-left disabled:cursor-default"
              style={{
                borderColor: current ? "var(--border-bright)" : "var(--border)",
                background: current ? "rgba(94,124,255,0.08)" : "var(--card-sunken)",
              }}
              disabled={switching || current}
              onClick={() => void useNodeStore.getState().switchConcurrencyMode(m.mode as ConcurrencyMode)}
            >
              <div className="font-medium" style={{ color: current ? "var(--accent)" : undefined }}>
                {m.title}
              </div>
              <div className="mt-1 text-xs text-[var(--text-sub)]">{m.description}</div>
            </button>
          );
        })}
      </div>
      {switching && <p className="mt-2 text-xs text-[var(--info)]">切换中：等待在途请求完成并重启引擎，最多约 30 秒…</p>}
      {unsaved && !switching && (
        <p className="mt-2 text-xs text-[var(--warning)]">
          已切换为「{currentTitle}」并已生效，但未能保存到磁盘（磁盘空间可能不足）；磁盘有空间后会自动重新保存
        </p>
      )}
      {success && !unsaved && !switching && <p className="mt-2 text-xs text-[var(--success)]">已切换为「{currentTitle}」</p>}
      {modeError && (
        <div
          className="mt-2 cursor-pointer rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] px-3 py-2 text-xs text-[var(--danger)]"
          onClick={() => useNodeStore.getState().clearModeError()}
        >
          切换失败：{modeError}
        </div>
      )}
    </div>
  );
}

function WorkDone({ summary, readSummary }: { summary: EarningsSummary | null; readSummary: () => Promise<void> }) {
  const stats = useNodeStore((s) => s.inference_stats);
  const dict = useNodeStore((s) => s.product_dict);
  const [refreshing, setRefreshing] = useState(false);

  async function refresh() {
    setRefreshing(true);
    try {
      await Promise.all([useNodeStore.getState().refreshInferenceStats().catch(() => {}), readSummary()]);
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
            <span
              className={total != null && total > 0 ? "text-grad font-semibold" : ""}
              style={total != null && total > 0 ? undefined : { color: "var(--border-strong)" }}
              data-testid="total-count"
            >
              {thousands(total)}
            </span>{" "}
            次 · 按产品分列，干了什么活亮什么行
          </p>
          <ul className="mt-3 space-y-1">
            {orderProducts(stats, dict).map((p) => (
              <li key={p.productCode} className="flex items-center gap-3 text-xs" data-testid="product-line">
                <span className="w-28 truncate">{productName(p.productCode, dict)}</span>
                <span className="flex-1 font-mono text-[var(--text-sub)]">
                  {p.successCount} 次 · {usageText(p.billingUnit, p.usage)}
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
