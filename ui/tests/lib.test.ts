import { describe, expect, it } from "vitest";
import { vramForecast } from "../src/lib/forecast";
import { missingEngines } from "../src/lib/engines";
import { keepSame, sameData } from "../src/lib/records";
import { clampPercent, formatNumber, progressPercent, safeAvatarUrl } from "../src/lib/format";
import { wechatOutcome } from "../src/lib/wechat";
import type { GpuBackend, MachineMetrics } from "../src/native";

function metrics(backend: GpuBackend, vramMb: number, memTotalMb: number): MachineMetrics {
  return {
    gpuInfo: { model: "g", vramMb, vramAvailableMb: 0, backend, vendor: "v", cudaVersion: null, driverVersion: null },
    cpuUtil: 0,
    memUsedMb: 0,
    memTotalMb,
  };
}

describe("vramForecast", () => {
  it.each([
    ["room to spare", 1000, "CudaV12", 10000, 0, [], { afterMb: 1000, totalMb: 10000, level: "ok" }],
    ["taken plus need just under 85 %", 3499, "CudaV12", 10000, 0, [{ minVramMb: 5000 }], { afterMb: 8499, totalMb: 10000, level: "ok" }],
    ["exactly 85 %", 3500, "CudaV12", 10000, 0, [{ minVramMb: 5000 }], { afterMb: 8500, totalMb: 10000, level: "warn" }],
    ["exactly the total", 5000, "Vulkan", 10000, 0, [{ minVramMb: 5000 }, { minVramMb: null }], { afterMb: 10000, totalMb: 10000, level: "over" }],
    ["a total of 0 MiB", 0, "CudaV12", 0, 64000, [], { afterMb: 0, totalMb: 0, level: "over" }],
    ["Cpu counts system memory", 4000, "Cpu", 0, 16000, [], { afterMb: 4000, totalMb: 16000, level: "ok" }],
    ["Cpu over system memory", 17000, "Cpu", 99999, 16000, [], { afterMb: 17000, totalMb: 16000, level: "over" }],
  ] as const)("%s", (_n, need, backend, vram, mem, loaded, want) => {
    expect(vramForecast(need, metrics(backend, vram, mem), loaded)).toEqual(want);
  });

  it("gives none before the first sample", () => {
    expect(vramForecast(1, null, [])).toBeNull();
  });
});

describe("missingEngines", () => {
  const statuses = {
    llama_cpp: { installed: false, displayName: "Llama" },
    sd_cpp: { installed: false, displayName: "SD" },
    audio_cpp: { installed: true, displayName: "Audio" },
  };
  it.each([
    ["an empty catalog needs nothing", [], []],
    [
      "first-appearance order, each once",
      ["sd_cpp", "audio_cpp", "llama_cpp", "sd_cpp", "llama_cpp"],
      [
        { engineType: "sd_cpp", displayName: "SD" },
        { engineType: "llama_cpp", displayName: "Llama" },
      ],
    ],
    ["a type the statuses do not know is not missing", ["rapidocr_onnx", "constructor"], []],
  ] as const)("%s", (_n, types, want) => {
    expect(missingEngines(types.map((engineType) => ({ engineType })), statuses)).toEqual(want);
  });
});

describe("display helpers", () => {
  it.each([
    [50, 50],
    [-3, 0],
    [250, 100],
    [Number.NaN, 0],
    [null, 0],
    [undefined, 0],
  ])("clampPercent(%s) = %s", (v, want) => expect(clampPercent(v)).toBe(want));

  it.each([
    [0, 0, 0],
    [500, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 4, 100],
  ])("progressPercent(%s, %s) = %s", (d, t, want) => expect(progressPercent(d, t)).toBe(want));

  it.each([
    [null, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [12, "12"],
  ])("formatNumber(%s) = %s", (v, want) => expect(formatNumber(v)).toBe(want));

  it.each([
    ["https://cdn.example/a.png", "https://cdn.example/a.png"],
    ["http://cdn.example/a.png", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
    [null, null],
  ])("safeAvatarUrl(%s)", (v, want) => expect(safeAvatarUrl(v)).toBe(want));
});

describe("wechatOutcome", () => {
  const st = (status: string, token: string | null, errorKey: string | null, refreshToken: string | null = null) => ({
    status,
    token,
    refreshToken,
    errorKey,
  });
  it.each([
    ["success with a token", st("success", "t", null, "r"), { token: "t", refreshToken: "r" }],
    ["success without a token uses the key", st("success", null, "already_bound"), { failure: "该微信已绑定其他账号" }],
    ["success with an empty token and no key", st("success", "", null), { failure: "登录失败，请重试" }],
    ["expired whatever the key", st("expired", null, "internal_error"), { failure: "登录已过期，请重新扫码" }],
    ["not_bound", st("failed", null, "not_bound"), { failure: "该微信登录暂不可用，请重试或使用手机号登录" }],
    ["state_invalid", st("failed", null, "state_invalid"), { failure: "登录已过期，请重新扫码" }],
    ["internal_error", st("failed", null, "internal_error"), { failure: "服务器错误，请重试" }],
    ["an unknown key", st("failed", null, "toString"), { failure: "登录失败，请重试" }],
    ["no key", st("failed", null, null), { failure: "登录失败，请重试" }],
  ])("%s", (_n, status, want) => {
    expect(wechatOutcome(status)).toEqual(want);
  });
});

describe("sameData", () => {
  it.each([
    ["equal nested data", { a: [1, { b: "x" }], c: null }, { a: [1, { b: "x" }], c: null }, true],
    ["a changed leaf", { a: [1, { b: "x" }] }, { a: [1, { b: "y" }] }, false],
    ["a key more", { a: 1 }, { a: 1, b: undefined }, false],
    ["other keys, same count", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["array against object", { 0: 1, length: 1 }, [1], false],
    ["a longer array", [1, 2], [1, 2, 3], false],
    ["null against object", null, {}, false],
    ["NaN", Number.NaN, Number.NaN, true],
    ["number against its text", 1, "1", false],
  ])("%s", (_name, a, b, same) => {
    expect(sameData(a, b)).toBe(same);
    expect(sameData(b, a)).toBe(same);
  });

  it("keepSame gives the previous value when nothing changed, else the new one", () => {
    const prev = { rows: [{ id: 1 }] };
    expect(keepSame(prev, { rows: [{ id: 1 }] })).toBe(prev);
    const next = { rows: [{ id: 2 }] };
    expect(keepSame(prev, next)).toBe(next);
  });
});
