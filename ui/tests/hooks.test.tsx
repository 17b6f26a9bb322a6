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

it("polling: nothing while the page is hidden; shown again, a poll that fell due runs at once", async () => {
  let visibility: DocumentVisibilityState = "visible";
  const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  const show = (v: DocumentVisibilityState) => {
    visibility = v;
    document.dispatchEvent(new Event("visibilitychange"));
  };
  try {
    const view = render(<MetricsSection />);
    expect(b.callsOf("get_machine_metrics")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    show("hidden");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(b.callsOf("get_machine_metrics")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
    show("visible");
    expect(b.callsOf("get_machine_metrics")).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(b.callsOf("get_machine_metrics")).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(b.callsOf("get_machine_metrics")).toHaveLength(3);
    // Hidden and shown within the interval: no extra call, the rhythm holds.
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    show("hidden");
    show("visible");
    expect(b.callsOf("get_machine_metrics")).toHaveLength(3);
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    expect(b.callsOf("get_machine_metrics")).toHaveLength(4);
    view.unmount();
    show("hidden");
    show("visible");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(b.callsOf("get_machine_metrics")).toHaveLength(4);
  } finally {
    spy.mockRestore();
  }
});
