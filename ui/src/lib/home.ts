// Pure rules of the home dashboard and of the model rows it shares with the models page.
import type {
  CatalogModelInfo,
  EngineRow,
  InferenceStats,
  ProductUsageStat,
  RemoteProductInfo,
  SelfProbeResult,
  WsStatus,
} from "../native";
import { perRequestEngines } from "../native";
import type { VramForecast } from "./forecast";

export const LINK_LABELS: Record<WsStatus, { text: string; color: string }> = {
  connected: { text: "在线", color: "var(--success)" },
  connecting: { text: "连接中", color: "var(--warning)" },
  disconnected: { text: "离线", color: "var(--border-strong)" },
};

// A verdict of the platform that stands against the node: while it stands the node takes no
// work, whatever the link says, and the headline, the node badge and the sidebar dot say so.
export interface NodeFault {
  headline: string;
  badge: string;
  dotTitle: string;
}

export const REGISTER_FAULT: NodeFault = { headline: "注册未通过", badge: "未上线", dotTitle: "未共享：注册未通过" };
export const EVICTED_FAULT: NodeFault = { headline: "已被平台摘除", badge: "已下线", dotTitle: "未共享：已被平台摘除" };

// An eviction comes first: a registration rejected during its recovery is one step of it.
export function nodeFault(s: { registerError: string | null; evictedError: string | null }): NodeFault | null {
  if (s.evictedError) return EVICTED_FAULT;
  if (s.registerError) return REGISTER_FAULT;
  return null;
}

export const MODES = [
  { mode: "idle", title: "无感挂机（默认）", description: "显存占用低，挂机时游戏办公无感" },
  { mode: "full", title: "全力挂机", description: "并发路数拉满，吞吐最大化，机器会明显变卡" },
] as const;

// "1,234,567"; "—" for a missing or non-finite number.
export function thousands(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return "—";
  const neg = n < 0;
  const [int, frac] = String(Math.abs(n)).split(".");
  const grouped = int.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return (neg ? "-" : "") + grouped + (frac ? `.${frac}` : "");
}

// The usage of one product by its billing unit.
export function usageText(unit: string | null | undefined, usage: number): string {
  switch (unit) {
    case "token":
      return `${thousands(usage)} tokens`;
    case "char":
      return `${usage < 10_000 ? thousands(usage) : `${(usage / 10_000).toFixed(1)} 万`} 字符`;
    case "second":
      if (usage < 3_600) return `${Math.round(usage / 60)} 分钟`;
      if (usage < 86_400) return `${(usage / 3_600).toFixed(1)} 小时`;
      return `${(usage / 86_400).toFixed(1)} 天`;
    case "page":
      return `${usage} 页`;
    case "piece":
      return `${usage} 张`;
    default:
      return thousands(usage);
  }
}

// A memory amount of the forecast line: below 1024 MiB in M, from 1024 MiB on in G.
export function forecastAmount(mib: number): string {
  return mib < 1024 ? `${mib} M` : `${(mib / 1024).toFixed(1)} G`;
}

// The forecast line's text, or null for level "ok".
export function forecastText(f: VramForecast | null): { text: string; color: string } | null {
  if (!f || f.level === "ok") return null;
  const amounts = `：加载后预计 ${forecastAmount(f.afterMb)} / ${forecastAmount(f.totalMb)}`;
  return f.level === "over"
    ? { text: `⚠ 显存不足${amounts}`, color: "var(--danger)" }
    : { text: `⚠${amounts}，机器可能变卡`, color: "var(--warning)" };
}

// MiB as G with one decimal ("6.0G").
export function gib(mib: number): string {
  return `${(mib / 1024).toFixed(1)}G`;
}

export function productName(code: string, dict: readonly RemoteProductInfo[]): string {
  return dict.find((p) => p.code === code)?.displayName ?? code;
}

// The summary beside the link status.
export function statusSummary(s: {
  wsStatus: WsStatus;
  loadedEngines: readonly unknown[];
  activeTasks: number;
  externalLoadPaused: boolean;
  pendingCount: number;
}): string {
  if (s.wsStatus === "connected" || s.wsStatus === "connecting") {
    const parts: string[] = [];
    if (s.loadedEngines.length > 0) parts.push(`${s.loadedEngines.length} 个模型`);
    if (s.activeTasks > 0) parts.push(`${s.activeTasks} 路推理中`);
    if (s.externalLoadPaused) parts.push("已暂停接单（GPU 被其他程序占用）");
    return parts.join(" · ");
  }
  return s.pendingCount > 0 ? "引擎启动中..." : "未共享";
}

export interface ModelGroup {
  title: string;
  rows: CatalogModelInfo[];
}

