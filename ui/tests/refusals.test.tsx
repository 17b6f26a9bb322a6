// What the page marks as under way before the native side answers comes down on a refusal: each
// action's mark while its call is out, then the row as it was, the refusal on the page.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import ModelsSection from "../src/sections/models/ModelsSection";
import SettingsSection from "../src/sections/settings/SettingsSection";
import type { CommandName, EngineStatus } from "../src/native";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow as row, downloadState as state, modelsConfig } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge().answer("get_config", modelsConfig).answer("get_model_download_state", []);
});
afterEach(() => {
  vi.useRealTimers();
});

const card = () => within(screen.getByTestId("model-qwen"));
const badge = () => screen.getByTestId("model-qwen").querySelector(".shrink-0 > .badge")?.textContent;
const buttons = () => card().getAllByRole("button").map((e) => `${e.textContent}${(e as HTMLButtonElement).disabled ? "(off)" : ""}`);
const folderLocked = () => (screen.getByRole("button", { name: "选择目录" }) as HTMLButtonElement).disabled;

interface Case {
  // What the row is before the click.
  arrange(): void;
  click: string;
  call: CommandName;
  // The row while the call is out.
  marked: { badge: string; buttons: string[] };
  // The row once the call was refused: as it was before the click.
  after: { badge: string; buttons: string[]; folderLocked: boolean };
}

const DISK = "磁盘空间不足：模型 qwen 还需 2.0 GB，磁盘在保留 1.0 GB 之外仅剩 0 B，未开始下载";
const local = { localExists: true };

describe("a refusal takes down the mark of the model action that asked", () => {
  const cases: Record<string, Case> = {
    下载: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen")])),
      click: "下载",
      call: "download_model",
      marked: { badge: "下载中", buttons: ["暂停", "取消"] },
      after: { badge: "未下载", buttons: ["下载"], folderLocked: false },
    },
    继续: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen")])).answer("get_model_download_state", [state("qwen", "error")]),
      click: "重试",
      call: "resume_model_download",
      marked: { badge: "下载中", buttons: ["暂停", "取消"] },
      after: { badge: "下载失败", buttons: ["重试", "清理"], folderLocked: false },
    },
    暂停: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen")])).answer("get_model_download_state", [state("qwen", "downloading")]),
      click: "暂停",
      call: "pause_model_download",
      marked: { badge: "下载中", buttons: ["处理中...(off)", "取消(off)"] },
      after: { badge: "下载中", buttons: ["暂停", "取消"], folderLocked: true },
    },
    取消: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen")])).answer("get_model_download_state", [state("qwen", "downloading")]),
      click: "取消",
      call: "cancel_model_download",
      marked: { badge: "下载中", buttons: ["暂停(off)", "取消(off)"] },
      after: { badge: "下载中", buttons: ["暂停", "取消"], folderLocked: true },
    },
    删除: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen", local)])),
      click: "删除",
      call: "delete_local_model",
      marked: { badge: "已下载", buttons: ["加载", "处理中...(off)"] },
      after: { badge: "已下载", buttons: ["加载", "删除"], folderLocked: false },
    },
    加载: {
      arrange: () => b.answer("list_model_catalog", catalogAnswer([row("qwen", local)])),
      click: "加载",
      call: "load_model",
      marked: { badge: "已下载", buttons: ["加载中...(off)", "删除"] },
      after: { badge: "已下载", buttons: ["加载", "删除"], folderLocked: false },
    },
  };

  it.each(Object.entries(cases))("%s", async (_name, c) => {
    c.arrange();
    b.answer("plugin:dialog|message", true);
    const held = b.hold(c.call);
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(card().getByRole("button", { name: c.click }));
    await flush();
    expect(held).toHaveLength(1);
    expect({ badge: badge(), buttons: buttons() }).toEqual(c.marked);

    held[0].reject({ message: DISK });
    await flush();
    expect({ badge: badge(), buttons: buttons(), folderLocked: folderLocked() }).toEqual(c.after);
    expect(screen.getByRole("alert").textContent).toBe(DISK);
  });
});

describe("a refusal takes down the mark of an engine install", () => {
  const engine: EngineStatus = {
    engineType: "llama_cpp",
    displayName: "llama.cpp",
    installed: false,
    version: null,
    buildNo: null,
    latestVersion: null,
    latestBuildNo: null,
    path: "",
    autoManaged: true,
    running: false,
    refused: null,
  };

  it("安装", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    b.answer("get_engine_statuses", [engine]);
    const held = b.hold("download_engine");
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    const row = within(screen.getByTestId("engine-llama_cpp"));
    fireEvent.click(row.getByRole("button", { name: "安装" }));
    await flush();
    expect(row.queryAllByRole("button")).toEqual([]);
    expect(row.getByText("安装中", { selector: ".badge" })).toBeTruthy();

    held[0].reject({ message: DISK });
    await flush();
    expect(row.getByText("安装失败", { selector: ".badge" })).toBeTruthy();
    expect(row.getByTestId("engine-progress").textContent).toContain(DISK);
    expect(row.getAllByRole("button").map((e) => e.textContent)).toEqual(["重试"]);
  });
});
