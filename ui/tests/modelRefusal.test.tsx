// A model whose files on disk the client refuses: listed apart on 模型 and 首页, without 加载, with
// why and what mends it by what is wrong (the row's refusedKind, never its text); and the red
// banner of a load it failed goes once the files are mended and the catalog read again.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import ModelsSection from "../src/sections/models/ModelsSection";
import HomeSection from "../src/sections/home/HomeSection";
import { useNodeStore, wireNodeEvents } from "../src/stores/node";
import type { CatalogModelInfo, RefusalKind } from "../src/native";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow, modelsConfig } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  b = installBridge().answer("get_config", modelsConfig).answer("get_model_download_state", []);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const REFUSED = "模型文件未通过安全检查，已拒绝使用：";
// Each kind with a text that names another, so that only the kind can tell them apart.
const KINDS: { model: string; kind: RefusalKind; reason: string; mend: string }[] = [
  {
    model: "open",
    kind: "writable",
    reason: `${REFUSED}/m/open.gguf 指向的 /data/open.gguf 可被同组或其他用户写入（权限 0666）`,
    mend: "处理方法：把该文件改为只有自己可写（如 chmod go-w 该文件），然后",
  },
  {
    model: "linked",
    kind: "link",
    reason: `${REFUSED}/m/linked.gguf 指向其他用户的文件 /home/x/linked.gguf`,
    mend: "处理方法：删除这个符号链接，把模型文件本身放到模型目录中，然后",
  },
  {
    model: "theirs",
    kind: "owner",
    reason: `${REFUSED}/m/theirs.gguf 属于其他用户`,
    mend: "处理方法：把它换成属于自己的文件（复制一份替换它），然后",
  },
];
// Each fits the machine, which a loadable row's border shows and a refused one's does not.
const FITS = { verdict: "ok", singleStreamTokS: 20, reasonUser: "", reasonTech: "" };
const FITS_BORDER = "border-l-[var(--success)]";
const refusedRow = (k: (typeof KINDS)[number]) =>
  catalogRow(k.model, { localExists: true, refused: k.reason, refusedKind: k.kind, fit: FITS });
const rows = (): CatalogModelInfo[] => [...KINDS.map(refusedRow), catalogRow("fine", { localExists: true, fit: FITS })];

describe("a model whose files are refused", () => {
  it("stands apart on 模型, without 加载, saying why and what mends it", async () => {
    b.answer("list_model_catalog", catalogAnswer(rows()));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const group = screen.getByTestId("refused-group");
    expect(group.textContent).toContain("文件被拒绝使用 3 个");
    for (const k of KINDS) {
      expect(screen.getAllByTestId(`model-${k.model}`), "listed once").toHaveLength(1);
      const card = within(group).getByTestId(`model-${k.model}`);
      expect(within(card).queryByRole("button", { name: "加载" }), k.kind).toBeNull();
      expect(within(card).getByRole("button", { name: "删除" })).toBeTruthy();
      expect(within(card).getByTestId("refused-line").textContent).toBe(`⚠ ${k.reason}`);
      expect(within(card).getByTestId("refused-step").textContent).toBe(`${k.mend}点击“刷新”`);
      expect(card.className).not.toContain(FITS_BORDER);
    }
    const fine = screen.getByTestId("model-fine");
    expect(group.contains(fine)).toBe(false);
    expect(fine.className).toContain(FITS_BORDER);
    expect(within(fine).getByRole("button", { name: "加载" })).toBeTruthy();
    expect(within(fine).queryByTestId("refused-step")).toBeNull();
  });

  it("stands apart on 首页, without 加载, saying why and what mends it on 模型", async () => {
    b.answer("list_model_catalog", catalogAnswer(rows()));
    render(<HomeSection navigate={() => {}} />);
    await flush();
    const group = screen.getByTestId("home-refused-group");
    const shown = within(group).getAllByTestId("home-model-row");
    expect(shown.map((r) => r.querySelector("[title]")?.textContent)).toEqual(KINDS.map((k) => k.model));
    shown.forEach((row, i) => {
      const k = KINDS[i];
      expect(within(row).queryByRole("button", { name: "加载" }), k.kind).toBeNull();
      expect(within(row).getByTestId("refused-line").textContent).toBe(`⚠ ${k.reason}`);
      expect(within(row).getByTestId("refused-step").textContent).toBe(`${k.mend}到「模型」页点击“刷新”`);
      expect(row.className).not.toContain(FITS_BORDER);
    });
    const waiting = screen.getAllByTestId("home-model-row").filter((r) => !group.contains(r));
    expect(waiting).toHaveLength(1);
    expect(waiting[0].className).toContain(FITS_BORDER);
    expect(within(waiting[0]).getByRole("button", { name: "加载" })).toBeTruthy();
  });
});

