// The machine metrics, refreshed every 5 s while a section that shows them is on screen.
import { METRICS_INTERVAL_MS, useNodeStore } from "../stores/node";
import { usePolling } from "./usePolling";

export function useMachineMetricsPolling(): void {
  usePolling(() => useNodeStore.getState().refreshMachineMetrics(), METRICS_INTERVAL_MS);
}
