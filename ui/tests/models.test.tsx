import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import ModelsSection from "../src/sections/models/ModelsSection";
import { useNodeStore } from "../src/stores/node";
import { useConfigStore } from "../src/stores/config";
import { cardButtons, cardFlags, modelBadge, price, progressFootnote } from "../src/sections/models/rules";
import silentFailures from "../src/native/silentFailures.json";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow, downloadState, modelsConfig } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const row = catalogRow;
const state = downloadState;
const config = modelsConfig;

describe("card rules", () => {
  const flags = (stage?: string, starting = false) => cardFlags(stage ? state("m", stage) : undefined, starting);
  it.each([
    [row("m", { loaded: true, localExists: true }), flags("downloading"), "已加载", "unload"],
    [row("m"), flags("downloading"), "下载中", "downloading"],
    [row("m", { needsDownload: false }), flags("resuming"), "安装引擎中", "downloading"],
    [row("m"), flags("paused"), "已暂停", "resumable"],
    [row("m"), flags("error"), "下载失败", "resumable"],
    [row("m", { localExists: true }), flags(), "已下载", "load"],
    [row("m", { localExists: true, needsDownload: false }), flags(), "已就绪", "load"],
    // On disk in a folder someone else could change, or a file of it refused: no 加载 until mended.
    [row("m", { localExists: true, refused: "模型目录 /srv/m 不安全", refusedKind: "folder" }), flags(), "已拒绝", "refused"],
    [row("m", { localExists: true, refused: "模型文件未通过安全检查", refusedKind: "writable" }), flags("error"), "下载失败", "resumable"],
    [row("m", { localExists: true, loaded: true, refused: "模型文件未通过安全检查", refusedKind: "link" }), flags(), "已加载", "unload"],
    [row("m", { refused: "模型目录 /srv/m 不安全" }), flags(), "未下载", "fetch"],
    // Finished, while the catalog that will say so is read again: never "未下载" in between.
    [row("m"), flags("done"), "已下载", "load"],
    [row("m", { needsDownload: false }), flags("done"), "已就绪", "load"],
    [row("m"), flags(undefined, true), "准备中", "fetch"],
    [row("m"), flags(), "未下载", "fetch"],
    [row("m", { needsDownload: false }), flags(), "引擎未安装", "fetch"],
    [row("m"), flags("weird"), "未下载", "fetch"],
  ])("%#: %s", (r, f, text, buttons) => {
    expect(modelBadge(r, f).text).toBe(text);
    expect(cardButtons(r, f)).toBe(buttons);
  });

  it("prices and footnotes", () => {
    expect(price(0.1)).toBe("0.10");
    expect(price(0.05)).toBe("0.050");
    expect(price(12)).toBe("12.00");
    expect(progressFootnote(row("m"), state("m", "downloading", { downloadedBytes: 0, totalBytes: 0 }))).toBe("0.0 MB / 2048.0 MB");
    expect(progressFootnote(row("m"), state("m", "error", { message: "" }))).toBe("网络波动或文件写入失败");
    expect(progressFootnote(row("m"), state("m", "cancelled"))).toBe("任务已取消，临时分片已清理");
    expect(progressFootnote(row("m", { needsDownload: false }), state("m", "downloading"))).toBe("引擎包下载中，完成后即可加载");
  });
});

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge().answer("get_config", config).answer("get_model_download_state", []);
});
afterEach(() => {
  vi.useRealTimers();
});
const card = (name: string) => screen.getByTestId(`model-${name}`);

