// The settings page's machine card: the GPU and its backend, temperature and load, an old-driver
// warning, and bars of the VRAM (or unified memory) by loaded model, the CPU and the memory.
import type { GpuInfo, MachineMetrics } from "../../native";
import { useNodeStore } from "../../stores/node";
import { useMachineMetricsPolling } from "../../hooks/useMachineMetrics";
import { SEGMENT_COLOURS, backendLabel, gigabytesText, oldDriverLine, percentOf } from "./rules";

function Bar({ segments }: { segments: { width: number; colour: string; title: string }[] }) {
  return (
    <div className="mt-2 flex h-2 overflow-hidden rounded-full bg-[rgba(255,255,255,0.08)]">
      {segments.map((seg, i) => (
        <div key={i} className="h-full" title={seg.title} style={{ width: `${seg.width}%`, background: seg.colour }} />
      ))}
    </div>
  );
}

export function MachineCard({ gpu }: { gpu: GpuInfo | null }) {
  useMachineMetricsPolling();
  const metrics = useNodeStore((s) => s.machineMetrics);

  // The backend and memory after the GPU's name; the whole line is the tooltip of the cut one.
  const memory = gpu && gpu.vramMb > 0 ? `${Math.round(gpu.vramMb / 1024)} GB` : "共享内存";
  const gpuDetail = gpu ? ` · ${backendLabel(gpu)} · ${memory}` : "";
  const header = (
    <div className="flex items-center justify-between gap-3 text-sm">
      <div className="flex min-w-0 items-baseline gap-1.5">
        {gpu ? (
          <>
            <span className="shrink-0 text-[var(--success)]">●</span>
            <span className="min-w-0 truncate" title={gpu.model + gpuDetail}>
              {gpu.model}
              <span className="font-mono text-xs text-[var(--text-sub)]">{gpuDetail}</span>
            </span>
          </>
        ) : (
          <span className="text-[var(--text-muted)]">检测中…</span>
        )}
      </div>
      {metrics?.gpuTempC != null && (
        <span className="shrink-0 font-mono text-xs">
          {metrics.gpuTempC}°C{metrics.gpuUtil != null ? ` · GPU ${metrics.gpuUtil}%` : ""}
        </span>
      )}
    </div>
  );
  const warning =
    gpu && gpu.vendor === "NVIDIA" && gpu.backend === "Vulkan" ? (
      <div className="mt-3 rounded-lg border border-[var(--warning-border)] bg-[var(--warning-bg)] p-3 text-xs text-[var(--warning)]" data-testid="old-driver">
        <p>⚠ 驱动版本较旧，已自动切换为 Vulkan 模式</p>
        <p className="mt-1">{oldDriverLine(gpu)}</p>
      </div>
    ) : null;

  if (!metrics) {
    return (
      <div className="card mt-3 p-5" data-testid="machine-card">
        {header}
        {warning}
        <p className="mt-3 text-xs text-[var(--text-muted)]">资源采样中…</p>
      </div>
    );
  }

  const backend = metrics.gpuInfo.backend;

  const cpu = (
    <div className="flex-1" data-testid="cpu-block">
      <div className="flex justify-between text-xs">
        <span>CPU</span>
        <span className="font-mono">{metrics.cpuUtil}%</span>
      </div>
      <Bar segments={[{ width: percentOf(metrics.cpuUtil, 100), colour: "#ff9f43", title: `CPU ${metrics.cpuUtil}%` }]} />
    </div>
  );
  const mem = (
    <div className="flex-1" data-testid="mem-block">
      <div className="flex justify-between text-xs">
        <span>内存</span>
        <span className="font-mono">
          {gigabytesText(metrics.memUsedMb)} / {gigabytesText(metrics.memTotalMb)}
        </span>
      </div>
      <Bar
        segments={[
          { width: percentOf(metrics.memUsedMb, metrics.memTotalMb), colour: "var(--accent-2)", title: `内存已用 ${gigabytesText(metrics.memUsedMb)}` },
        ]}
      />
    </div>
  );

  return (
    <div className="card mt-3 p-5" data-testid="machine-card">
      {header}
      {warning}
      <VramBlock metrics={metrics} />
      <div className="mt-4 flex gap-6">
        {backend === "Metal" ? cpu : (
          <>
            {mem}
            {cpu}
          </>
        )}
      </div>
    </div>
  );
}

// The VRAM (unified memory on Metal, an estimate on Vulkan) by loaded model; nothing for a
// backend without such figures.
function VramBlock({ metrics }: { metrics: MachineMetrics }) {
  const models = useNodeStore((s) => s.models);
  const engines = useNodeStore((s) => s.loadedEngines);
  const backend = metrics.gpuInfo.backend;
  const vramMb = metrics.gpuInfo.vramMb;
  const seg: { width: number; colour: string; title: string }[] = [];
  let modelsSum = 0;
  for (const e of engines) {
    const row = models.find((m) => m.name === e.model);
    if (row?.minVramMb == null) continue;
    modelsSum += row.minVramMb;
    seg.push({
      width: percentOf(row.minVramMb, vramMb),
      colour: SEGMENT_COLOURS[seg.length % SEGMENT_COLOURS.length],
      title: `${e.model} 约 ${gigabytesText(row.minVramMb)}`,
    });
  }
  if (backend === "CudaV12" && metrics.vramUsedMb != null) {
    const rest = metrics.vramUsedMb - modelsSum;
    return (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>GPU 显存</span>
          <span className="font-mono">
            {gigabytesText(metrics.vramUsedMb)} / {gigabytesText(vramMb)}
          </span>
        </div>
        <Bar
          segments={[
            ...seg,
            { width: percentOf(rest, vramMb), colour: "rgba(255,255,255,0.18)", title: `其他占用 ${gigabytesText(Math.max(0, rest))}（引擎开销等）` },
          ]}
        />
      </div>
    );
  } else if (backend === "Metal") {
    const rest = metrics.memUsedMb - modelsSum;
    return (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>统一内存（CPU/GPU 共享）</span>
          <span className="font-mono">
            {gigabytesText(metrics.memUsedMb)} / {gigabytesText(metrics.memTotalMb)}
          </span>
        </div>
        <Bar
          segments={[
            ...seg,
            { width: percentOf(rest, metrics.memTotalMb), colour: "rgba(255,255,255,0.18)", title: `系统与其他应用约 ${gigabytesText(Math.max(0, rest))}` },
          ]}
        />
        <p className="mt-1 text-xs text-[var(--text-muted)]">统一内存口径：已用含系统与其他应用</p>
      </div>
    );
  } else if (backend === "Vulkan") {
    return (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>显存（估算）</span>
          <span className="font-mono">
            模型约占 {gigabytesText(modelsSum)} / {gigabytesText(vramMb)}
          </span>
        </div>
        <Bar segments={seg} />
        <p className="mt-1 text-xs text-[var(--text-muted)]">此显卡无实测数据源，占用为模型估算</p>
      </div>
    );
  }
  return null;
}
