// Everything the page knows about this machine as a node: the native node status, the catalog,
// engine statuses, metrics, statistics, the platform's verdicts, and the node actions. The one
// home of these records on the page: sections read them from here and keep only their own state.
// Native records come in with snake_case keys and are renamed to the page's camelCase once, here.
import { create } from "zustand";
import { errorText, invoke, listen } from "../native";
import type {
  CatalogAnswer,
  CatalogModelInfo,
  ConcurrencyMode,
  EngineRow,
  EngineStatus,
  EventName,
  Events,
  InferenceStats,
  MachineMetrics,
  ModelFileSpec,
  ModelProbeAck,
  NodeInfo,
  NodeStatus,
  RemoteProductInfo,
  SelfProbeResult,
  WsStatus,
} from "../native";
import { missingEngines } from "../lib/engines";
import type { EngineInstallState, MissingEngine } from "../lib/engines";
import { whileAsking } from "../lib/marks";
import type { Mark } from "../lib/marks";
import { keepSame, sameData, withoutKey } from "../lib/records";
import { followLoadFailure } from "../lib/refusal";
import type { LoadFailure } from "../lib/refusal";
import { sessionGuard } from "./session";

export type PendingAction = "loading" | "unloading";

export const MODE_SUCCESS_MS = 5_000;
export const METRICS_INTERVAL_MS = 5_000;

export interface NodeData {
  wsStatus: WsStatus;
  nodeId: number | null;
  activeTasks: number;
  effectiveConcurrency: number;
  externalLoadPaused: boolean;
  loadedModel: string | null;
  loadedEngines: EngineRow[];
  pendingModels: Record<string, PendingAction>;
  stoppingNode: boolean;
  registerRetrying: boolean;
  error: string | null;
  // The failed load `error` tells of, followed through the catalog reads after it (see
  // followLoadFailure); it stands for `error` only while its text is the one shown.
  errorLoad: LoadFailure | null;
  registerError: string | null;
  registerCode: string | null;
  registerDetail: string | null;
  evictedError: string | null;
  evictedCode: string | null;
  evictedDetail: string | null;
  recoveryAttempt: number | null;
  recoveryFailedMessage: string | null;
  selfProbes: Record<string, SelfProbeResult>;
  nodeInfo: NodeInfo | null;
  models: CatalogModelInfo[];
  // Whether `models` holds an answer of the platform's catalog: until then the page does not
  // know which models this machine has (the local ones are catalog rows with `localExists`).
  catalogRead: boolean;
  // The failure of the latest catalog read, null once a read answers again.
  catalogError: string | null;
  // Of the latest catalog read that answered: how many rows the platform listed that the client
  // left out for a value outside its bounds, and why the first one was.
  catalogLeftOut: { count: number; reason: string | null };
  // The engine runtimes as `get_engine_statuses` last answered.
  engines: EngineStatus[];
  missingEngines: MissingEngine[];
  // How many times a refused download or load asked the install banner to flash.
  installBannerFlashes: number;
  machineMetrics: MachineMetrics | null;
  modelProbeStates: Record<string, ModelProbeAck>;
  inferenceStats: InferenceStats | null;
  productDict: RemoteProductInfo[];
  concurrencyMode: ConcurrencyMode;
  modeSwitching: boolean;
  modeError: string | null;
  modeSwitchSuccess: boolean;
  // The current mode is in effect but could not be saved (the native side saves it again later).
  modeUnsaved: boolean;
  // Set by the first status merge.
  llamaStatus?: NodeStatus["llama_status"];
}

export interface NodeActions {
  loadModel(modelName: string, files: ModelFileSpec[], engineType: string): Promise<void>;
  unloadModel(modelName: string): Promise<void>;
  retryRegister(): Promise<void>;
  stopNode(): Promise<void>;
  refreshStatus(): Promise<void>;
  refreshModels(): Promise<void>;
  readCatalog(): Promise<void>;
  refreshEngineStatuses(): Promise<void>;
  ensureEngineReady(engineType: string): boolean;
  refreshMachineMetrics(): Promise<void>;
  refreshInferenceStats(): Promise<void>;
  refreshProductDict(): Promise<void>;
  clearError(): void;
  switchConcurrencyMode(mode: ConcurrencyMode): Promise<void>;
  clearModeError(): void;
}