describe("the models page", () => {
  it("a model on disk refused for its folder says why on its card", async () => {
    const why = "模型目录 /srv/models 不安全：/srv 可被同组或其他用户写入（权限 0775）";
    b.answer("list_model_catalog", catalogAnswer([row("kept", { localExists: true, refused: why }), row("fine", { localExists: true })]));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(within(card("kept")).getByTestId("refused-line").textContent).toBe(`⚠ ${why}`);
    expect(within(card("kept")).getByText("已拒绝")).toBeTruthy();
    expect(within(card("fine")).queryByTestId("refused-line")).toBeNull();
  });

  it("shows the empty-catalog text until the first answer, and the failure text after a failed read", async () => {
    const held = b.hold("list_model_catalog");
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("empty-catalog")).toBeTruthy();
    expect(screen.queryByText("加载中...")).toBeNull();
    held[0].reject("");
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("获取模型目录失败");
  });

  it("a click shows downloading at 0 % at once; progress moves the card; done reads the catalog and drops the box 1800 ms later", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("qwen")]));
    const held = b.hold("download_model");
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(card("qwen")).getByRole("button", { name: "下载" }));
    await flush();
    expect(b.callsOf("download_model")[0].args).toEqual({
      modelName: "qwen",
      files: [{ role: "model", filename: "qwen.gguf", downloadUrl: "https://dl.example/qwen.gguf" }],
      engineType: "llama_cpp",
    });
    expect(within(card("qwen")).getByText("下载中", { selector: ".badge" })).toBeTruthy();
    expect(within(card("qwen")).getByText("0%")).toBeTruthy();
    expect(within(card("qwen")).getByText("0.0 MB / 2048.0 MB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "选择目录" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "选择目录" }).getAttribute("title")).toBe("下载进行中，暂不可修改目录");

    act(() => b.emit("model-download-progress", state("qwen", "downloading", { percent: null })));
    expect(within(card("qwen")).getByText("计算中")).toBeTruthy();
    expect((within(card("qwen")).getByTestId("download-bar") as HTMLElement).style.width).toBe("35%");

    act(() => b.emit("model-download-progress", state("qwen", "paused")));
    expect(within(card("qwen")).getByText("已暂停", { selector: ".badge" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "恢复默认" })).toHaveProperty("disabled", true);

    b.answer("list_model_catalog", catalogAnswer([row("qwen", { localExists: true })]));
    act(() => b.emit("model-download-progress", state("qwen", "done", { percent: 100 })));
    held[0].resolve("ok");
    await flush();
    expect(within(card("qwen")).getByText("已下载", { selector: ".badge" })).toBeTruthy();
    expect(within(card("qwen")).getByTestId("download-box")).toBeTruthy();
    await advance(1_800);
    expect(within(card("qwen")).queryByTestId("download-box")).toBeNull();
  });

  it("a download ended by a pause or a cancel shows no error; another failure does", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a"), row("b")]));
    b.on("download_model", (a) => Promise.reject({ message: a.modelName === "a" ? silentFailures.modelDownload.paused : "磁盘空间不足" }));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(card("a")).getByRole("button", { name: "下载" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(within(card("b")).getByRole("button", { name: "下载" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("磁盘空间不足");
  });

  // The strip of a download's failure goes with that download; a failure of another stays.
  const FULL = "写入模型文件失败: 磁盘空间不足";
  it.each([
    ["清理", () => b.answer("plugin:dialog|message", true).answer("cancel_model_download", null), "清理"],
    ["重试", () => b.hold("resume_model_download"), "重试"],
    ["选择目录", () => b.answer("plugin:dialog|open", "/data/other").answer("save_config_cmd", null), "选择目录"],
    ["恢复默认", () => b.answer("get_default_paths", { ...config, modelsDir: "/data/other" }).answer("save_config_cmd", null), "恢复默认"],
  ])("a download's failure goes with %s", async (_what, arrange, button) => {
    b.answer("list_model_catalog", catalogAnswer([row("qwen")]));
    b.on("download_model", () => {
      b.emit("model-download-progress", state("qwen", "error", { message: FULL }));
      return Promise.reject({ message: FULL });
    });
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(card("qwen")).getByRole("button", { name: "下载" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(FULL);

    arrange();
    const scope = button === "清理" || button === "重试" ? within(card("qwen")) : screen;
    fireEvent.click(scope.getByRole("button", { name: button }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("清理 of one download leaves the failure of another, and a failure of the page, on the strip", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a"), row("b"), row("c")]));
    b.answer("get_model_download_state", [state("a", "error"), state("b", "error"), state("c", "downloading")]);
    b.answer("plugin:dialog|message", true).answer("cancel_model_download", null);
    b.reject("resume_model_download", { message: FULL });
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(card("b")).getByRole("button", { name: "重试" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(FULL);
    fireEvent.click(within(card("a")).getByRole("button", { name: "清理" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(FULL);

    b.reject("pause_model_download", { message: "该模型当前没有进行中的下载任务" });
    fireEvent.click(within(card("c")).getByRole("button", { name: "暂停" }));
    await flush();
    fireEvent.click(within(card("b")).getByRole("button", { name: "清理" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("该模型当前没有进行中的下载任务");
  });

  it("one pause, cancel or delete at a time: a pause during a delete does nothing", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a", { localExists: true }), row("b")]));
    b.answer("get_model_download_state", [state("b", "downloading")]);
    b.answer("plugin:dialog|message", true);
    const held = b.hold("delete_local_model");
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(card("a")).getByRole("button", { name: "删除" }));
    await flush();
    expect(b.callsOf("plugin:dialog|message")[0].args).toMatchObject({ message: '确认删除本地模型 "a" 吗？', title: "确认删除" });
    expect(within(card("a")).getByRole("button", { name: "处理中..." })).toBeTruthy();
    fireEvent.click(within(card("b")).getByRole("button", { name: "暂停" }));
    await flush();
    expect(b.callsOf("pause_model_download")).toHaveLength(0);
    held[0].resolve(null);
    await flush();
    expect(b.callsOf("delete_local_model")[0].args).toEqual({ modelName: "a", files: ["a.gguf"] });
    fireEvent.click(within(card("b")).getByRole("button", { name: "暂停" }));
    await flush();
    expect(b.callsOf("pause_model_download")).toHaveLength(1);
  });

  it("清理 of a failed download asks with the clean-up wording; 取消 with the cancel wording", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a"), row("b")]));
    b.answer("get_model_download_state", [state("a", "error", { message: "" }), state("b", "downloading")]);
    b.answer("plugin:dialog|message", false);
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(within(card("a")).getByRole("button", { name: "重试" })).toBeTruthy();
    expect(within(card("a")).getByText("网络波动或文件写入失败")).toBeTruthy();
    fireEvent.click(within(card("a")).getByRole("button", { name: "清理" }));
    await flush();
    fireEvent.click(within(card("b")).getByRole("button", { name: "取消" }));
    await flush();
    expect(b.callsOf("plugin:dialog|message").map((c) => c.args.message)).toEqual([
      "确定清理该模型的残留文件吗？临时分片将被删除。",
      "确定取消该模型下载吗？已下载的临时分片会被清理。",
    ]);
    expect(b.callsOf("cancel_model_download")).toHaveLength(0);
  });

  it("an engine-only model whose engine is missing only flashes the banner", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("ocr", { needsDownload: false, engineType: "rapidocr_onnx" })]));
    b.answer("get_engine_statuses", [
      { engineType: "rapidocr_onnx", displayName: "OCR", installed: false, version: null, buildNo: null, latestVersion: null, latestBuildNo: null, path: "", autoManaged: true, running: false, refused: null },
    ]);
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const seq = useNodeStore.getState().installBannerFlashes;
    fireEvent.click(within(card("ocr")).getByRole("button", { name: "安装引擎" }));
    await flush();
    expect(b.callsOf("download_model")).toHaveLength(0);
    expect(useNodeStore.getState().installBannerFlashes).toBe(seq + 1);
  });

  it("a catalog that arrives after the engine statuses still shows the missing engine, and 下载 flashes it", async () => {
    // Home read an empty catalog and the engine rows: the runtime is known to be missing.
    const missing = { engineType: "llama_cpp", displayName: "llama.cpp", installed: false, version: null, buildNo: null, latestVersion: null, latestBuildNo: null, path: "", autoManaged: true, running: false, refused: null };
    b.answer("list_model_catalog", catalogAnswer([])).answer("get_engine_statuses", [missing]);
    await useNodeStore.getState().refreshModels();
    await flush();
    expect(useNodeStore.getState().missingEngines).toEqual([]);
    // The models page's entry: the engine rows answer first, the catalog (now with a row) after.
    const catalog = b.hold("list_model_catalog");
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    catalog[0].resolve(catalogAnswer([row("qwen")]));
    await flush();
    expect(screen.getByTestId("install-banner").textContent).toContain("llama.cpp 引擎运行时未安装");
    fireEvent.click(within(card("qwen")).getByRole("button", { name: "下载" }));
    await advance(20);
    expect(b.callsOf("download_model")).toHaveLength(0);
    expect(screen.getByTestId("install-banner").className).toContain("banner-flash");
  });

  it("a row being unloaded says 卸载中... while the catalog already shows it unloaded", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("q", { localExists: true, loaded: true })]));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    b.answer("list_model_catalog", catalogAnswer([row("q", { localExists: true })]));
    const status = b.hold("get_node_status");
    fireEvent.click(within(card("q")).getByRole("button", { name: "卸载" }));
    await flush();
    expect(within(card("q")).getByText("已下载", { selector: ".badge" })).toBeTruthy();
    expect(within(card("q")).getByRole("button", { name: "卸载中..." })).toHaveProperty("disabled", true);
    status[0].resolve({ loaded_engines: [] } as never);
    await flush();
    expect(within(card("q")).getByRole("button", { name: "加载" })).toHaveProperty("disabled", false);
  });

  it("a failed read empties the page's list but not the catalog the other pages show", async () => {
    useNodeStore.setState({ models: [row("kept", { localExists: true })] });
    b.reject("list_model_catalog", { message: "网络错误" });
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("网络错误");
    // The list is empty because the read failed, and says so, with the reason.
    expect(screen.getByTestId("empty-catalog").textContent).toBe("模型目录读取失败，可点击“刷新”重试网络错误");
    expect(useNodeStore.getState().models.map((m) => m.name)).toEqual(["kept"]);
    b.answer("list_model_catalog", catalogAnswer([row("fresh")]));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(card("fresh")).toBeTruthy();
  });

  it("rows the client left out are told, how many and why: in place of the empty list, or above the rows", async () => {
    const why = "模型目录条目 huge 的 fileSizeBytes 超出范围（至多 1099511627776）: 1099511627777";
    b.answer("list_model_catalog", catalogAnswer([], 1, why));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const empty = screen.getByTestId("empty-catalog").textContent;
    expect(empty).toBe(`平台模型目录中有 1 个模型超出客户端的限制，未显示${why}`);

    b.answer("list_model_catalog", catalogAnswer([row("qwen")], 2, why));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(card("qwen")).toBeTruthy();
    expect(screen.getByTestId("catalog-left-out").textContent).toBe(`平台模型目录中有 2 个模型超出客户端的限制，未显示${why}`);

    b.answer("list_model_catalog", catalogAnswer([row("qwen")]));
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(screen.queryByTestId("catalog-left-out")).toBeNull();
  });

  it("groups: running, addable by product, and a closed 不建议运行 group with the reason in red", async () => {
    useNodeStore.setState({ productDict: [{ code: "chat", displayName: "对话" }] });
    b.answer("get_remote_config", { withdrawal: { minAmount: 1, singleMaxAmount: 1, dailyMaxAmount: 1 }, heartbeat: { intervalSec: 1, metricIntervalSec: 1 }, inference: { totalSec: 1 }, feedbackLogEnabled: false, products: [{ code: "chat", displayName: "对话" }] });
    b.answer("list_model_catalog", catalogAnswer([
      row("run", { loaded: true, localExists: true }),
      row("add", { prices: [{ productCode: "chat", billingUnit: "token", billingUnitDisplayName: "百万 tokens", inputPrice: 0.05, outputPrice: 1.5 }] }),
      row("odd", { productCode: "zzz" }),
      row("bad", { fit: { verdict: "unloadable", singleStreamTokS: 0, reasonUser: "显存不足", reasonTech: "need 24G" } }),
    ]));
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const text = document.body.textContent ?? "";
    expect(text).toContain("运行中 1 个");
    expect(text).toContain("可加装 2 个");
    expect(text).toContain("对话 1 个");
    expect(text).toContain("其他 1 个");
    expect(within(card("add")).getByTestId("price-line").textContent).toBe("收益单价：输入 ¥0.050 / 输出 ¥1.50 百万 tokens 需 4.0G 显存");
    expect(screen.queryByTestId("model-bad")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /不建议运行 1 个/ }));
    expect(within(card("bad")).getByText("⚠ 显存不足").getAttribute("title")).toBe("need 24G");
  });

  it("reads the catalog and states again when the loaded models change; leaving drops the progress event", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a", { localExists: true })]));
    const { unmount } = render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(b.callsOf("list_model_catalog")).toHaveLength(1);
    act(() => useNodeStore.setState({ models: [row("a", { localExists: true, loaded: true })] }));
    await flush();
    expect(b.callsOf("list_model_catalog")).toHaveLength(2);
    expect(b.callsOf("get_model_download_state")).toHaveLength(2);
    expect(b.listenerCount("model-download-progress")).toBe(1);
    unmount();
    expect(b.listenerCount("model-download-progress")).toBe(0);
  });

  it("恢复默认 with the shown directory saves nothing; another saves with the engine directory read on entry", async () => {
    b.answer("list_model_catalog", catalogAnswer([])).answer("get_default_paths", config);
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    await flush();
    expect(b.callsOf("save_config_cmd")).toHaveLength(0);
    b.answer("get_default_paths", { ...config, modelsDir: "/home/u/models" });
    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    await flush();
    expect(b.callsOf("save_config_cmd")[0].args).toEqual({ modelsDir: "/home/u/models", engineDir: "/eng" });
    expect(screen.getByTestId("models-dir").textContent).toBe("/home/u/models");
    // The default folders have one home, which the settings page reads too.
    expect(useConfigStore.getState().defaults).toEqual({ modelsDir: "/home/u/models", engineDir: "/eng" });
  });

  it.each([
    ["选择目录", () => b.answer("plugin:dialog|open", "/data/other")],
    ["恢复默认", () => b.answer("get_default_paths", { ...config, modelsDir: "/data/other" })],
  ])("after %s to another folder the cards show that folder's download states, not a failure of the old one", async (button, answerFolder) => {
    b.answer("list_model_catalog", catalogAnswer([row("qwen"), row("glm")]));
    b.answer("get_model_download_state", [state("qwen", "error", { message: "磁盘空间不足" })]);
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    expect(card("qwen").textContent).toContain("下载失败");
    expect(card("qwen").textContent).toContain("磁盘空间不足");

    answerFolder();
    b.answer("save_config_cmd", null).answer("get_model_download_state", [state("glm", "paused")]);
    fireEvent.click(screen.getByRole("button", { name: button }));
    await flush();
    expect(b.callsOf("save_config_cmd")[0].args).toEqual({ modelsDir: "/data/other", engineDir: "/eng" });
    expect(card("qwen").textContent).not.toContain("下载失败");
    expect(card("qwen").textContent).not.toContain("磁盘空间不足");
    expect(card("qwen").textContent).toContain("未下载");
    expect(card("glm").textContent).toContain("已暂停");
  });

  it("a folder the client refuses is not shown as saved, the catalog is not read again, and the refusal shows", async () => {
    const refusal = "模型目录不能设为系统目录: /etc";
    b.answer("list_model_catalog", catalogAnswer([])).answer("plugin:dialog|open", "/etc");
    b.reject("save_config_cmd", { message: refusal });
    render(<ModelsSection navigate={() => {}} />);
    await flush();
    const shown = screen.getByTestId("models-dir").textContent;
    fireEvent.click(screen.getByRole("button", { name: "选择目录" }));
    await flush();
    expect(b.callsOf("save_config_cmd")[0].args).toEqual({ modelsDir: "/etc", engineDir: "/eng" });
    expect(screen.getByTestId("models-dir-error").textContent).toBe(refusal);
    expect(screen.getByTestId("models-dir").textContent).toBe(shown);
    expect(b.callsOf("list_model_catalog")).toHaveLength(1);

    // A folder saved afterwards clears it.
    b.answer("save_config_cmd", null).answer("plugin:dialog|open", "/home/u/models");
    fireEvent.click(screen.getByRole("button", { name: "选择目录" }));
    await flush();
    expect(screen.queryByTestId("models-dir-error")).toBeNull();
    expect(screen.getByTestId("models-dir").textContent).toBe("/home/u/models");
  });
});
