// "模型": the platform's catalog for this machine, the models directory, downloads with pause,
// resume, cancel and clean-up, engine installs of engine-only models, deletion, load and unload.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { confirmWarning, errorText, invoke, subscribe } from "../native";
import type { CatalogModelInfo, ModelDownloadProgress } from "../native";
import { useNodeStore } from "../stores/node";
import { useMachineMetricsPolling } from "../hooks/useMachineMetrics";
import {
  CANCEL_TEXT,
  CLEANUP_TEXT,
  LOCKING_STAGES,
  SILENT_FAILURES,
  cardButtons,
  cardFlags,
  deleteText,
  modelBadge,
  priceLine,
  progressColour,
  progressFootnote,
  progressLabel,
} from "../lib/models";
import { gib } from "../lib/home";
import { clampPercent } from "../lib/format";
import { InstallBanner } from "./parts/InstallBanner";
import { ForecastLine, ProbeStatusLine, UnloadableReason, fitBorder } from "./parts/ModelLines";
import type { SectionProps } from "./types";

export const PROGRESS_GONE_MS = 1_800;
export const DIR_LOCKED_TEXT = "下载进行中，暂不可修改目录";

type BusyKind = "pause" | "cancel" | "delete";
interface Busy {
  name: string;
  kind: BusyKind;
}

const silent = (text: string) => SILENT_FAILURES.some((s) => text.includes(s));

// The download states of the rows, kept apart from the section's React state: a progress event
// (several a second during a download) renders the card of its model only, and the section only
// when whether a download holds the directory changes.
class DownloadStates {
  private readonly states = new Map<string, ModelDownloadProgress>();
  private readonly watchers = new Map<string, Set<() => void>>();
  private readonly anyWatchers = new Set<() => void>();

  get(name: string): ModelDownloadProgress | undefined {
    return this.states.get(name);
  }
  locksDir(): boolean {
    for (const s of this.states.values()) if (LOCKING_STAGES.has(s.stage)) return true;
    return false;
  }
  set(name: string, state: ModelDownloadProgress | undefined): void {
    if (this.states.get(name) === state) return;
    if (state) this.states.set(name, state);
    else this.states.delete(name);
    this.changed([name]);
  }
  replace(all: Record<string, ModelDownloadProgress>): void {
    const names = new Set([...this.states.keys(), ...Object.keys(all)]);
    this.states.clear();
    for (const [name, s] of Object.entries(all)) this.states.set(name, s);
    this.changed(names);
  }
  watch(name: string, fn: () => void): () => void {
    let set = this.watchers.get(name);
    if (!set) this.watchers.set(name, (set = new Set()));
    set.add(fn);
    return () => {
      set.delete(fn);
      if (set.size === 0 && this.watchers.get(name) === set) this.watchers.delete(name);
    };
  }
  watchAny(fn: () => void): () => void {
    this.anyWatchers.add(fn);
    return () => this.anyWatchers.delete(fn);
  }
  private changed(names: Iterable<string>): void {
    for (const name of names) for (const fn of [...(this.watchers.get(name) ?? [])]) fn();
    for (const fn of [...this.anyWatchers]) fn();
  }
}