// Local rows not running, one group per product of the dictionary in its order (empty ones
// dropped), then "其他" for codes the dictionary lacks.
export function groupByProduct(rows: readonly CatalogModelInfo[], dict: readonly RemoteProductInfo[]): ModelGroup[] {
  const groups: ModelGroup[] = [];
  for (const p of dict) {
    const g = rows.filter((r) => r.productCode === p.code);
    if (g.length > 0) groups.push({ title: p.displayName, rows: g });
  }
  const known = new Set(dict.map((p) => p.code));
  const other = rows.filter((r) => !known.has(r.productCode));
  if (other.length > 0) groups.push({ title: "其他", rows: other });
  return groups;
}

// Products of the statistics by their position in the dictionary; unknown codes last, in the
// order received.
export function orderProducts(stats: InferenceStats | null, dict: readonly RemoteProductInfo[]): ProductUsageStat[] {
  if (!stats) return [];
  const pos = (code: string) => {
    const i = dict.findIndex((p) => p.code === code);
    return i < 0 ? Number.MAX_SAFE_INTEGER : i;
  };
  return stats.products
    .map((p, i) => ({ p, i }))
    .sort((a, b) => pos(a.p.productCode) - pos(b.p.productCode) || a.i - b.i)
    .map((x) => x.p);
}

export type StepState = "done" | "active" | "waiting" | "error";
export interface Step {
  label: string;
  state: StepState;
  detail: string;
}

// An engine run per request is ready only once its self-probe has run.
const PROBE_BEFORE_READY: ReadonlySet<string> = new Set(perRequestEngines);

export function startupSteps(s: {
  pendingCount: number;
  loadedEngines: readonly EngineRow[];
  selfProbes: Readonly<Record<string, SelfProbeResult>>;
  wsStatus: WsStatus;
  nodeId: number | null;
  registerError: string | null;
}): Step[] {
  const has = (m: string) => Object.hasOwn(s.selfProbes, m);
  const loaded = s.loadedEngines;
  const ready =
    s.pendingCount === 0 &&
    loaded.length > 0 &&
    loaded.every((e) => !PROBE_BEFORE_READY.has(e.engineType) || has(e.model));
  const results = loaded.filter((e) => has(e.model)).map((e) => s.selfProbes[e.model]);
  const allProbed = loaded.length > 0 && results.length === loaded.length;
  const probeFailed = allProbed && results.some((r) => r.ok === false);
  const connected = s.wsStatus === "connected";

  let step2: Step;
  if (!ready) step2 = { label: "引擎自检：跑一次推理测试", state: "waiting", detail: "等待模型" };
  else if (!allProbed) step2 = { label: "引擎自检：跑一次推理测试", state: "active", detail: "实测首字延迟与速度…" };
  else if (probeFailed)
    step2 = { label: "引擎自检：跑一次推理测试", state: "error", detail: "自检未通过，未入池（卸载后重新加载）" };
  else if (results.length === 1) {
    const r = results[0];
    const speed = r.tokPerSec == null || !Number.isFinite(r.tokPerSec) ? "—" : String(Math.round(r.tokPerSec));
    const first = r.firstTokenMs == null ? "—" : String(r.firstTokenMs);
    step2 = { label: "引擎自检：跑一次推理测试", state: "done", detail: `${speed} tok/s · 首字 ${first}ms` };
  } else step2 = { label: "引擎自检：跑一次推理测试", state: "done", detail: `${results.length} 个模型完成` };

  let step4: Step;
  if (s.registerError) step4 = { label: "平台质量检测：服务端实测", state: "error", detail: "未通过" };
  else if (s.nodeId != null) step4 = { label: "平台质量检测：服务端实测", state: "done", detail: "已通过" };
  else if (connected) step4 = { label: "平台质量检测：服务端实测", state: "active", detail: "等待检测结果…" };
  else step4 = { label: "平台质量检测：服务端实测", state: "waiting", detail: "等待注册" };

  return [
    { label: "引擎与模型就位", state: ready ? "done" : "active", detail: ready ? "已就绪" : "引擎与模型就位中…" },
    step2,
    !allProbed
      ? { label: "向平台注册节点", state: "waiting", detail: "等待自检" }
      : connected
        ? { label: "向平台注册节点", state: "done", detail: "已发送" }
        : { label: "向平台注册节点", state: "active", detail: "连接平台中…" },
    step4,
    s.nodeId != null
      ? { label: "上线接单", state: "done", detail: "开始承接推理任务" }
      : { label: "上线接单", state: "waiting", detail: "等待检测通过" },
  ];
}

// Money: "¥ " and the amount with the given decimals, or "¥ —" without one.
export function yuan(n: number | null | undefined, digits: number): string {
  return n == null || !Number.isFinite(n) ? "¥ —" : `¥ ${n.toFixed(digits)}`;
}