// A load that failed, and the catalog read right after it: the banner of a failure the files'
// refusal caused goes once a later read finds the files mended; any other failure stays.
const MEMORY = "内存不足，引擎被系统终止（信号 9）";
const OPEN = KINDS[0];
// `banner`: what the banner says while the row shows the model as it read after the failure; a
// refusal the row shows already is not repeated beside it.
const POINTS_TO_ROW = "模型 open 未能加载：它的文件被拒绝使用，原因和处理方法见模型列表中这个模型的说明";
const FAILURES: { name: string; failure: string; afterFailure: CatalogModelInfo; banner: string | null; goes: boolean }[] = [
  { name: "the file's refusal", failure: OPEN.reason, afterFailure: refusedRow(OPEN), banner: POINTS_TO_ROW, goes: true },
  { name: "another failure", failure: MEMORY, afterFailure: catalogRow("open", { localExists: true }), banner: null, goes: false },
];
const mended = catalogRow("open", { localExists: true });

describe("the banner of a failed load", () => {
  it.each(FAILURES)("on 模型, after $name, once the file is mended and 刷新 is pressed", async (c) => {
    b.answer("list_model_catalog", catalogAnswer([mended]));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    b.reject("load_model", { message: c.failure });
    b.answer("list_model_catalog", catalogAnswer([c.afterFailure]));
    fireEvent.click(within(screen.getByTestId("model-open")).getByRole("button", { name: "加载" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(c.banner ?? c.failure);

    b.answer("list_model_catalog", catalogAnswer([mended]));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(within(screen.getByTestId("model-open")).getByRole("button", { name: "加载" })).toBeTruthy();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(c.goes ? null : c.failure);
  });

  it("on 模型, an engine that ended by itself is told once, as on 首页, and dismissed on both", async () => {
    const ended = "引擎进程意外退出（信号 9），该模型已停止共享。点击“加载”可重新启动";
    await wireNodeEvents();
    b.answer("list_model_catalog", catalogAnswer([catalogRow("open", { localExists: true, loaded: true })]));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    b.answer("list_model_catalog", catalogAnswer([mended]));
    act(() => b.emit("model-status-changed", { model: "open", status: "error", message: ended }));
    await flush();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([`[open] ${ended}`]);
    expect(within(screen.getByTestId("model-open")).getByRole("button", { name: "加载" })).toBeTruthy();
    fireEvent.click(screen.getByRole("alert"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(useNodeStore.getState().error).toBeNull();
  });

  it.each(FAILURES)("on 首页, told by the engine's event after $name, once a read finds the file mended", async (c) => {
    await wireNodeEvents();
    b.answer("list_model_catalog", catalogAnswer([mended]));
    render(<HomeSection navigate={() => {}} />);
    await flush();
    b.answer("list_model_catalog", catalogAnswer([c.afterFailure]));
    act(() => b.emit("model-status-changed", { model: "open", status: "error", message: c.failure }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(c.banner ?? `[open] ${c.failure}`);
    // The row's text shows once on the page.
    expect(screen.getAllByText(new RegExp(c.failure.slice(-12)))).toHaveLength(1);

    b.answer("list_model_catalog", catalogAnswer([mended]));
    await act(() => useNodeStore.getState().readCatalog());
    expect(within(screen.getByTestId("models-card")).getByRole("button", { name: "加载" })).toBeTruthy();
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(c.goes ? null : `[open] ${c.failure}`);
  });
});
