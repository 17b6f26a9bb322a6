// Runs `fn` at once and then every `intervalMs` while the calling component is shown (and
// `enabled`); leaving stops it. `fn` may change between renders without restarting the timer.
import { useEffect, useRef } from "react";

export function usePolling(fn: () => unknown, intervalMs: number, enabled = true): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (!enabled) return;
    const run = () => {
      try {
        const r = latest.current();
        if (r instanceof Promise) r.catch(() => {});
      } catch {
        // a failed poll waits for the next tick
      }
    };
    run();
    const timer = setInterval(run, intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs, enabled]);
}
