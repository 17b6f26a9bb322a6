// Runs `fn` at once and then every `intervalMs` while the calling component is shown (and
// `enabled`); leaving stops it. `fn` may change between renders without restarting the timer.
//
// While the page is hidden (the window closed to the tray or minimised) nothing is polled: the
// figures are read for the eye, and a node lends this machine's time all day. Shown again, a
// poll that fell due meanwhile runs at once and the rhythm goes on from there.
import { useEffect, useRef } from "react";

export function usePolling(fn: () => unknown, intervalMs: number, enabled = true): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (!enabled) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let lastRun = 0;
    const run = () => {
      lastRun = Date.now();
      try {
        const r = latest.current();
        if (r instanceof Promise) r.catch(() => {});
      } catch {
        // a failed poll waits for the next tick
      }
    };
    const schedule = () => {
      clearTimeout(timer);
      timer = undefined;
      if (document.visibilityState === "hidden") return;
      const wait = lastRun + intervalMs - Date.now();
      if (wait <= 0) run();
      timer = setTimeout(schedule, wait <= 0 ? intervalMs : wait);
    };
    lastRun = Date.now() - intervalMs;
    document.addEventListener("visibilitychange", schedule);
    schedule();
    return () => {
      document.removeEventListener("visibilitychange", schedule);
      clearTimeout(timer);
    };
  }, [intervalMs, enabled]);
}
