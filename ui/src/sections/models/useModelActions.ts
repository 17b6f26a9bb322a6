// The models page's actions on a row besides downloading: pause, cancel and delete (one at a
// time on the whole page, shown as "处理中..." on the row doing it), load and unload.
import { useRef, useState } from "react";
import { confirmWarning, errorText, invoke } from "../../native";
import type { CatalogModelInfo } from "../../native";
import { useNodeStore } from "../../stores/node";
import { whileAsking } from "../../lib/marks";
import type { Mark } from "../../lib/marks";
import { CANCEL_TEXT, CLEANUP_TEXT, deleteText } from "./rules";
import type { ErrorStrip } from "./useErrorStrip";

export type BusyKind = "pause" | "cancel" | "delete";
export interface Busy {
  name: string;
  kind: BusyKind;
}

export interface ModelActions {
  busy: Busy | null;
  pause(name: string): void;
  cancel(name: string, cleanup: boolean): Promise<void>;
  remove(row: CatalogModelInfo): Promise<void>;
  load(name: string): Promise<void>;
  unload(name: string): Promise<void>;
}

export function useModelActions(
  mounted: { readonly current: boolean },
  strip: Pick<ErrorStrip, "show" | "dropOfDownload">,
  readCatalog: () => Promise<void>,
): ModelActions {
  const setError = strip.show;
  const [busy, setBusy] = useState<Busy | null>(null);
  const busyRef = useRef<Busy | null>(null);

  const markBusy = (b: Busy): Mark => () => {
    busyRef.current = b;
    setBusy(b);
    return () => {
      busyRef.current = null;
      if (mounted.current) setBusy(null);
    };
  };

  async function serialised(b: Busy, work: () => Promise<void>) {
    try {
      await whileAsking(markBusy(b), work);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  }

  function pause(name: string) {
    if (busyRef.current) return;
    void serialised({ name, kind: "pause" }, () => invoke("pause_model_download", { modelName: name }).then(() => {}));
  }

  async function cancel(name: string, cleanup: boolean) {
    if (busyRef.current) return;
    if (!(await confirmWarning(cleanup ? CLEANUP_TEXT : CANCEL_TEXT, "确认操作"))) return;
    if (busyRef.current || !mounted.current) return;
    await serialised({ name, kind: "cancel" }, async () => {
      await invoke("cancel_model_download", { modelName: name });
      // the download is gone, and its failure with it
      if (mounted.current) strip.dropOfDownload(name);
    });
  }

  async function remove(row: CatalogModelInfo) {
    if (busyRef.current) return;
    if (!(await confirmWarning(deleteText(row.name), "确认删除"))) return;
    if (busyRef.current || !mounted.current) return;
    setError(null);
    await serialised({ name: row.name, kind: "delete" }, async () => {
      await invoke("delete_local_model", { modelName: row.name, files: row.files.map((f) => f.filename) });
      await readCatalog();
    });
  }

  async function load(name: string) {
    const st = useNodeStore.getState();
    const row = st.models.find((m) => m.name === name);
    if (!st.ensureEngineReady(row?.engineType ?? "")) return;
    setError(null);
    try {
      await st.loadModel(name, row ? row.files.map((f) => ({ role: f.role, filename: f.filename })) : [], row?.engineType ?? "");
      await readCatalog();
    } catch {
      // The node store holds the failure, which this page shows as 首页 does.
    }
  }

  async function unload(name: string) {
    await useNodeStore.getState().unloadModel(name);
    await readCatalog();
  }

  return { busy, pause, cancel, remove, load, unload };
}
