// A platform text the page cuts to its box with "…" carries its whole value as the tooltip.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import AccountSection from "../src/sections/account/AccountSection";
import HomeSection from "../src/sections/home/HomeSection";
import ModelsSection from "../src/sections/models/ModelsSection";
import SettingsSection from "../src/sections/settings/SettingsSection";
import type { GpuInfo, InferenceStats, RemoteConfig, UserInfo } from "../src/native";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow, modelsConfig } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

// 36 characters: more than the account card holds at 960 × 600
const NICKNAME = "一个很长很长的昵称用来看看账户页会不会把它截断掉呀呀呀呀呀呀呀呀呀呀呀呀";
const MODEL = "qwen2.5-coder-32b-instruct-q4_k_m-with-a-very-long-suffix";
const PRODUCT = "多模态图文理解与长文档结构化抽取服务";

const user = (over: Partial<UserInfo>): UserInfo => ({
  userId: 1,
  nickname: NICKNAME,
  phone: "138****5678",
  phoneBound: true,
  wechatBound: true,
  wechatPayStatus: "active",
  avatarUrl: null,
  ...over,
});
const config: RemoteConfig = {
  withdrawal: { minAmount: 1, singleMaxAmount: 200, dailyMaxAmount: 500 },
  heartbeat: { intervalSec: 30, metricIntervalSec: 5 },
  inference: { totalSec: 300 },
  feedbackLogEnabled: false,
  products: [{ code: "vision", displayName: PRODUCT }],
};
const GPU: GpuInfo = {
  model: "NVIDIA GeForce RTX 4090 Laptop GPU with a long board name",
  vramMb: 24576,
  vramAvailableMb: 20000,
  backend: "CudaV12",
  vendor: "NVIDIA",
  cudaVersion: "12.4",
  driverVersion: "550.1",
};
const stats: InferenceStats = {
  totalCount: 3,
  products: [{ productCode: "vision", billingUnit: null, successCount: 3, usage: 0, earnings: 1 }],
};

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

it.each<[string, () => void, () => ReactElement, string[]]>([
  ["账户: phone and nickname", () => b.answer("get_user_info", user({})), () => <AccountSection navigate={() => {}} />, ["138****5678", NICKNAME]],
  // Once: in the phone's place, not again on the line below.
  ["账户: the nickname in the phone's place", () => b.answer("get_user_info", user({ phone: null })), () => <AccountSection navigate={() => {}} />, [NICKNAME]],
  [
    "首页: a model's name and a product's name",
    () =>
      b
        .answer("list_model_catalog", catalogAnswer([catalogRow(MODEL, { localExists: true })]))
        .answer("get_remote_config", config)
        .answer("get_inference_stats", stats),
    () => <HomeSection navigate={() => {}} />,
    [MODEL, PRODUCT],
  ],
  [
    "模型: a model's name",
    () => b.answer("get_config", modelsConfig).answer("list_model_catalog", catalogAnswer([catalogRow(MODEL)])),
    () => <ModelsSection navigate={() => {}} />,
    [MODEL],
  ],
  [
    "设置: the GPU line",
    () => b.answer("detect_gpu", GPU),
    () => <SettingsSection navigate={() => {}} />,
    ["NVIDIA GeForce RTX 4090 Laptop GPU with a long board name · NVIDIA CUDA 12.4 · 24 GB"],
  ],
])("%s", async (_what, arrange, page, texts) => {
  arrange();
  render(page());
  await flush();
  const cut = Array.from(document.querySelectorAll<HTMLElement>(".truncate")).filter((el) =>
    texts.includes(el.textContent?.trim() ?? ""),
  );
  expect(cut.map((el) => el.textContent?.trim())).toEqual(texts);
  for (const el of cut) expect(el.title).toBe(el.textContent?.trim());
});
