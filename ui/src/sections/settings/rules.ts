// Pure rules of the settings page: engine descriptions, stage labels, the row badge, the
// backend label and the machine card's amounts.
import { engineLabels } from "../../native";
import type { EnginePackageProgress, EngineStatus, GpuInfo } from "../../native";

// One label per engine type; the native tests hold its keys against the engine table.
const DESCRIPTIONS: Record<string, string> = engineLabels;

export function engineDescription(type: string): string {
  return Object.hasOwn(DESCRIPTIONS, type) ? DESCRIPTIONS[type] : "";
}

const STAGES: Record<string, string> = {
  detecting: "检测环境…",
  downloading: "下载中…",
  extracting: "解压中…",
  done: "安装完成 ✓",
  error: "安装失败",
};

export function stageLabel(stage: string): string {
  return Object.hasOwn(STAGES, stage) ? STAGES[stage] : stage;
}

export function updateAvailable(s: EngineStatus): boolean {
  return s.installed && s.buildNo != null && s.latestBuildNo != null && s.latestBuildNo > s.buildNo;
}

// What to do about an engine whose program the client refuses to run (see EngineStatus.refused).
export const REFUSAL_ADVICE = "去掉其他用户的写权限，或换一个目录";

export function engineBadge(
  s: EngineStatus,
  installing: boolean,
  progress: EnginePackageProgress | undefined,
): { text: string; className: string } {
  if (installing) return { text: "安装中", className: "badge-info" };
  if (progress?.stage === "error") return { text: "安装失败", className: "badge-danger" };
  if (s.installed && s.refused) return { text: "已拒绝运行", className: "badge-danger" };
  if (s.installed && s.buildNo == null) return { text: "已就位", className: "badge-info" };
  if (updateAvailable(s)) return { text: `可更新到 ${s.latestVersion ?? ""}`, className: "badge-warning" };
  if (s.installed) return { text: "已安装", className: "badge-success" };
  return { text: "未安装", className: "badge-muted" };
}

export function backendLabel(gpu: Pick<GpuInfo, "backend" | "cudaVersion">): string {
  switch (gpu.backend) {
    case "CudaV12":
      return gpu.cudaVersion ? `NVIDIA CUDA ${gpu.cudaVersion}` : "NVIDIA CUDA";
    case "Metal":
      return "Apple Metal";
    case "Vulkan":
      return "Vulkan";
    case "Cpu":
      return "CPU（无 GPU）";
    default:
      return String(gpu.backend);
  }
}

// An amount of the machine card: MiB as G with one decimal ("7.5 G").
export function gigabytesText(mib: number): string {
  return `${(Math.max(0, mib) / 1024).toFixed(1)} G`;
}

export const SEGMENT_COLOURS = ["var(--accent)", "#7c6cff", "#00b8d9", "#ff9f43", "#4ade80"];

// `part` as a percentage of `whole`, held to 0–100 (0 without a whole): a bar segment's width.
export function percentOf(part: number, whole: number): number {
  if (!(whole > 0) || !Number.isFinite(part)) return 0;
  return Math.min(100, Math.max(0, (part / whole) * 100));
}

export function oldDriverLine(gpu: Pick<GpuInfo, "cudaVersion" | "driverVersion">): string {
  return (
    `当前 CUDA ${gpu.cudaVersion ?? "未知"}` +
    (gpu.driverVersion ? `（驱动 ${gpu.driverVersion}）` : "") +
    "， Vulkan 模式可正常推理但性能低于 CUDA。 升级 NVIDIA 驱动至 527.41+ 后可启用 CUDA 12 模式。"
  );
}