export type NodeState = NodeData & NodeActions;

const NONE_LEFT_OUT = { count: 0, reason: null };

export const initialNodeData: NodeData = {
  wsStatus: "disconnected",
  nodeId: null,
  activeTasks: 0,
  effectiveConcurrency: 0,
  externalLoadPaused: false,
  loadedModel: null,
  loadedEngines: [],
  pendingModels: {},
  stoppingNode: false,
  registerRetrying: false,
  error: null,
  errorLoad: null,
  registerError: null,
  registerCode: null,
  registerDetail: null,
  evictedError: null,
  evictedCode: null,
  evictedDetail: null,
  recoveryAttempt: null,
  recoveryFailedMessage: null,
  selfProbes: {},
  nodeInfo: null,
  models: [],
  catalogRead: false,
  catalogError: null,
  catalogLeftOut: NONE_LEFT_OUT,
  engines: [],
  missingEngines: [],
  installBannerFlashes: 0,
  machineMetrics: null,
  modelProbeStates: {},
  inferenceStats: null,
  productDict: [],
  concurrencyMode: "idle",
  modeSwitching: false,
  modeError: null,
  modeSwitchSuccess: false,
  modeUnsaved: false,
};

const CLEARED_VERDICTS = {
  registerError: null,
  registerCode: null,
  registerDetail: null,
  evictedError: null,
  evictedCode: null,
  evictedDetail: null,
  recoveryAttempt: null,
  recoveryFailedMessage: null,
} as const;

// The native status's keys and the store's names for them.
const STATUS_KEYS = {
  active_tasks: "activeTasks",
  effective_concurrency: "effectiveConcurrency",
  external_load_paused: "externalLoadPaused",
  llama_status: "llamaStatus",
  loaded_engines: "loadedEngines",
  loaded_model: "loadedModel",
  node_id: "nodeId",
  ws_status: "wsStatus",
} as const satisfies Record<keyof NodeStatus, keyof NodeData>;

// The store's part of a native status: every key it carries, renamed.
export function statusFromNative(status: Partial<NodeStatus>): Partial<NodeData> {
  const out: Record<string, unknown> = {};
  for (const [nativeKey, key] of Object.entries(STATUS_KEYS)) {
    if (Object.hasOwn(status, nativeKey)) out[key] = status[nativeKey as keyof NodeStatus];
  }
  return out as Partial<NodeData>;
}

// The status keys that events also set, with how many such events have come. A polled status
// is read by the native side when the call arrives, but its answer may reach the store after an
// event sent later (the shell delivers both, and the order in which the page runs them is not
// promised): a key whose event came while the poll was out keeps the event's value.
type PushedKey = "wsStatus" | "nodeId" | "externalLoadPaused";
const pushedCounts: Record<PushedKey, number> = { wsStatus: 0, nodeId: 0, externalLoadPaused: 0 };

function withoutPushedSince(update: Partial<NodeData>, before: Readonly<Record<PushedKey, number>>): Partial<NodeData> {
  const out: Partial<NodeData> = { ...update };
  for (const k of Object.keys(pushedCounts) as PushedKey[]) {
    if (pushedCounts[k] !== before[k]) delete out[k];
  }
  return out;
}

// Of a polled update, the values that differ from the store's: none (the state itself) when the
// poll brought nothing new, so that nothing showing them renders again.
function changedOnly(state: NodeState, update: Partial<NodeData>): NodeState | Partial<NodeData> {
  const changed: Record<string, unknown> = {};
  let any = false;
  for (const [key, value] of Object.entries(update)) {
    if (sameData(state[key as keyof NodeData], value)) continue;
    changed[key] = value;
    any = true;
  }
  return any ? (changed as Partial<NodeData>) : state;
}

