// The models page's red strip: one text at a time, and, when it is a download's failure, the
// model whose download failed. That failure belongs to its download: it goes when the download
// is retried, cleaned up or cancelled, or the models folder changes, whatever else is on the page.
// A model's failed load or ended engine is not the strip's: it is the node store's banner, which
// 首页 shows too (ModelFailureBanner).
import { useMemo, useState } from "react";

export interface ErrorStrip {
  text: string | null;
  // Shows a failure of the page (a read, a command): it stays until dismissed or replaced.
  show(text: string | null): void;
  // Shows the failure of a model's download.
  showOfDownload(modelName: string, text: string): void;
  // Takes the strip away when it tells of the failed download of `modelName` (of any download
  // when no name is given); a failure of anything else stays.
  dropOfDownload(modelName?: string): void;
}

interface Shown {
  text: string;
  download: string | null;
}

export function useErrorStrip(): ErrorStrip {
  const [shown, setShown] = useState<Shown | null>(null);
  const actions = useMemo(
    () => ({
      show: (text: string | null) => setShown(text === null ? null : { text, download: null }),
      showOfDownload: (modelName: string, text: string) => setShown({ text, download: modelName }),
      dropOfDownload: (modelName?: string) =>
        setShown((s) => (s?.download != null && (modelName === undefined || s.download === modelName) ? null : s)),
    }),
    [],
  );
  return { text: shown?.text ?? null, ...actions };
}
