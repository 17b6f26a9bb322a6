// Lines of a model row shared by the home and models pages: the probe status line, the VRAM
// forecast line and the refusal of its files.
import { useNodeStore } from "../../stores/node";
import { refusalStep, refusedOnDisk } from "../../lib/refusal";
import { probeHint } from "../../lib/hints";
import { forecastText } from "../../lib/home";
import { vramForecast } from "../../lib/forecast";
import type { CatalogModelInfo } from "../../native";

export function ProbeStatusLine({ model, running }: { model: string; running: boolean }) {
  const probe = useNodeStore((s) => (Object.hasOwn(s.selfProbes, model) ? s.selfProbes[model] : undefined));
  const verdict = useNodeStore((s) => (Object.hasOwn(s.modelProbeStates, model) ? s.modelProbeStates[model] : undefined));
  if (probe && probe.ok === false) {
    return <p className="mt-1 text-xs text-[var(--danger)]">⚠ 本地自检未通过：建议卸载后重新加载</p>;
  }
  if (!running) return null;
  if (!verdict) return <span className="badge badge-muted mt-1 inline-block">质检中…</span>;
  if (verdict.passed) return null;
  const hint = probeHint(verdict.code) ?? "建议卸载";
  return (
    <p className="mt-1 text-xs text-[var(--danger)]" title={verdict.detail || verdict.code || undefined}>
      ⚠ 平台质检未通过：{verdict.message ?? ""}。{hint}
    </p>
  );
}

// The forecast of loading `row` next to the rows that are loaded already; nothing without
// metrics, without the row's need, or when it fits.
export function ForecastLine({ row, loadedRows }: { row: CatalogModelInfo; loadedRows: readonly CatalogModelInfo[] }) {
  const metrics = useNodeStore((s) => s.machineMetrics);
  if (!metrics || row.minVramMb == null) return null;
  const line = forecastText(vramForecast(row.minVramMb, metrics, loadedRows));
  if (!line) return null;
  return (
    <p className="mt-1 text-xs" style={{ color: line.color }}>
      {line.text}
    </p>
  );
}

// The 3-pixel left border of a row by its fit verdict; none while its files are refused, which
// it cannot be loaded with whatever its fit.
export function fitBorder(row: CatalogModelInfo): string {
  if (refusedOnDisk(row)) return "";
  if (row.fit?.verdict === "ok") return "border-l-[3px] border-l-[var(--success)]";
  if (row.fit?.verdict === "unloadable") return "border-l-[3px] border-l-[var(--danger)]";
  return "";
}

export function UnloadableReason({ row }: { row: CatalogModelInfo }) {
  if (row.fit?.verdict !== "unloadable" || !row.fit.reasonUser) return null;
  return (
    <p className="mt-1 text-xs text-[var(--danger)]" title={row.fit.reasonTech}>
      ⚠ {row.fit.reasonUser}
    </p>
  );
}

// Why the model's files on disk are refused, and what mends them.
export function RefusedLines({ row, onModelsPage }: { row: CatalogModelInfo; onModelsPage: boolean }) {
  if (!row.localExists || row.refused == null) return null;
  return (
    <div className="mt-1 text-xs">
      <p className="text-[var(--danger)] wrap-anywhere" data-testid="refused-line">
        ⚠ {row.refused}
      </p>
      <p className="mt-0.5 text-[var(--text-sub)]" data-testid="refused-step">
        {refusalStep(row.refusedKind, onModelsPage)}
      </p>
    </div>
  );
}
