import { describe, expect, it } from "vitest";
import { evictionHint, probeHint, registerHint } from "../src/lib/hints";
import { forecastText, groupByProduct, orderProducts, startupSteps, statusSummary, thousands, usageText, yuan } from "../src/lib/home";
import type { CatalogModelInfo, EngineRow, SelfProbeResult } from "../src/native";

describe("code hints", () => {
  it.each([
    [probeHint, "PROBE_SLOW", "推理速度未达标：关闭占卡程序后卸载重试（挖矿/游戏/渲染会抢占显卡）"],
    [registerHint, "PROBE_SLOW", "推理速度未达标：关闭占卡程序后重试（挖矿/游戏/渲染会抢占显卡）"],
    [registerHint, "CLIENT_VERSION_OUTDATED", "请升级客户端到最新版本"],
    [evictionHint, "ADMIN_FORCE_OFFLINE", "已被管理员强制下线：正在自动重启引擎并检测，通过后自动回池接单"],
    [probeHint, "UNKNOWN", null],
    [registerHint, "toString", null],
    [evictionHint, null, null],
  ])("%#: %s", (fn, code, hint) => {
    expect(fn(code)).toBe(hint);
  });
});

describe("usage texts and numbers", () => {
  it.each([
    ["token", 1234567, "1,234,567 tokens"],
    ["char", 9_999, "9,999 字符"],
    ["char", 10_000, "1.0 万 字符"],
    ["char", 15_000, "1.5 万 字符"],
    ["second", 3_599, "60 分钟"],
    ["second", 3_600, "1.0 小时"],
    ["second", 5_400, "1.5 小时"],
    ["second", 86_400, "1.0 天"],
    ["page", 12, "12 页"],
    ["piece", 3, "3 张"],
    [null, 12345, "12,345"],
  ])("%s %d → %s", (unit, n, text) => {
    expect(usageText(unit, n)).toBe(text);
  });

  it("thousands and money", () => {
    expect(thousands(0)).toBe("0");
    expect(thousands(1000)).toBe("1,000");
    expect(thousands(null)).toBe("—");
    expect(thousands(NaN)).toBe("—");
    expect(yuan(1.5, 6)).toBe("¥ 1.500000");
    expect(yuan(1.5, 2)).toBe("¥ 1.50");
    expect(yuan(undefined, 2)).toBe("¥ —");
  });
});

describe("forecast line", () => {
  it.each([
    [{ afterMb: 900, totalMb: 1000, level: "warn" as const }, "⚠：加载后预计 900 M / 1000 M，机器可能变卡"],
    [{ afterMb: 9216, totalMb: 8192, level: "over" as const }, "⚠ 显存不足：加载后预计 9.0 G / 8.0 G"],
    [{ afterMb: 1023, totalMb: 1024, level: "warn" as const }, "⚠：加载后预计 1023 M / 1.0 G，机器可能变卡"],
  ])("%j", (f, text) => {
    expect(forecastText(f)?.text).toBe(text);
  });
  it("says nothing when it fits", () => {
    expect(forecastText({ afterMb: 1, totalMb: 1000, level: "ok" })).toBeNull();
    expect(forecastText(null)).toBeNull();
  });
});

describe("status summary", () => {
  const base = { wsStatus: "connecting" as const, loadedEngines: [{}], activeTasks: 0, externalLoadPaused: false, pendingCount: 0 };
  it.each([
    [base, "1 个模型"],
    [{ ...base, wsStatus: "connected" as const, activeTasks: 3, externalLoadPaused: true }, "1 个模型 · 3 路推理中 · 已暂停接单（GPU 被其他程序占用）"],
    [{ ...base, wsStatus: "connected" as const, loadedEngines: [] }, ""],
    [{ ...base, wsStatus: "disconnected" as const, loadedEngines: [] }, "未共享"],
    [{ ...base, wsStatus: "disconnected" as const, pendingCount: 1 }, "引擎启动中..."],
  ])("%#", (s, text) => {
    expect(statusSummary(s)).toBe(text);
  });
});