function installStates(rows: readonly EngineStatus[]): Record<string, EngineInstallState> {
  const out: Record<string, EngineInstallState> = {};
  for (const r of rows) out[r.engineType] = { installed: r.installed, displayName: r.displayName };
  return out;
}

// The catalog and engine rows with what is derived from them. Every change of either goes
// through here, so the missing engines never lag behind the rows they come from.
type Rows = Partial<Pick<NodeData, "models" | "engines">>;

function withRows(state: NodeData, rows: Rows): Partial<NodeData> {
  const models = rows.models ?? state.models;
  const engines = rows.engines ?? state.engines;
  return {
    ...rows,
    ...(rows.models ? followedError(state, rows.models) : {}),
    missingEngines: keepSame(state.missingEngines, missingEngines(models, installStates(engines))),
  };
}

// The banner of a failed load as a new read of the catalog leaves it: gone once the refusal of
// the model's files that it told of is.
function followedError(state: NodeData, models: readonly CatalogModelInfo[]): Partial<NodeData> {
  if (!state.errorLoad || state.error !== state.errorLoad.text) return {};
  const errorLoad = followLoadFailure(state.errorLoad, models);
  return errorLoad ? { errorLoad } : { error: null, errorLoad: null };
}

// The banner of a failed load of `model`, as the catalog shown tells of it.
function loadFailed(state: NodeData, model: string, text: string): Partial<NodeData> {
  return { error: text, errorLoad: followLoadFailure({ model, text, ofRefusal: false }, state.models) };
}

export function modeOf(value: unknown): ConcurrencyMode {
  return value === "full" ? "full" : "idle";
}

let modeSuccessTimer: ReturnType<typeof setTimeout> | undefined;

export const CATALOG_FAILED_TEXT = "获取模型目录失败";
// The catalog reads started, and the latest of them that has answered.
const catalogReads = { started: 0, answered: 0 };

