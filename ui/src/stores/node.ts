// Everything the page knows about this machine as a node: the native node status, the catalog,
// engine statuses, metrics, statistics, the platform's verdicts, and the node actions.
import { create } from "zustand";
import { errorText, invoke, listen } from "../native";
import type {
  CatalogModelInfo,
  ConcurrencyMode,
  EngineRow,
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

export type PendingAction = "loading" | "unloading";

export const MODE_SUCCESS_MS = 5_000;
export const METRICS_INTERVAL_MS = 5_000;

export interface NodeData {
  ws_status: WsStatus;
  node_id: number | null;
  active_tasks: number;
  effective_concurrency: number;
  external_load_paused: boolean;
  loaded_model: string | null;
  loaded_engines: EngineRow[];
  pendingModels: Record<string, PendingAction>;
  stoppingNode: boolean;
  registerRetrying: boolean;
  error: string | null;
  register_error: string | null;
  register_code: string | null;
  register_detail: string | null;
  evicted_error: string | null;
  evicted_code: string | null;
  evicted_detail: string | null;
  recovery_attempt: number | null;
  recovery_failed_message: string | null;
  selfProbes: Record<string, SelfProbeResult>;
  node_info: NodeInfo | null;
  models: CatalogModelInfo[];
  engineStatuses: Record<string, EngineInstallState>;
  missingEngines: MissingEngine[];
  bannerAttentionSeq: number;
  machineMetrics: MachineMetrics | null;
  modelProbeStates: Record<string, ModelProbeAck>;
  inference_stats: InferenceStats | null;
  product_dict: RemoteProductInfo[];
  concurrencyMode: ConcurrencyMode;
  modeSwitching: boolean;
  modeError: string | null;
  modeSwitchSuccess: boolean;
  // The current mode is in effect but could not be saved (the native side saves it again later).
  modeUnsaved: boolean;
  // Set by the status merge, which copies every key of the native status.
  llama_status?: NodeStatus["llama_status"];
}

export interface NodeActions {
  loadModel(modelName: string, files: ModelFileSpec[], engineType: string): Promise<void>;
  unloadModel(modelName: string): Promise<void>;
  retryRegister(): Promise<void>;
  stopNode(): Promise<void>;
  refreshStatus(): Promise<void>;
  refreshModels(): Promise<void>;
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

export const initialNodeData: NodeData = {
  ws_status: "disconnected",
  node_id: null,
  active_tasks: 0,
  effective_concurrency: 0,
  external_load_paused: false,
  loaded_model: null,
  loaded_engines: [],
  pendingModels: {},
  stoppingNode: false,
  registerRetrying: false,
  error: null,
  register_error: null,
  register_code: null,
  register_detail: null,
  evicted_error: null,
  evicted_code: null,
  evicted_detail: null,
  recovery_attempt: null,
  recovery_failed_message: null,
  selfProbes: {},
  node_info: null,
  models: [],
  engineStatuses: {},
  missingEngines: [],
  bannerAttentionSeq: 0,
  machineMetrics: null,
  modelProbeStates: {},
  inference_stats: null,
  product_dict: [],
  concurrencyMode: "idle",
  modeSwitching: false,
  modeError: null,
  modeSwitchSuccess: false,
  modeUnsaved: false,
};

const CLEARED_VERDICTS = {
  register_error: null,
  register_code: null,
  register_detail: null,
  evicted_error: null,
  evicted_code: null,
  evicted_detail: null,
  recovery_attempt: null,
  recovery_failed_message: null,
} as const;

function without<V>(map: Record<string, V>, key: string): Record<string, V> {
  if (!Object.hasOwn(map, key)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

export function modeOf(value: unknown): ConcurrencyMode {
  return value === "full" ? "full" : "idle";
}

let modeSuccessTimer: ReturnType<typeof setTimeout> | undefined;

export const useNodeStore = create<NodeState>()((set, get) => {
  function clearPending(modelName: string): void {
    set((s) => ({ pendingModels: without(s.pendingModels, modelName) }));
  }
  async function refreshBoth(): Promise<void> {
    await Promise.allSettled([get().refreshStatus(), get().refreshModels()]);
  }

  return {
    ...initialNodeData,

    async loadModel(modelName, files, engineType) {
      set((s) => ({ pendingModels: { ...s.pendingModels, [modelName]: "loading" }, error: null }));
      try {
        await invoke("load_model", { modelName, modelFiles: files, engineType });
        await refreshBoth();
      } catch (e) {
        set({ error: errorText(e) });
        throw e;
      } finally {
        clearPending(modelName);
      }
    },

    async unloadModel(modelName) {
      set((s) => ({ pendingModels: { ...s.pendingModels, [modelName]: "unloading" }, error: null }));
      try {
        await invoke("unload_model", { modelName });
        set((s) => ({
          modelProbeStates: without(s.modelProbeStates, modelName),
          selfProbes: without(s.selfProbes, modelName),
        }));
        await refreshBoth();
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        clearPending(modelName);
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
        set({ ...CLEARED_VERDICTS, selfProbes: {}, loaded_engines: [] });
      } catch (e) {
        set({ error: errorText(e) });
      } finally {
        set({ stoppingNode: false });
      }
    },

    async refreshStatus() {
      const status = await invoke("get_node_status");
      if (status && typeof status === "object") set({ ...status });
      try {
        const info = await invoke("get_node_info");
        set({ node_info: info });
      } catch {
        // the node record is optional
      }
    },

    async refreshModels() {
      try {
        const models = await invoke("list_model_catalog");
        if (Array.isArray(models)) set({ models });
      } catch {
        // keep the previous catalog
      }
      void get().refreshEngineStatuses();
    },

    async refreshEngineStatuses() {
      try {
        const rows = await invoke("get_engine_statuses");
        const engineStatuses: Record<string, EngineInstallState> = {};
        for (const r of Array.isArray(rows) ? rows : []) engineStatuses[r.engineType] = { installed: r.installed, displayName: r.displayName };
        set({ engineStatuses });
      } catch {
        // keep the previous statuses
      }
      set((s) => ({ missingEngines: missingEngines(s.models, s.engineStatuses) }));
    },

    ensureEngineReady(engineType) {
      const statuses = get().engineStatuses;
      const s = Object.hasOwn(statuses, engineType) ? statuses[engineType] : undefined;
      if (s && !s.installed) {
        set((st) => ({ bannerAttentionSeq: st.bannerAttentionSeq + 1 }));
        return false;
      }
      return true;
    },

    async refreshMachineMetrics() {
      try {
        const machineMetrics = await invoke("get_machine_metrics");
        set({ machineMetrics });
      } catch {
        // keep the previous sample
      }
    },

    async refreshInferenceStats() {
      try {
        const inference_stats = await invoke("get_inference_stats");
        set({ inference_stats });
      } catch {
        // keep the previous value
      }
    },

    async refreshProductDict() {
      try {
        const config = await invoke("get_remote_config");
        set({ product_dict: config?.products ?? [] });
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

// The platform events that feed the store, subscribed one after another in a fixed order, once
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
  await add(listen("ws-status-changed", (p) => set({ ws_status: p.status })));
  await add(listen("node-id-changed", (p) => set({ node_id: p.node_id, ...CLEARED_VERDICTS })));
  await add(
    listen("register-rejected", (p) =>
      set({ register_error: p.message, register_code: p.code ?? null, register_detail: p.detail ?? null }),
    ),
  );
  await add(
    listen("node-evicted", (p) =>
      set({ evicted_error: p.message, evicted_code: p.code ?? null, evicted_detail: p.detail ?? null }),
    ),
  );
  await add(listen("recovery-progress", (p) => set({ recovery_attempt: p.attempt, recovery_failed_message: null })));
  await add(listen("recovery-failed", (p) => set({ recovery_attempt: null, recovery_failed_message: p.message })));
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
  await add(listen("external-load-changed", (p) => set({ external_load_paused: p.paused })));
  await add(
    listen("model-status-changed", (p) => {
      if (p.status === "error" && p.message) {
        set({ error: p.model ? `[${p.model}] ${p.message}` : p.message });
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
}

// Removes the subscriptions, stops the timers and puts the store back to its start (tests).
export function resetNodeStore(): void {
  for (const off of unlistens) off();
  unlistens = [];
  wiring = null;
  clearTimeout(modeSuccessTimer);
  useNodeStore.setState(initialNodeData);
}
