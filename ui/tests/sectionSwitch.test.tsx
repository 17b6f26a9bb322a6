import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { MainLayout } from "../src/screens/MainLayout";
import { useShellStore } from "../src/stores/shell";
import { SECTIONS } from "../src/screens/sections";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("switching sections", () => {
  it("leaves no timer and no listener behind after 50 rounds", async () => {
    render(<MainLayout />);
    await flush();
    act(() => useShellStore.getState().navigate("feedback"));
    await flush();
    const timers = vi.getTimerCount();
    const listeners = b.listenedEvents().map((e) => [e, b.listenerCount(e)]);
    for (let i = 0; i < 50; i++) {
      for (const s of SECTIONS) {
        act(() => useShellStore.getState().navigate(s.id));
        await flush();
      }
    }
    act(() => useShellStore.getState().navigate("feedback"));
    await flush();
    expect(vi.getTimerCount()).toBe(timers);
    expect(b.listenedEvents().map((e) => [e, b.listenerCount(e)])).toEqual(listeners);
  });
});
