// "设置": the machine card, the engine directory, the engine runtimes with install, update,
// retry and delete, and the client version with the application update.
import { useCallback, useEffect, useRef, useState } from "react";
import { checkForUpdate, errorText, installUpdate, invoke, subscribe } from "../native";
import type { AppUpdate, EnginePackageProgress, EngineStatus, GpuInfo } from "../native";
import { useNodeStore } from "../stores/node";
import { useHandoffStore } from "../stores/handoff";
import { useMachineMetricsPolling } from "../hooks/useMachineMetrics";
import {
  SEGMENT_COLOURS,
  amountG,
  backendLabel,
  engineBadge,
  engineDescription,
  oldDriverLine,
  pct,
  stageLabel,
  updateAvailable,
} from "../lib/settings";
import type { SectionProps } from "./types";

export const PROGRESS_DONE_KEEP_MS = 2_000;

type Flags = Record<string, true>;
const withFlag = (m: Flags, k: string): Flags => ({ ...m, [k]: true });
const withoutFlag = (m: Flags, k: string): Flags => {
  const next = { ...m };
  delete next[k];
  return next;
};

export default function SettingsSection(_props: SectionProps) {
  const [engineDir, setEngineDir] = useState("");
  const [configRead, setConfigRead] = useState(false);
  const [statuses, setStatuses] = useState<EngineStatus[]>([]);
  const [gpu, setGpu] = useState<GpuInfo | null>(null);
  const [installing, setInstalling] = useState<Flags>({});
  const [progress, setProgress] = useState<Record<string, EnginePackageProgress>>({});
  const [deleting, setDeleting] = useState<Flags>({});
  const [version, setVersion] = useState("");
  const alive = useRef(true);
  const progressRef = useRef(progress);
  progressRef.current = progress;
  const doneTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const readStatuses = useCallback(async () => {
    try {
      const rows = await invoke("get_engine_statuses");
      if (alive.current) setStatuses(Array.isArray(rows) ? rows : []);
    } catch (e) {
      console.error("获取引擎状态失败", e);
    }
  }, []);

  const install = useCallback(
    async (type: string) => {
      console.log("[engine-install] install start:", type);
      setInstalling((m) => withFlag(m, type));
      const started: EnginePackageProgress = { engineType: type, percent: 0, stage: "detecting" };
      setProgress((m) => ({ ...m, [type]: started }));
      try {
        await invoke("download_engine", { engineType: type });
        if (alive.current) await readStatuses();
      } catch (e) {
        // The native side reports most failures as an "error" payload; one that did not (an
        // engine type it does not know) is shown here rather than leaving "detecting" for ever.
        if (alive.current) {
          setProgress((m) =>
            m[type]?.stage === "error" ? m : { ...m, [type]: { engineType: type, percent: -1, stage: "error", message: errorText(e) } },
          );
        }
      } finally {
        if (alive.current) setInstalling((m) => withoutFlag(m, type));
      }
    },
    [readStatuses],
  );

  useEffect(() => {
    alive.current = true;
    const timers = doneTimers.current;
    invoke("get_app_version").then(
      (v) => alive.current && setVersion(v),
      () => {},
    );
    invoke("get_config").then(
      (c) => {
        if (!alive.current) return;
        setEngineDir(c?.engineDir ?? "");
        setConfigRead(true);
      },
      () => {},
    );
    invoke("detect_gpu").then(
      (g) => alive.current && setGpu(g),
      () => {},
    );
    void readStatuses();
    for (const type of useHandoffStore.getState().consume()) void install(type);
    const unsubscribe = subscribe("download-progress", (p) => {
      if (!alive.current) return;
      setProgress((m) => ({ ...m, [p.engineType]: p }));
      if (p.stage === "done" || p.stage === "error") void readStatuses();
      if (p.stage === "done") {
        const t = setTimeout(() => {
          timers.delete(t);
          setProgress((m) => (m[p.engineType] === p ? withoutKey(m, p.engineType) : m));
        }, PROGRESS_DONE_KEEP_MS);
        timers.add(t);
      }
    });
    return () => {
      alive.current = false;
      unsubscribe();
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
  }, [readStatuses, install]);

  // The engine directory is saved whenever it changes once the configuration is read.
  useEffect(() => {
    if (!configRead || engineDir === "") return;
    invoke("save_config_cmd", { modelsDir: "", engineDir }).then(
      () => readStatuses(),
      (e) => console.error("保存引擎目录失败", e),
    );
  }, [configRead, engineDir, readStatuses]);

  async function update(type: string) {
    setInstalling((m) => withFlag(m, type));
    setProgress((m) => ({ ...m, [type]: { engineType: type, percent: 0, stage: "detecting" } }));
    let failure: string | null = null;
    try {
      await invoke("update_engine", { engineType: type });
    } catch (e) {
      failure = errorText(e);
    }
    if (!alive.current) return;
    // No progress events come with an update: its end closes the box, its failure shows in it.
    setProgress((m) =>
      failure === null ? withoutKey(m, type) : { ...m, [type]: { engineType: type, percent: -1, stage: "error", message: failure } },
    );
    setInstalling((m) => withoutFlag(m, type));
    await readStatuses();
  }

  async function remove(s: EngineStatus) {
    const ok = await invoke("plugin:dialog|message", {
      message: `确认删除 ${s.displayName} 引擎？删除后需重新安装才能继续共享`,
      title: "确认删除",
      kind: "warning",
      buttons: "OkCancel",
    }).catch(() => false);
    if (ok !== true || !alive.current) return;
    setDeleting((m) => withFlag(m, s.engineType));
    try {
      await invoke("delete_engine", { engineType: s.engineType });
    } catch (e) {
      await invoke("plugin:dialog|message", { message: errorText(e), kind: "error" }).catch(() => {});
    } finally {
      if (alive.current) {
        setDeleting((m) => withoutFlag(m, s.engineType));
        await readStatuses();
      }
    }
  }

  async function pickDir() {
    try {
      const chosen = await invoke("plugin:dialog|open", { directory: true, multiple: false, title: "选择引擎所在目录" });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (dir && alive.current) setEngineDir(dir);
    } catch {
      // nothing chosen
    }
  }

  async function defaultDir() {
    try {
      const paths = await invoke("get_default_paths");
      if (!alive.current) return;
      if (paths.engineDir === engineDir) await readStatuses();
      else setEngineDir(paths.engineDir);
    } catch {
      // the shown directory stays
    }
  }

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="settings">
      <h1 className="font-display text-2xl font-semibold">设置</h1>

      <div className="section-label mt-6">机器状态</div>
      <MachineCard gpu={gpu} />

      <div className="section-label mt-8">引擎目录</div>
      <div className="card mt-3 p-5">
        <div className="flex items-center gap-3">
          <div
            className="sunken min-w-0 flex-1 truncate px-3 py-2 font-mono text-xs"
            title={engineDir || undefined}
            data-testid="engine-dir"
          >
            {engineDir || <span className="text-[var(--text-muted)]">未选择</span>}
          </div>
          <button type="button" className="btn btn-secondary shrink-0" onClick={() => void pickDir()}>
            选择目录
          </button>
          <button type="button" className="btn btn-secondary shrink-0" onClick={() => void defaultDir()}>
            恢复默认
          </button>
        </div>
        <p className="mt-2 text-xs text-[var(--text-sub)]">自选目录时，llama.cpp 大模型引擎由你自行管理，不再自动升级</p>
      </div>

      <div className="section-label mt-8">引擎运行时</div>
      <div className="card mt-3 p-5" data-testid="engines">
        {statuses.map((s, i) => (
          <EngineRowView
            key={s.engineType}
            s={s}
            first={i === 0}
            installing={Object.hasOwn(installing, s.engineType)}
            deleting={Object.hasOwn(deleting, s.engineType)}
            progress={Object.hasOwn(progress, s.engineType) ? progress[s.engineType] : undefined}
            onInstall={() => void install(s.engineType)}
            onUpdate={() => void update(s.engineType)}
            onDelete={() => void remove(s)}
          />
        ))}
      </div>

      <div className="section-label mt-8">客户端信息</div>
      <ClientCard version={version} />
    </div>
  );
}