export const useNodeStore = create<NodeState>()((set, get) => {
  // A load or unload under way, as the models' rows show it until the native side answers.
  function pending(modelName: string, action: PendingAction): Mark {
    return () => {
      set((s) => ({ pendingModels: { ...s.pendingModels, [modelName]: action }, error: null }));
      return () => set((s) => ({ pendingModels: withoutKey(s.pendingModels, modelName) }));
    };
  }
  function setRows(rows: Rows): void {
    set((s) => withRows(s, rows));
  }
  // One read of the catalog, whoever asked: its rows (as `rowsOf` takes them from the answer)
  // land with the note that the catalog has been read, in one update, so that nothing shows
  // the rows of before as this machine's models. A failure is noted unless a read started
  // after it has answered already.
  async function readCatalogRows(rowsOf: (rows: unknown) => CatalogModelInfo[] | undefined): Promise<void> {
    const seq = ++catalogReads.started;
    let answer: Partial<CatalogAnswer> | null;
    try {
      answer = await invoke("list_model_catalog");
    } catch (e) {
      if (seq > catalogReads.answered) set({ catalogError: errorText(e) || CATALOG_FAILED_TEXT });
      throw e;
    }
    catalogReads.answered = Math.max(catalogReads.answered, seq);
    const models = rowsOf(answer?.rows);
    const count = typeof answer?.leftOut === "number" ? answer.leftOut : 0;
    const catalogLeftOut = count > 0 ? { count, reason: answer?.leftOutReason ?? null } : NONE_LEFT_OUT;
    set((s) => ({ ...(models ? withRows(s, { models }) : {}), catalogRead: true, catalogError: null, catalogLeftOut }));
  }
  async function refreshBoth(): Promise<void> {
    await Promise.allSettled([get().refreshStatus(), get().refreshModels()]);
  }

  return {
    ...initialNodeData,

    async loadModel(modelName, files, engineType) {
      try {
        await whileAsking(pending(modelName, "loading"), async () => {
          await invoke("load_model", { modelName, modelFiles: files, engineType });
          await refreshBoth();
        });
      } catch (e) {
        set((s) => loadFailed(s, modelName, errorText(e)));
        // Read again, so that a row whose files were refused says so, and the banner follows it.
        void get().refreshModels();
        throw e;
      }
    },

    async unloadModel(modelName) {
      try {
        await whileAsking(pending(modelName, "unloading"), async () => {
          await invoke("unload_model", { modelName });
          set((s) => ({
            modelProbeStates: withoutKey(s.modelProbeStates, modelName),
            selfProbes: withoutKey(s.selfProbes, modelName),
          }));
          await refreshBoth();
        });
      } catch (e) {
        set({ error: errorText(e) });
      }
    },

    async retryRegister() {
      set({ registerRetrying: true, error: null });
      try {
        await invoke("retry_register");
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        set({ registerRetrying: false });
      }
    },

    async stopNode() {
      set({ stoppingNode: true, error: null });
      try {
        await invoke("stop_node");
        set({ ...CLEARED_VERDICTS, selfProbes: {}, loadedEngines: [] });
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        set({ stoppingNode: false });
      }
    },

    async refreshStatus() {
      const before = { ...pushedCounts };
      const status = await invoke("get_node_status");
      if (status && typeof status === "object") {
        const update = withoutPushedSince(statusFromNative(status), before);
        set((s) => changedOnly(s, update));
      }
      try {
        const current = sessionGuard();
        const info = await invoke("get_node_info");
        if (current()) set((s) => changedOnly(s, { nodeInfo: info }));
      } catch {
        // the node record is optional
      }
    },

    async refreshModels() {
      try {
        await readCatalogRows((rows) => (Array.isArray(rows) ? rows : undefined));
      } catch {
        // keep the previous catalog
      }
      void get().refreshEngineStatuses();
    },

    // The catalog read by the models page: a failed read rejects and keeps the catalog the
    // other pages show.
    async readCatalog() {
      await readCatalogRows((rows) => (Array.isArray(rows) ? rows : []));
    },

    async refreshEngineStatuses() {
      try {
        const rows = await invoke("get_engine_statuses");
        setRows({ engines: Array.isArray(rows) ? rows : [] });
      } catch {
        // keep the previous statuses
      }
    },

    ensureEngineReady(engineType) {
      const s = get().engines.find((r) => r.engineType === engineType);
      if (s && !s.installed) {
        set((st) => ({ installBannerFlashes: st.installBannerFlashes + 1 }));
        return false;
      }
      return true;
    },

    async refreshMachineMetrics() {
      try {
        const machineMetrics = await invoke("get_machine_metrics");
        set((s) => changedOnly(s, { machineMetrics }));
      } catch {
        // keep the previous sample
      }
    },

    async refreshInferenceStats() {
      try {
        const current = sessionGuard();
        const inferenceStats = await invoke("get_inference_stats");
        if (current()) set((s) => changedOnly(s, { inferenceStats }));
      } catch {
        // keep the previous value
      }
    },

    async refreshProductDict() {
      try {
        const config = await invoke("get_remote_config");
        set({ productDict: config?.products ?? [] });
      } catch {
        // keep the previous value
      }
    },

    clearError() {
      set({ error: null });
    },

    async switchConcurrencyMode(mode) {
      if (mode === get().concurrencyMode) return;
      set({ modeSwitching: true, modeError: null, modeSwitchSuccess: false });
      try {
        await invoke("switch_concurrency_mode_cmd", { mode });
      } catch (e) {
        set({ modeError: errorText(e), modeSwitching: false });
        return;
      }
      set({ concurrencyMode: mode, modeSwitching: false, modeSwitchSuccess: true });
      clearTimeout(modeSuccessTimer);
      modeSuccessTimer = setTimeout(() => set({ modeSwitchSuccess: false }), MODE_SUCCESS_MS);
    },

    clearModeError() {
      set({ modeError: null });
    },
  };
});

