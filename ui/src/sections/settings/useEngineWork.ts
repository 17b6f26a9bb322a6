// The settings page's engine work: install (also the installs asked for elsewhere, started on
// entry), update and delete, with each engine's progress from the "download-progress" events
// while the page is shown. The engine rows themselves live in the node store.
import { useCallback, useEffect, useRef, useState } from "react";
import { confirmWarning, errorText, invoke, subscribe } from "../../native";
import type { EnginePackageProgress, EngineStatus } from "../../native";
import { useNodeStore } from "../../stores/node";
import { useEngineInstallsStore } from "../../stores/engineInstalls";
import { whileAsking } from "../../lib/marks";
import type { Mark } from "../../lib/marks";
import { withFlag, withoutKey } from "../../lib/records";
import type { Flags } from "../../lib/records";

// How long a finished install's box stays.
export const PROGRESS_DONE_KEEP_MS = 2_000;

const readStatuses = () => useNodeStore.getState().refreshEngineStatuses();

export interface EngineWork {
  installing: Flags;
  deleting: Flags;
  progress: Record<string, EnginePackageProgress>;
  install(type: string): Promise<void>;
  update(type: string): Promise<void>;
  remove(s: EngineStatus): Promise<void>;
}

export function useEngineWork(mounted: { readonly current: boolean }): EngineWork {
  const [installing, setInstalling] = useState<Flags>({});
  const [progress, setProgress] = useState<Record<string, EnginePackageProgress>>({});
  const [deleting, setDeleting] = useState<Flags>({});
  const doneTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // An engine shown installing (its buttons gone, its box open) while its install or update is
  // out; the box then shows what the native side said.
  const markInstalling = useCallback(
    (type: string): Mark =>
      () => {
        setInstalling((m) => withFlag(m, type));
        setProgress((m) => ({ ...m, [type]: { engineType: type, percent: 0, stage: "detecting" } }));
        return () => {
          if (mounted.current) setInstalling((m) => withoutKey(m, type));
        };
      },
    [mounted],
  );

  const install = useCallback(
    async (type: string) => {
      try {
        await whileAsking(markInstalling(type), async () => {
          await invoke("download_engine", { engineType: type });
          if (mounted.current) await readStatuses();
        });
      } catch (e) {
        // The native side reports most failures as an "error" payload; one that did not (an
        // engine type it does not know) is shown here rather than leaving "detecting" for ever.
        if (mounted.current) {
          setProgress((m) =>
            m[type]?.stage === "error" ? m : { ...m, [type]: { engineType: type, percent: -1, stage: "error", message: errorText(e) } },
          );
        }
      }
    },
    [mounted, markInstalling],
  );

  useEffect(() => {
    const timers = doneTimers.current;
    for (const type of useEngineInstallsStore.getState().take()) void install(type);
    const unsubscribe = subscribe("download-progress", (p) => {
      if (!mounted.current) return;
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
      unsubscribe();
      for (const t of timers) clearTimeout(t);
      timers.clear();
    };
  }, [mounted, install]);

  async function update(type: string) {
    let failure: string | null = null;
    try {
      await whileAsking(markInstalling(type), () => invoke("update_engine", { engineType: type }));
    } catch (e) {
      failure = errorText(e);
    }
    if (!mounted.current) return;
    // No progress events come with an update: its end closes the box, its failure shows in it.
    setProgress((m) =>
      failure === null ? withoutKey(m, type) : { ...m, [type]: { engineType: type, percent: -1, stage: "error", message: failure } },
    );
    await readStatuses();
  }

  async function remove(s: EngineStatus) {
    const ok = await confirmWarning(`确认删除 ${s.displayName} 引擎？删除后需重新安装才能继续共享`, "确认删除");
    if (!ok || !mounted.current) return;
    const type = s.engineType;
    const markDeleting: Mark = () => {
      setDeleting((m) => withFlag(m, type));
      return () => {
        if (mounted.current) setDeleting((m) => withoutKey(m, type));
      };
    };
    try {
      await whileAsking(markDeleting, () => invoke("delete_engine", { engineType: type }));
    } catch (e) {
      await invoke("plugin:dialog|message", { message: errorText(e), kind: "error" }).catch(() => {});
    }
    if (mounted.current) await readStatuses();
  }

  return { installing, deleting, progress, install, update, remove };
}