function withoutKey<V>(m: Record<string, V>, k: string): Record<string, V> {
  const next = { ...m };
  delete next[k];
  return next;
}

function EngineRowView(props: {
  s: EngineStatus;
  first: boolean;
  installing: boolean;
  deleting: boolean;
  progress: EnginePackageProgress | undefined;
  onInstall(): void;
  onUpdate(): void;
  onDelete(): void;
}) {
  const { s, installing, progress } = props;
  const badge = engineBadge(s, installing, progress);
  const description = engineDescription(s.engineType);
  return (
    <div className={props.first ? "" : "mt-4 border-t border-[var(--border)] pt-4"} data-testid={`engine-${s.engineType}`}>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="font-medium">{s.displayName}</span>
            {s.installed && s.version && <span className="font-mono text-xs text-[var(--text-muted)]">{s.version}</span>}
            <span className={`badge ${badge.className}`}>{badge.text}</span>
          </div>
          <div className="mt-1 truncate text-xs text-[var(--text-sub)]" title={description}>
            {description}
          </div>
        </div>
        {!installing && (
          <div className="flex shrink-0 gap-2">
            {!s.installed && (
              <button type="button" className="btn btn-primary" onClick={props.onInstall}>
                安装
              </button>
            )}
            {updateAvailable(s) && (
              <button type="button" className="btn btn-primary" onClick={props.onUpdate}>
                更新
              </button>
            )}
            {progress?.stage === "error" && (
              <button type="button" className="btn btn-secondary" onClick={props.onInstall}>
                重试
              </button>
            )}
            {s.installed && (
              <button type="button" className="btn btn-danger" disabled={props.deleting} onClick={props.onDelete}>
                删除
              </button>
            )}
          </div>
        )}
      </div>
      {(installing || progress) && (
        <div className="sunken mt-3 p-3 text-xs" data-testid="engine-progress">
          {progress ? (
            <>
              <div className="flex justify-between">
                <span>{stageLabel(progress.stage)}</span>
                {progress.percent >= 0 && <span className="font-mono">{progress.percent}%</span>}
              </div>
              {progress.percent >= 0 ? (
                <div className="mt-2 h-1 overflow-hidden rounded-full bg-[#ffffff14]">
                  <div
                    className={progress.stage === "done" ? "h-full bg-[var(--success)]" : "h-full bg-[image:var(--accent-grad)]"}
                    style={{ width: `${pct(progress.percent, 100)}%` }}
                  />
                </div>
              ) : (
                <p className="mt-1 text-[var(--danger)]">{progress.message}</p>
              )}
            </>
          ) : (
            <span className="text-[var(--text-muted)]">将自动下载对应平台的引擎包</span>
          )}
        </div>
      )}
    </div>
  );
}

