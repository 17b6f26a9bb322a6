// Home's reads of the catalog: on entry, again when the node link reaches the platform, and after
// a failed read, 5 s later, then 10, 20, 40 and every 60 s until one answers. Without a catalog
// home cannot tell which models this machine holds; these reads let it follow by itself once
// the platform answers again. Leaving home stops them.
import { useEffect } from "react";
import { useNodeStore } from "../../stores/node";

export const CATALOG_RETRY_FIRST_MS = 5_000;
export const CATALOG_RETRY_MAX_MS = 60_000;

export function catalogRetryDelay(failures: number): number {
  return Math.min(CATALOG_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1), CATALOG_RETRY_MAX_MS);
}

export function useCatalogRetries(): void {
  useEffect(() => {
    let shown = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let failures = 0;

    // The next read after a failure, unless one is due already.
    const retryLater = () => {
      if (timer !== undefined) return;
      failures += 1;
      timer = setTimeout(() => {
        timer = undefined;
        if (useNodeStore.getState().catalogError != null) void read();
      }, catalogRetryDelay(failures));
    };
    const read = async () => {
      clearTimeout(timer);
      timer = undefined;
      await useNodeStore.getState().refreshModels();
      if (!shown) return;
      if (useNodeStore.getState().catalogError == null) failures = 0;
      else retryLater();
    };

    void read();
    // Whoever read it last: a failure seen here is read again too, and the link's arrival at the
    // platform is a sign that the catalog can be read now.
    const unsubscribe = useNodeStore.subscribe((s, prev) => {
      if (s.catalogError == null) return;
      if (s.wsStatus === "connected" && prev.wsStatus !== "connected") void read();
      else if (prev.catalogError == null) retryLater();
    });
    return () => {
      shown = false;
      unsubscribe();
      clearTimeout(timer);
    };
  }, []);
}
