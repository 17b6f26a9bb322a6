// Engines that catalog models need and that are not installed.
import type { CatalogModelInfo } from "../native";

export interface EngineInstallState {
  installed: boolean;
  displayName: string;
}

export interface MissingEngine {
  engineType: string;
  displayName: string;
}

export function missingEngines(
  models: readonly Pick<CatalogModelInfo, "engineType">[],
  statuses: Readonly<Record<string, EngineInstallState>>,
): MissingEngine[] {
  const seen = new Set<string>();
  const out: MissingEngine[] = [];
  for (const m of models) {
    if (seen.has(m.engineType)) continue;
    seen.add(m.engineType);
    const s = Object.hasOwn(statuses, m.engineType) ? statuses[m.engineType] : undefined;
    if (s && !s.installed) out.push({ engineType: m.engineType, displayName: s.displayName });
  }
  return out;
}
