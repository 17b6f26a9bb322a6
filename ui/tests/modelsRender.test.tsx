// How much of the models page a download's progress events render: the card of the model only.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow, downloadState, modelsConfig } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

// Every card renders one status line for its model: counted per model.
const renders = vi.hoisted(() => new Map<string, number>());
vi.mock("../src/sections/parts/ModelLines", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../src/sections/parts/ModelLines")>();
  return {
    ...actual,
    ProbeStatusLine(p: Parameters<typeof actual.ProbeStatusLine>[0]) {
      renders.set(p.model, (renders.get(p.model) ?? 0) + 1);
      return actual.ProbeStatusLine(p);
    },
  };
});
const { default: ModelsSection } = await import("../src/sections/models/ModelsSection");

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

const row = (name: string) => catalogRow(name);
const progress = (modelName: string, stage: string, percent: number) =>
  downloadState(modelName, stage, { percent, downloadedBytes: percent * 1048576, totalBytes: 100 * 1048576 });
const config = modelsConfig;

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  renders.clear();
  b = installBridge()
    .answer("get_config", config)
    .answer("get_model_download_state", [progress("a", "downloading", 1)])
    .answer("list_model_catalog", catalogAnswer([row("a"), row("b"), row("c")]));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("progress of a download", () => {
  it("renders the card of its model only, and the section when the directory lock changes", async () => {
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const card = (name: string) => screen.getByTestId(`model-${name}`);
    expect(within(card("a")).getByText("1%")).toBeTruthy();
    renders.clear();

    for (let p = 2; p <= 50; p++) act(() => b.emit("model-download-progress", progress("a", "downloading", p)));
    expect(within(card("a")).getByText("50%")).toBeTruthy();
    expect(renders.get("a")).toBe(49);
    expect(renders.get("b") ?? 0).toBe(0);
    expect(renders.get("c") ?? 0).toBe(0);
    expect(screen.getByRole("button", { name: "选择目录" })).toHaveProperty("disabled", true);

    // A pause keeps the directory locked; the end of the download frees it, which the section shows.
    act(() => b.emit("model-download-progress", progress("a", "paused", 50)));
    expect(renders.get("b") ?? 0).toBe(0);
    act(() => b.emit("model-download-progress", progress("a", "error", 50)));
    expect(screen.getByRole("button", { name: "选择目录" })).toHaveProperty("disabled", false);
    expect(within(card("a")).getByText("下载失败", { selector: ".badge" })).toBeTruthy();

    // Another model's progress renders that card only.
    renders.clear();
    act(() => b.emit("model-download-progress", progress("c", "downloading", 5)));
    expect(within(card("c")).getByText("5%")).toBeTruthy();
    expect(within(card("c")).getByText("下载中", { selector: ".badge" })).toBeTruthy();
    expect([renders.get("a") ?? 0, renders.get("b") ?? 0]).toEqual([1, 1]);
  });
});