const row = (name: string, productCode: string): CatalogModelInfo => ({
  name,
  description: "",
  productCode,
  engineType: "llama_cpp",
  files: [],
  needsDownload: true,
  sizeMb: 0,
  minVramMb: null,
  localExists: true,
  loaded: false,
  prices: [],
  fit: null,
  refused: null,
  refusedKind: null,
});

describe("ordering", () => {
  const dict = [
    { code: "chat", displayName: "对话" },
    { code: "ocr", displayName: "文字识别" },
  ];
  it("groups waiting models by the dictionary, drops empty groups, puts unknown codes in 其他", () => {
    const groups = groupByProduct([row("a", "ocr"), row("b", "zzz"), row("c", "ocr")], dict);
    expect(groups.map((g) => [g.title, g.rows.map((r) => r.name)])).toEqual([
      ["文字识别", ["a", "c"]],
      ["其他", ["b"]],
    ]);
  });
  it("orders statistics products by the dictionary, unknown ones last as received", () => {
    const p = (productCode: string) => ({ productCode, billingUnit: null, successCount: 1, usage: 1, earnings: 0 });
    const out = orderProducts({ totalCount: 4, products: [p("x"), p("ocr"), p("y"), p("chat")] }, dict);
    expect(out.map((x) => x.productCode)).toEqual(["chat", "ocr", "x", "y"]);
  });
});

describe("start-up steps", () => {
  const eng = (model: string, engineType = "llama_cpp"): EngineRow => ({
    model,
    engineType,
    activeTasks: 0,
    effectiveConcurrency: 4,
    launchConcurrency: 4,
    port: 8090,
  });
  const at = (o: Partial<Parameters<typeof startupSteps>[0]>) =>
    startupSteps({
      pendingCount: 0,
      loadedEngines: [],
      selfProbes: {},
      wsStatus: "disconnected",
      nodeId: null,
      registerError: null,
      ...o,
    });
  const probe = (ok: boolean, tokPerSec: number | null = 12.6, firstTokenMs = 340): SelfProbeResult => ({ ok, tokPerSec, firstTokenMs });

  it("a crispasr model without its self-probe keeps step 1 active", () => {
    const s = at({ loadedEngines: [eng("q"), eng("asr", "crispasr_cpp")] });
    expect(s[0]).toMatchObject({ state: "active", detail: "引擎与模型就位中…" });
    expect(s[1]).toMatchObject({ state: "waiting", detail: "等待模型" });
  });

  it("one probe result shows its rounded speed; connected counts as sent even with a failed probe", () => {
    let s = at({ loadedEngines: [eng("q")], selfProbes: { q: probe(true) }, wsStatus: "connecting" });
    expect(s.map((x) => x.state)).toEqual(["done", "done", "active", "waiting", "waiting"]);
    expect(s[1].detail).toBe("13 tok/s · 首字 340ms");
    expect(s[2].detail).toBe("连接平台中…");
    s = at({ loadedEngines: [eng("q")], selfProbes: { q: probe(false) }, wsStatus: "connected" });
    expect(s[1]).toMatchObject({ state: "error", detail: "自检未通过，未入池（卸载后重新加载）" });
    expect(s[2]).toMatchObject({ state: "done", detail: "已发送" });
    expect(s[3]).toMatchObject({ state: "active", detail: "等待检测结果…" });
  });

  it("a null speed shows a dash; several results are counted", () => {
    expect(at({ loadedEngines: [eng("q")], selfProbes: { q: probe(true, null) } })[1].detail).toBe("— tok/s · 首字 340ms");
    expect(at({ loadedEngines: [eng("a"), eng("b")], selfProbes: { a: probe(true), b: probe(true) } })[1].detail).toBe("2 个模型完成");
  });

  it("a registration rejection marks step 4; a node id finishes it all", () => {
    const loaded = { loadedEngines: [eng("q")], selfProbes: { q: probe(true) }, wsStatus: "connected" as const };
    expect(at({ ...loaded, registerError: "rejected" })[3]).toMatchObject({ state: "error", detail: "未通过" });
    expect(at({ ...loaded, nodeId: 7 }).every((x) => x.state === "done")).toBe(true);
  });
});