// The native events that feed the store, subscribed one after another in a fixed order, once
// for the life of the page (the concurrency mode is read between the seventh and the eighth).
let wiring: Promise<void> | null = null;
let unlistens: (() => void)[] = [];

export function wireNodeEvents(): Promise<void> {
  if (!wiring) wiring = wire();
  return wiring;
}

async function wire(): Promise<void> {
  const store = useNodeStore;
  const set = store.setState;
  const add = async (p: Promise<() => void>) => {
    unlistens.push(await p);
  };
  // An event that sets a key the status poll reads too: counted (pushedCounts), then applied.
  const addPushing = <E extends EventName>(event: E, key: PushedKey, update: (p: Events[E]) => Partial<NodeData>) =>
    add(
      listen(event, (p) => {
        pushedCounts[key] += 1;
        set(update(p));
      }),
    );
  await addPushing("ws-status-changed", "wsStatus", (p) => ({ wsStatus: p.status }));
  await addPushing("node-id-changed", "nodeId", (p) => ({ nodeId: p.node_id, ...CLEARED_VERDICTS }));
  await add(
    listen("register-rejected", (p) =>
      set({ registerError: p.message, registerCode: p.code ?? null, registerDetail: p.detail ?? null }),
    ),
  );
  await add(
    listen("node-evicted", (p) =>
      set({ evictedError: p.message, evictedCode: p.code ?? null, evictedDetail: p.detail ?? null }),
    ),
  );
  await add(listen("recovery-progress", (p) => set({ recoveryAttempt: p.attempt, recoveryFailedMessage: null })));
  await add(listen("recovery-failed", (p) => set({ recoveryAttempt: null, recoveryFailedMessage: p.message })));
  await add(
    listen("self-probe-finished", (p) => {
      const { model, ...result } = p;
      set((s) => ({ selfProbes: { ...s.selfProbes, [model]: result } }));
    }),
  );
  invoke("get_concurrency_mode").then(
    (mode) => set({ concurrencyMode: modeOf(mode) }),
    () => {},
  );
  await add(
    listen("concurrency-mode-changed", (p) => set({ concurrencyMode: modeOf(p.mode), modeUnsaved: p.saved === false })),
  );
  await addPushing("external-load-changed", "externalLoadPaused", (p) => ({ externalLoadPaused: p.paused }));
  await add(
    listen("model-status-changed", (p) => {
      if (p.status === "error" && p.message) {
        const text = p.model ? `[${p.model}] ${p.message}` : p.message;
        set((s) => (p.model ? loadFailed(s, p.model, text) : { error: text }));
      }
      const s = store.getState();
      s.refreshStatus().catch(() => {});
      void s.refreshModels();
    }),
  );
  await add(
    listen("download-progress", (p) => {
      if (p.stage !== "done") return;
      const s = store.getState();
      void s.refreshEngineStatuses();
      void s.refreshModels();
    }),
  );
  await add(
    listen("model-probe-ack", (p) => set((s) => ({ modelProbeStates: { ...s.modelProbeStates, [p.model]: p } }))),
  );
  // The configuration, the mode with it, has been written after a save that had failed.
  await add(listen("config-saved", () => set({ modeUnsaved: false })));
}

// Drops what the store holds of the account whose session ended: its statistics and the
// platform's record of its node. Both are read again in the next session.
export function dropAccountNodeData(): void {
  useNodeStore.setState({ inferenceStats: null, nodeInfo: null });
}

// Removes the subscriptions, stops the timers and puts the store back to its start (tests).
export function resetNodeStore(): void {
  for (const off of unlistens) off();
  unlistens = [];
  wiring = null;
  clearTimeout(modeSuccessTimer);
  catalogReads.started = 0;
  catalogReads.answered = 0;
  useNodeStore.setState(initialNodeData);
}
