// The models page's downloads: the rows' download states (read on demand, moved by the
// "model-download-progress" events while the page is shown), the rows whose download is being
// started, and the start and resume of a download.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { errorText, invoke, subscribe } from "../../native";
import type { CatalogModelInfo, ModelDownloadProgress } from "../../native";
import { useNodeStore } from "../../stores/node";
import { whileAsking } from "../../lib/marks";
import type { Mark } from "../../lib/marks";
import { SILENT_FAILURES } from "./rules";
import { DownloadStates } from "./DownloadStates";
import type { ErrorStrip } from "./useErrorStrip";

// How long the progress box of a finished or cancelled download stays.
export const PROGRESS_GONE_MS = 1_800;

const silent = (text: string) => SILENT_FAILURES.some((s) => text.includes(s));

const emptyState = (modelName: string): ModelDownloadProgress => ({
  modelName,
  stage: "downloading",
  percent: 0,
  downloadedBytes: 0,
  totalBytes: 0,
  message: null,
  canResume: false,
  updatedAt: 0,
});

export interface ModelDownloads {
  states: DownloadStates;
  // The rows whose download was asked for and has not answered or moved yet.
  starting: ReadonlySet<string>;
  // Whether a download holds the models directory.
  dirLocked: boolean;
  readStates(): Promise<void>;
  download(row: CatalogModelInfo): Promise<void>;
  resume(name: string): Promise<void>;
}

export function useModelDownloads(
  mounted: { readonly current: boolean },
  strip: Pick<ErrorStrip, "show" | "showOfDownload">,
  readCatalog: () => Promise<void>,
): ModelDownloads {
  const [states] = useState(() => new DownloadStates());
  const [starting, setStarting] = useState<ReadonlySet<string>>(new Set());
  const startingRef = useRef(starting);
  startingRef.current = starting;
  const goneTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const setStartingName = useCallback(
    (name: string, on: boolean) =>
      setStarting((s) => {
        if (s.has(name) === on) return s;
        const next = new Set(s);
        if (on) next.add(name);
        else next.delete(name);
        return next;
      }),
    [],
  );

  const readStates = useCallback(async () => {
    try {
      const list = await invoke("get_model_download_state", {});
      if (!mounted.current || !Array.isArray(list)) return;
      const map: Record<string, ModelDownloadProgress> = {};
      for (const s of list) map[s.modelName] = s;
      states.replace(map);
    } catch {
      // the states stay as they are
    }
  }, [mounted, states]);

  useEffect(() => {
    const timers = goneTimers.current;
    const unsubscribe = subscribe("model-download-progress", (p) => {
      if (!mounted.current) return;
      setStartingName(p.modelName, false);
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
      unsubscribe();
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
  }, [mounted, readCatalog, setStartingName, states]);

  const dirLocked = useSyncExternalStore(
    (fn) => states.watchAny(fn),
    () => states.locksDir(),
  );

  // The row shown downloading from the click on; it is the progress events' from the first of
  // them, and goes back to what it was when the native side refuses before any came.
  const markDownloading = (name: string, state: ModelDownloadProgress, starting: boolean): Mark => () => {
    const before = states.get(name);
    if (starting) setStartingName(name, true);
    states.set(name, state);
    return () => {
      if (starting && mounted.current) setStartingName(name, false);
      if (states.get(name) === state) states.set(name, before);
    };
  };

  async function ask(name: string, mark: Mark, call: () => Promise<unknown>) {
    strip.show(null);
    try {
      await whileAsking(mark, call);
    } catch (e) {
      const text = errorText(e);
      if (mounted.current && !silent(text)) strip.showOfDownload(name, text);
    }
  }

  async function download(row: CatalogModelInfo) {
    if (startingRef.current.has(row.name)) return;
    if (!useNodeStore.getState().ensureEngineReady(row.engineType)) return;
    const state = { ...emptyState(row.name), totalBytes: row.sizeMb * 1024 * 1024 };
    await ask(row.name, markDownloading(row.name, state, true), () =>
      invoke("download_model", {
        modelName: row.name,
        files: row.files.map((f) => ({ role: f.role, filename: f.filename, downloadUrl: f.downloadUrl })),
        engineType: row.engineType,
      }),
    );
  }

  async function resume(name: string) {
    const state: ModelDownloadProgress = { ...(states.get(name) ?? emptyState(name)), stage: "resuming", message: null };
    await ask(name, markDownloading(name, state, false), () => invoke("resume_model_download", { modelName: name }));
  }

  return { states, starting, dirLocked, readStates, download, resume };
}
