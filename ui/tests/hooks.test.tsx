import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { useMachineMetricsPolling } from "../src/hooks/useMachineMetrics";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

function MetricsSection() {
  useMachineMetricsPolling();
  return null;
}

it("machine metrics: at once, every 5 s while shown, one timer across re-renders, none after leaving", async () => {
  const view = render(<MetricsSection />);
  expect(b.callsOf("get_machine_metrics")).toHaveLength(1);
  await act(() => vi.advanceTimersByTimeAsync(4_999));
  view.rerender(<MetricsSection />);
  expect(b.callsOf("get_machine_metrics")).toHaveLength(1);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(b.callsOf("get_machine_metrics")).toHaveLength(2);
  view.unmount();
  await act(() => vi.advanceTimersByTimeAsync(60_000));
  expect(b.callsOf("get_machine_metrics")).toHaveLength(2);
});
