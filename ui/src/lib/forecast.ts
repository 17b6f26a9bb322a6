// The memory a model would need next to what the loaded models take already.
import type { CatalogModelInfo, MachineMetrics } from "../native";

export type ForecastLevel = "ok" | "warn" | "over";

export interface VramForecast {
  afterMb: number;
  totalMb: number;
  level: ForecastLevel;
}

export const FORECAST_WARN_RATIO = 0.85;

// `needMb`: the model's minVramMb; `loaded`: the catalog rows of the loaded models. No
// forecast before the first metrics sample.
export function vramForecast(
  needMb: number,
  metrics: MachineMetrics | null,
  loaded: readonly Pick<CatalogModelInfo, "minVramMb">[],
): VramForecast | null {
  if (!metrics) return null;
  const takenMb = loaded.reduce((sum, m) => sum + (m.minVramMb ?? 0), 0);
  const totalMb = metrics.gpuInfo.backend === "Cpu" ? metrics.memTotalMb : metrics.gpuInfo.vramMb;
  const afterMb = takenMb + needMb;
  let level: ForecastLevel = "ok";
  if (afterMb >= totalMb) level = "over";
  else if (afterMb >= FORECAST_WARN_RATIO * totalMb) level = "warn";
  return { afterMb, totalMb, level };
}
