// Pure rules of the models page: the card's status badge, the progress box and the price line.
import { silentFailures } from "../../native";
import { refusedOnDisk } from "../../lib/refusal";
import type { CatalogModelInfo, ModelDownloadProgress, PriceInfo } from "../../native";

export interface CardFlags {
  downloading: boolean;
  paused: boolean;
  failed: boolean;
  // The download has just finished: the files are on disk, though the catalog row that says so
  // is still being read again.
  done: boolean;
  starting: boolean;
}

export function cardFlags(state: ModelDownloadProgress | undefined, starting: boolean): CardFlags {
  const stage = state?.stage;
  return {
    downloading: stage === "downloading" || stage === "resuming",
    paused: stage === "paused",
    failed: stage === "error",
    done: stage === "done",
    starting,
  };
}

export function modelBadge(row: CatalogModelInfo, f: CardFlags): { text: string; className: string } {
  if (row.loaded) return { text: "已加载", className: "badge-success" };
  if (f.downloading) return { text: row.needsDownload ? "下载中" : "安装引擎中", className: "badge-info" };
  if (f.paused) return { text: "已暂停", className: "badge-warning" };
  if (f.failed) return { text: "下载失败", className: "badge-danger" };
  if (row.localExists && row.refused) return { text: "已拒绝", className: "badge-danger" };
  if (row.localExists || f.done) return { text: row.needsDownload ? "已下载" : "已就绪", className: "badge-info" };
  if (f.starting) return { text: "准备中", className: "badge-muted" };
  return { text: row.needsDownload ? "未下载" : "引擎未安装", className: "badge-muted" };
}

// "refused": the files on disk are refused, so the card offers no 加载 (only 删除).
export type CardButtons = "downloading" | "resumable" | "fetch" | "load" | "refused" | "unload" | "none";

// Which set of buttons a card offers.
export function cardButtons(row: CatalogModelInfo, f: CardFlags): CardButtons {
  if (row.loaded) return "unload";
  if (f.downloading) return "downloading";
  if (f.paused || f.failed) return "resumable";
  if (!row.localExists && !f.done) return "fetch";
  if (refusedOnDisk(row)) return "refused";
  return "load";
}

const STAGE_LABELS: Record<string, string> = {
  error: "下载失败",
  paused: "下载已暂停",
  resuming: "继续下载中",
  cancelled: "下载已取消",
  done: "下载完成",
};

export function progressLabel(stage: string): string {
  return Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : "下载中";
}

export function progressColour(stage: string): string {
  if (stage === "error") return "var(--danger)";
  if (stage === "paused") return "var(--warning)";
  if (stage === "done") return "var(--success)";
  return "var(--accent-grad)";
}

const mb = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MB`;

export function progressFootnote(row: Pick<CatalogModelInfo, "needsDownload" | "sizeMb">, s: ModelDownloadProgress): string {
  if (s.stage === "error") return s.message || "网络波动或文件写入失败";
  if (s.stage === "cancelled") return "任务已取消，临时分片已清理";
  if (!row.needsDownload) return "引擎包下载中，完成后即可加载";
  const total = s.totalBytes > 0 ? s.totalBytes : row.sizeMb * 1024 * 1024;
  return `${mb(s.downloadedBytes || 0)} / ${mb(total)}`;
}

export function price(n: number): string {
  return n >= 0.1 ? n.toFixed(2) : n.toFixed(3);
}

export interface PriceLine {
  token: boolean;
  input: string;
  output: string;
  unit: string;
}

export function priceLine(prices: readonly PriceInfo[]): PriceLine | null {
  if (prices.length === 0) return null;
  const p = prices[0];
  return {
    token: p.billingUnit === "token",
    input: price(p.inputPrice),
    output: price(p.outputPrice),
    unit: p.billingUnitDisplayName ?? "",
  };
}

export const LOCKING_STAGES = new Set(["downloading", "resuming", "paused"]);
// The rejections of a download that was paused or cancelled: no error for the page. The native
// side rejects with exactly these texts; its tests hold them against silentFailures.json.
export const SILENT_FAILURES: readonly string[] = Object.values(silentFailures.modelDownload);
export const CANCEL_TEXT = "确定取消该模型下载吗？已下载的临时分片会被清理。";
export const CLEANUP_TEXT = "确定清理该模型的残留文件吗？临时分片将被删除。";
export const deleteText = (name: string) => `确认删除本地模型 "${name}" 吗？`;
