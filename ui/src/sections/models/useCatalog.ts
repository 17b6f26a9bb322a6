// The catalog as the models page reads it (through the node store): on entry, on demand, and
// again (with the download states) whenever the loaded models change by another hand than the
// page's own reads. A failed read shows its text and leaves this page's list empty until the
// catalog is read again; the store keeps the catalog the other pages show.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../native";
import type { CatalogModelInfo } from "../../native";
import { CATALOG_FAILED_TEXT, useNodeStore } from "../../stores/node";

const loadedNames = (models: readonly CatalogModelInfo[]) =>
  models
    .filter((m) => m.loaded)
    .map((m) => m.name)
    .join(",");

const EMPTY: CatalogModelInfo[] = [];

export interface CatalogReads {
  catalog: CatalogModelInfo[];
  // Why the page's latest read failed, while its list stands empty for it.
  readError: string | null;
  readCatalog(): Promise<void>;
  // How many of the page's own reads are under way.
  ownReads: { readonly current: number };
}

export function useCatalog(mounted: { readonly current: boolean }, showError: (text: string) => void): CatalogReads {
  const models = useNodeStore((s) => s.models);
  // The catalog as it was when this page's read failed: shown as empty while it stands.
  const [failed, setFailed] = useState<{ on: CatalogModelInfo[]; error: string } | null>(null);
  const readFailed = failed !== null && models === failed.on;
  const catalog = readFailed ? EMPTY : models;
  const ownReads = useRef(0);

  const readCatalog = useCallback(async () => {
    ownReads.current += 1;
    try {
      await useNodeStore.getState().readCatalog();
    } catch (e) {
      if (!mounted.current) return;
      const error = errorText(e) || CATALOG_FAILED_TEXT;
      setFailed({ on: useNodeStore.getState().models, error });
      showError(error);
    } finally {
      ownReads.current -= 1;
    }
  }, [mounted, showError]);

  return { catalog, readError: readFailed ? failed.error : null, readCatalog, ownReads };
}

// Reads the catalog and the download states on entry, and again when the loaded models change
// by another hand than the page's own reads.
export function useCatalogRereads(reads: CatalogReads, readStates: () => Promise<void>): void {
  const { readCatalog, ownReads } = reads;
  useEffect(() => {
    void readCatalog();
    void readStates();
    let loaded = loadedNames(useNodeStore.getState().models);
    return useNodeStore.subscribe((s) => {
      const now = loadedNames(s.models);
      if (now === loaded) return;
      loaded = now;
      if (ownReads.current > 0) return;
      void readCatalog();
      void readStates();
    });
  }, [readCatalog, readStates, ownReads]);
}
