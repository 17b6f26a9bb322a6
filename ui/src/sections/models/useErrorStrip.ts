// The models page's red strip: one text at a time, and, when it is a download's failure, the
// model whose download failed. That failure belongs to its download: it goes when the download
// is retried, cleaned up or cancelled, or the models folder changes, whatever else is on the page.
// A load's failure follows the catalog's reads after it: once they show the model's files refused,
// it goes with the first read that shows them refused no more.
import { useMemo, useState } from "react";
import type { CatalogModelInfo } from "../../native";
import { followLoadFailure } from "../../lib/refusal";
import type { LoadFailure } from "../../lib/refusal";

export interface ErrorStrip {
  text: string | null;
  // Shows a failure of the page (a read, a load, a command): it stays until dismissed or replaced.
  show(text: string | null): void;
  // Shows the failure of a model's download.
  showOfDownload(modelName: string, text: string): void;
  // Shows the failure of a model's load, as the catalog `rows` shown tell of it.
  showOfLoad(modelName: string, text: string, rows: readonly CatalogModelInfo[]): void;
  // Takes the strip away when it tells of the failed download of `modelName` (of any download
  // when no name is given); a failure of anything else stays.
  dropOfDownload(modelName?: string): void;
  // A read of the catalog has answered with `rows`.
  followCatalog(rows: readonly CatalogModelInfo[]): void;
}

interface Shown {
  text: string;
  download: string | null;
  load: LoadFailure | null;
}

export function useErrorStrip(): ErrorStrip {
  const [shown, setShown] = useState<Shown | null>(null);
  const actions = useMemo(
    () => ({
      show: (text: string | null) => setShown(text === null ? null : { text, download: null, load: null }),
      showOfDownload: (modelName: string, text: string) => setShown({ text, download: modelName, load: null }),
      showOfLoad: (modelName: string, text: string, rows: readonly CatalogModelInfo[]) =>
        setShown({ text, download: null, load: followLoadFailure({ model: modelName, text, ofRefusal: false }, rows) }),
      dropOfDownload: (modelName?: string) =>
        setShown((s) => (s?.download != null && (modelName === undefined || s.download === modelName) ? null : s)),
      followCatalog: (rows: readonly CatalogModelInfo[]) =>
        setShown((s) => {
          if (!s?.load) return s;
          const load = followLoadFailure(s.load, rows);
          if (!load) return null;
          return load === s.load ? s : { ...s, load };
        }),
    }),
    [],
  );
  return { text: shown?.text ?? null, ...actions };
}