export default function ModelsSection(_props: SectionProps) {
  const [catalog, setCatalog] = useState<CatalogModelInfo[]>([]);
  const [states] = useState(() => new DownloadStates());
  const [busy, setBusy] = useState<Busy | null>(null);
  const busyRef = useRef<Busy | null>(null);
  const [starting, setStarting] = useState<Set<string>>(new Set());
  const startingRef = useRef(starting);
  startingRef.current = starting;
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [unrecommendedOpen, setUnrecommendedOpen] = useState(false);
  const [modelsDir, setModelsDir] = useState("");
  const engineDir = useRef("");
  const alive = useRef(true);
  const goneTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const loadedKey = useNodeStore((s) =>
    s.models
      .filter((m) => m.loaded)
      .map((m) => m.name)
      .join(","),
  );
  const pendingModels = useNodeStore((s) => s.pendingModels);
  const dict = useNodeStore((s) => s.product_dict);
  useMachineMetricsPolling();

  const readCatalog = useCallback(async () => {
    try {
      const rows = await invoke("list_model_catalog");
      if (alive.current) setCatalog(Array.isArray(rows) ? rows : []);
    } catch (e) {
      if (!alive.current) return;
      setError(errorText(e) || "获取模型目录失败");
      setCatalog([]);
    }
  }, []);

  const readStates = useCallback(async () => {
    try {
      const list = await invoke("get_model_download_state", {});
      if (!alive.current || !Array.isArray(list)) return;
      const map: Record<string, ModelDownloadProgress> = {};
      for (const s of list) map[s.modelName] = s;
      states.replace(map);
    } catch {
      // the states stay as they are
    }
  }, [states]);

  useEffect(() => {
    alive.current = true;
    const timers = goneTimers.current;
    invoke("get_config").then(
      (c) => {
        if (!alive.current) return;
        setModelsDir(c?.modelsDir ?? "");
        engineDir.current = c?.engineDir ?? "";
      },
      () => {},
    );
    const st = useNodeStore.getState();
    void st.refreshEngineStatuses();
    void st.refreshProductDict().catch(() => {});
    const unsubscribe = subscribe("model-download-progress", (p) => {
      if (!alive.current) return;
      setStarting((s) => {
        if (!s.has(p.modelName)) return s;
        const next = new Set(s);
        next.delete(p.modelName);
        return next;
      });
      states.set(p.modelName, p);
      if (p.stage === "done" || p.stage === "cancelled") {
        void readCatalog();
        const t = setTimeout(() => {
          timers.delete(t);
          states.set(p.modelName, undefined);
        }, PROGRESS_GONE_MS);
        timers.add(t);
      }
    });
    return () => {
      alive.current = false;
      unsubscribe();
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
  }, [readCatalog, states]);

  // The catalog and the download states, on entry and whenever the loaded models change.
  useEffect(() => {
    void readCatalog();
    void readStates();
  }, [loadedKey, readCatalog, readStates]);

  const refresh = async () => {
    setLoading(true);
    await readCatalog();
    if (alive.current) setLoading(false);
  };

  const dirLocked = useSyncExternalStore(
    (fn) => states.watchAny(fn),
    () => states.locksDir(),
  );

  async function saveDir(dir: string) {
    try {
      await invoke("save_config_cmd", { modelsDir: dir, engineDir: engineDir.current });
      if (!alive.current) return;
      setModelsDir(dir);
      await readCatalog();
    } catch {
      // the shown directory and the catalog stay
    }
  }
  async function pickDir() {
    try {
      const chosen = await invoke("plugin:dialog|open", { directory: true, multiple: false, title: "选择模型目录" });
      const dir = Array.isArray(chosen) ? chosen[0] : chosen;
      if (dir) await saveDir(dir);
    } catch {
      // nothing chosen
    }
  }
  async function defaultDir() {
    try {
      const paths = await invoke("get_default_paths");
      if (paths.modelsDir !== modelsDir) await saveDir(paths.modelsDir);
    } catch {
      // nothing changes
    }
  }

  const setStartingName = (name: string, on: boolean) =>
    setStarting((s) => {
      if (s.has(name) === on) return s;
      const next = new Set(s);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });

  async function download(row: CatalogModelInfo) {
    if (startingRef.current.has(row.name)) return;
    if (!useNodeStore.getState().ensureEngineReady(row.engineType)) return;
    setError(null);
    setStartingName(row.name, true);
    states.set(row.name, {
      modelName: row.name,
      stage: "downloading",
      percent: 0,
      downloadedBytes: 0,
      totalBytes: row.sizeMb * 1024 * 1024,
      message: null,
      canResume: false,
      updatedAt: 0,
    });
    try {
      await invoke("download_model", {
        modelName: row.name,
        files: row.files.map((f) => ({ role: f.role, filename: f.filename, downloadUrl: f.downloadUrl })),
        engineType: row.engineType,
      });
    } catch (e) {
      const text = errorText(e);
      if (alive.current && !silent(text)) setError(text);
    } finally {
      if (alive.current) setStartingName(row.name, false);
    }
  }

  async function resume(name: string) {
    setError(null);
    try {
      await invoke("resume_model_download", { modelName: name });
    } catch (e) {
      const text = errorText(e);
      if (alive.current && !silent(text)) setError(text);
    }
  }

  // Pause, cancel and delete: one at a time on the whole page.
  async function serialised(b: Busy, work: () => Promise<void>) {
    busyRef.current = b;
    setBusy(b);
    try {
      await work();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      busyRef.current = null;
      if (alive.current) setBusy(null);
    }
  }

  function pause(name: string) {
    if (busyRef.current) return;
    void serialised({ name, kind: "pause" }, () => invoke("pause_model_download", { modelName: name }).then(() => {}));
  }

  async function cancel(name: string, cleanup: boolean) {
    if (busyRef.current) return;
    if (!(await confirmWarning(cleanup ? CLEANUP_TEXT : CANCEL_TEXT, "确认操作"))) return;
    if (busyRef.current || !alive.current) return;
    await serialised({ name, kind: "cancel" }, () => invoke("cancel_model_download", { modelName: name }).then(() => {}));
  }

  async function remove(row: CatalogModelInfo) {
    if (busyRef.current) return;
    if (!(await confirmWarning(deleteText(row.name), "确认删除"))) return;
    if (busyRef.current || !alive.current) return;
    setError(null);
    await serialised({ name: row.name, kind: "delete" }, async () => {
      await invoke("delete_local_model", { modelName: row.name, files: row.files.map((f) => f.filename) });
      await readCatalog();
    });
  }

  async function load(name: string) {
    const row = catalog.find((m) => m.name === name);
    const st = useNodeStore.getState();
    if (!st.ensureEngineReady(row?.engineType ?? "")) return;
    setError(null);
    try {
      await st.loadModel(name, row ? row.files.map((f) => ({ role: f.role, filename: f.filename })) : [], row?.engineType ?? "");
      await readCatalog();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  }

  async function unload(name: string) {
    await useNodeStore.getState().unloadModel(name);
    await readCatalog();
  }

  const recommendable = catalog.filter((m) => m.fit?.verdict !== "unloadable");
  const running = recommendable.filter((m) => m.loaded);
  const addable = recommendable.filter((m) => !m.loaded);
  const unrecommended = catalog.filter((m) => m.fit?.verdict === "unloadable");
  const loadedRows = catalog.filter((m) => m.loaded);
  const known = new Set(dict.map((p) => p.code));
  const addGroups = [
    ...dict.map((p) => ({ title: p.displayName, rows: addable.filter((m) => m.productCode === p.code) })),
    { title: "其他", rows: addable.filter((m) => !known.has(m.productCode)) },
  ].filter((g) => g.rows.length > 0);

  const card = (m: CatalogModelInfo) => (
    <ModelCard
      key={m.name}
      row={m}
      states={states}
      starting={starting.has(m.name)}
      busy={busy}
      pending={Object.hasOwn(pendingModels, m.name)}
      loadedRows={loadedRows}
      actions={{ download, resume, pause, cancel, remove, load, unload }}
    />
  );

  return (
    <div className="mx-auto max-w-5xl p-8" data-section="models">
      <div className="flex items-center justify-between">
        <h1 className="font-display text-2xl font-semibold">模型</h1>
        <button type="button" className="btn btn-secondary" onClick={() => void refresh()}>
          刷新
        </button>
      </div>
      <div className="mt-4">
        <InstallBanner />
      </div>

      <div className="card mt-2 p-4">
        <div className="flex items-center gap-3">
          <span className="shrink-0 text-sm">下载目录</span>
          <div className="sunken min-w-0 flex-1 truncate px-3 py-2 font-mono text-xs" title={modelsDir || undefined} data-testid="models-dir">
            {modelsDir || <span className="text-[var(--text-muted)]">未选择</span>}
          </div>
          <button
            type="button"
            className="btn btn-secondary shrink-0"
            disabled={dirLocked}
            title={dirLocked ? DIR_LOCKED_TEXT : undefined}
            onClick={() => void pickDir()}
          >
            选择目录
          </button>
          <button
            type="button"
            className="btn btn-secondary shrink-0"
            disabled={dirLocked}
            title={dirLocked ? DIR_LOCKED_TEXT : undefined}
            onClick={() => void defaultDir()}
          >
            恢复默认
          </button>
        </div>
      </div>

      {error && (
        <div
          className="mt-3 cursor-pointer rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)] px-4 py-2 text-sm text-[var(--danger)]"
          role="alert"
          onClick={() => setError(null)}
        >
          {error}
        </div>
      )}

      {loading ? (
        <div className="card mt-4 p-6 text-sm text-[var(--text-sub)]">加载中...</div>
      ) : catalog.length === 0 ? (
        <div className="card mt-4 p-6 text-sm" data-testid="empty-catalog">
          暂无可用模型目录
          <br />
          <span className="text-xs text-[var(--text-muted)]">请检查平台 HTTP 地址配置或稍后重试</span>
        </div>
      ) : (
        <div className="mt-4 space-y-4">
          {running.length > 0 && (
            <div>
              <p className="text-sm">
                <span className="text-[var(--success)]">●</span> 运行中 <b>{running.length}</b> 个
              </p>
              <div className="mt-2 space-y-2">{running.map(card)}</div>
            </div>
          )}
          {addGroups.length > 0 && (
            <div>
              <p className="text-sm">
                ○ 可加装 <b>{addable.length}</b> 个
              </p>
              {addGroups.map((g) => (
                <div key={g.title} className="mt-2">
                  <p className="text-xs text-[var(--text-sub)]">
                    {g.title} <b>{g.rows.length}</b> 个
                  </p>
                  <div className="mt-2 space-y-2">{g.rows.map(card)}</div>
                </div>
              ))}
            </div>
          )}
          {unrecommended.length > 0 && (
            <div>
              <button type="button" className="text-sm" onClick={() => setUnrecommendedOpen((o) => !o)} aria-expanded={unrecommendedOpen}>
                <span className="inline-block transition-transform" style={{ transform: unrecommendedOpen ? "rotate(90deg)" : "none" }}>
                  ▸
                </span>
                不建议运行 {unrecommended.length} 个
              </button>
              {unrecommendedOpen && <div className="mt-2 space-y-2">{unrecommended.map(card)}</div>}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

interface CardActions {
  download(row: CatalogModelInfo): Promise<void>;
  resume(name: string): Promise<void>;
  pause(name: string): void;
  cancel(name: string, cleanup: boolean): Promise<void>;
  remove(row: CatalogModelInfo): Promise<void>;
  load(name: string): Promise<void>;
  unload(name: string): Promise<void>;
}

function ModelCard(props: {
  row: CatalogModelInfo;
  states: DownloadStates;
  starting: boolean;
  busy: Busy | null;
  pending: boolean;
  loadedRows: CatalogModelInfo[];
  actions: CardActions;
}) {
  const { row, states, starting, busy, pending, actions } = props;
  const name = row.name;
  const state = useSyncExternalStore(
    useCallback((fn: () => void) => states.watch(name, fn), [states, name]),
    () => states.get(name),
  );
  const flags = cardFlags(state, starting);
  const badge = modelBadge(row, flags);
  const buttons = cardButtons(row, flags);
  const busyHere = busy?.name === row.name;
  const prices = priceLine(row.prices);
  const sizeNote = row.needsDownload ? `（${(row.sizeMb / 1024).toFixed(1)} G）` : "";
  const metricsKnown = useNodeStore((s) => s.machineMetrics !== null);

  return (
    <div className={`card p-4 ${fitBorder(row)}`} data-testid={`model-${row.name}`}>
      <div className="flex items-start gap-4">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="font-medium">{row.name}</span>
            {!row.fit && <span className="badge badge-muted">未检测</span>}
          </div>
          <div className="mt-1 truncate text-xs text-[var(--text-sub)]" title={row.description + sizeNote}>
            {row.description}
          </div>
          {prices && (
            <p className="mt-1 text-xs text-[var(--text-sub)]" data-testid="price-line">
              {prices.token ? (
                <>
                  收益单价：输入 ¥<b>{prices.input}</b> / 输出 ¥<b>{prices.output}</b> {prices.unit}
                </>
              ) : (
                <>
                  收益单价：¥<b>{prices.input}</b> {prices.unit}
                </>
              )}
              {row.minVramMb != null && (
                <>
                  {" "}需 <b>{gib(row.minVramMb)}</b> 显存
                </>
              )}
            </p>
          )}
          <ProbeStatusLine model={row.name} running={row.loaded} />
          <UnloadableReason row={row} />
          {!row.loaded && metricsKnown && <ForecastLine row={row} loadedRows={props.loadedRows} />}
        </div>
        <div className="flex shrink-0 items-center gap-2">
          <span className={`badge ${badge.className}`}>{badge.text}</span>
          {buttons === "downloading" && (
            <>
              <button type="button" className="btn btn-secondary" disabled={busyHere} onClick={() => actions.pause(row.name)}>
                {busyHere && busy?.kind === "pause" ? "处理中..." : "暂停"}
              </button>
              <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.cancel(row.name, false)}>
                取消
              </button>
            </>
          )}
          {buttons === "resumable" && (
            <>
              <button type="button" className="btn btn-primary" onClick={() => void actions.resume(row.name)}>
                {flags.failed ? "重试" : "继续"}
              </button>
              <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.cancel(row.name, flags.failed)}>
                {busyHere && busy?.kind === "cancel" ? "处理中..." : "清理"}
              </button>
            </>
          )}
          {buttons === "fetch" && (
            <button type="button" className="btn btn-primary" disabled={starting} onClick={() => void actions.download(row)}>
              {starting ? "准备中..." : row.needsDownload ? "下载" : "安装引擎"}
            </button>
          )}
          {buttons === "load" && (
            <>
              <button type="button" className="btn btn-primary" disabled={pending} onClick={() => void actions.load(row.name)}>
                {pending ? "加载中..." : "加载"}
              </button>
              {row.needsDownload && (
                <button type="button" className="btn btn-danger" disabled={busyHere} onClick={() => void actions.remove(row)}>
                  {busyHere && busy?.kind === "delete" ? "处理中..." : "删除"}
                </button>
              )}
            </>
          )}
          {buttons === "unload" && (
            <button type="button" className="btn btn-secondary" disabled={pending} onClick={() => void actions.unload(row.name)}>
              {pending ? "卸载中..." : "卸载"}
            </button>
          )}
        </div>
      </div>
      {state && (
        <div className="sunken mt-3 p-3 text-xs" data-testid="download-box">
          <div className="flex justify-between">
            <span>{progressLabel(state.stage)}</span>
            <span className="font-mono">{state.percent == null ? "计算中" : `${state.percent}%`}</span>
          </div>
          <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-[#ffffff14]">
            <div
              className="h-full"
              data-testid="download-bar"
              style={{ width: `${state.percent == null ? 35 : clampPercent(state.percent)}%`, background: progressColour(state.stage) }}
            />
          </div>
          <p className="mt-1 font-mono text-[var(--text-muted)]">{progressFootnote(row, state)}</p>
        </div>
      )}
    </div>
  );
}