function ClientCard({ version }: { version: string }) {
  const [checking, setChecking] = useState(false);
  const [found, setFound] = useState<AppUpdate | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [installingUpdate, setInstallingUpdate] = useState(false);
  const [percent, setPercent] = useState(0);

  async function check() {
    setFound(null);
    setUpToDate(false);
    setError(null);
    setChecking(true);
    try {
      const u = await checkForUpdate();
      if (u) setFound(u);
      else setUpToDate(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  }

  async function install() {
    setInstallingUpdate(true);
    setPercent(0);
    setError(null);
    try {
      await installUpdate(found, (p) => {
        if (p.total > 0) setPercent(Math.round((p.downloaded / p.total) * 100));
      });
    } catch (e) {
      setError(errorText(e));
      setInstallingUpdate(false);
    }
  }

  return (
    <div className="card mt-3 p-5" data-testid="client-card">
      <div className="flex items-center gap-3">
        <span className="font-mono">v{version}</span>
        <button type="button" className="btn btn-secondary ml-auto" disabled={checking} onClick={() => void check()}>
          {checking ? "检查中…" : "检查更新"}
        </button>
      </div>
      {error !== null && <p className="mt-2 text-xs text-[var(--danger)]">更新失败：{error}</p>}
      {upToDate && <p className="mt-2 text-xs text-[var(--success)]">✓ 已是最新版本（v{version}）</p>}
      {found && (
        <div className="mt-3 rounded-lg border border-[var(--info-border)] bg-[var(--info-bg)] p-3 text-sm text-[var(--info)]">
          <div className="flex items-center gap-3">
            <span>
              发现新版本 <span className="font-mono">v{found.version}</span>
            </span>
            <button type="button" className="btn btn-primary ml-auto" disabled={installingUpdate} onClick={() => void install()}>
              {installingUpdate ? `${percent}%` : "立即更新"}
            </button>
          </div>
          {found.body && <p className="mt-2 text-xs whitespace-pre-wrap text-[var(--text-sub)]">{found.body}</p>}
        </div>
      )}
    </div>
  );
}

function Bar({ segments }: { segments: { width: number; colour: string; title: string }[] }) {
  return (
    <div className="mt-2 flex h-2 overflow-hidden rounded-full bg-[rgba(255,255,255,0.08)]">
      {segments.map((seg, i) => (
        <div key={i} className="h-full" title={seg.title} style={{ width: `${seg.width}%`, background: seg.colour }} />
      ))}
    </div>
  );
}

function MachineCard({ gpu }: { gpu: GpuInfo | null }) {
  useMachineMetricsPolling();
  const metrics = useNodeStore((s) => s.machineMetrics);
  const models = useNodeStore((s) => s.models);
  const engines = useNodeStore((s) => s.loaded_engines);

  const header = (
    <div className="flex items-center justify-between gap-3 text-sm">
      <div className="min-w-0 truncate">
        {gpu ? (
          <>
            <span className="text-[var(--success)]">●</span> {gpu.model}
            <span className="font-mono text-xs text-[var(--text-sub)]">
              {" · "}
              {backendLabel(gpu)}
              {gpu.vramMb > 0 ? ` · ${Math.round(gpu.vramMb / 1024)} GB` : " · 共享内存"}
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

  const vramMb = metrics.gpuInfo.vramMb;
  const seg: { width: number; colour: string; title: string }[] = [];
  let modelsSum = 0;
  for (const e of engines) {
    const row = models.find((m) => m.name === e.model);
    if (row?.minVramMb == null) continue;
    modelsSum += row.minVramMb;
    seg.push({
      width: pct(row.minVramMb, vramMb),
      colour: SEGMENT_COLOURS[seg.length % SEGMENT_COLOURS.length],
      title: `${e.model} 约 ${amountG(row.minVramMb)}`,
    });
  }
  const backend = metrics.gpuInfo.backend;
  let block = null;
  if (backend === "CudaV12" && metrics.vramUsedMb != null) {
    const rest = metrics.vramUsedMb - modelsSum;
    block = (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>GPU 显存</span>
          <span className="font-mono">
            {amountG(metrics.vramUsedMb)} / {amountG(vramMb)}
          </span>
        </div>
        <Bar
          segments={[
            ...seg,
            { width: pct(rest, vramMb), colour: "rgba(255,255,255,0.18)", title: `其他占用 ${amountG(Math.max(0, rest))}（引擎开销等）` },
          ]}
        />
      </div>
    );
  } else if (backend === "Metal") {
    const rest = metrics.memUsedMb - modelsSum;
    block = (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>统一内存（CPU/GPU 共享）</span>
          <span className="font-mono">
            {amountG(metrics.memUsedMb)} / {amountG(metrics.memTotalMb)}
          </span>
        </div>
        <Bar
          segments={[
            ...seg,
            { width: pct(rest, metrics.memTotalMb), colour: "rgba(255,255,255,0.18)", title: `系统与其他应用约 ${amountG(Math.max(0, rest))}` },
          ]}
        />
        <p className="mt-1 text-xs text-[var(--text-muted)]">统一内存口径：已用含系统与其他应用</p>
      </div>
    );
  } else if (backend === "Vulkan") {
    block = (
      <div className="mt-4" data-testid="vram-block">
        <div className="flex justify-between text-xs">
          <span>显存（估算）</span>
          <span className="font-mono">
            模型约占 {amountG(modelsSum)} / {amountG(vramMb)}
          </span>
        </div>
        <Bar segments={seg} />
        <p className="mt-1 text-xs text-[var(--text-muted)]">此显卡无实测数据源，占用为模型估算</p>
      </div>
    );
  }

  const cpu = (
    <div className="flex-1" data-testid="cpu-block">
      <div className="flex justify-between text-xs">
        <span>CPU</span>
        <span className="font-mono">{metrics.cpuUtil}%</span>
      </div>
      <Bar segments={[{ width: pct(metrics.cpuUtil, 100), colour: "#ff9f43", title: `CPU ${metrics.cpuUtil}%` }]} />
    </div>
  );
  const mem = (
    <div className="flex-1" data-testid="mem-block">
      <div className="flex justify-between text-xs">
        <span>内存</span>
        <span className="font-mono">
          {amountG(metrics.memUsedMb)} / {amountG(metrics.memTotalMb)}
        </span>
      </div>
      <Bar
        segments={[
          { width: pct(metrics.memUsedMb, metrics.memTotalMb), colour: "var(--accent-2)", title: `内存已用 ${amountG(metrics.memUsedMb)}` },
        ]}
      />
    </div>
  );

  return (
    <div className="card mt-3 p-5" data-testid="machine-card">
      {header}
      {warning}
      {block}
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
