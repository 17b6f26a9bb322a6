// Rows, download states and the settings that the models page's tests build their pages from.
import type { CatalogAnswer, CatalogModelInfo, Config, ModelDownloadProgress } from "../src/native";

export const catalogRow = (name: string, over: Partial<CatalogModelInfo> = {}): CatalogModelInfo => ({
  name,
  description: `${name} desc`,
  productCode: "chat",
  engineType: "llama_cpp",
  files: [{ role: "model", filename: `${name}.gguf`, downloadUrl: `https://dl.example/${name}.gguf`, sizeMb: 2048 }],
  needsDownload: true,
  sizeMb: 2048,
  minVramMb: 4096,
  localExists: false,
  loaded: false,
  prices: [],
  fit: null,
  refused: null,
  refusedKind: null,
  ...over,
});

export const downloadState = (
  modelName: string,
  stage: string,
  over: Partial<ModelDownloadProgress> = {},
): ModelDownloadProgress => ({
  modelName,
  stage,
  percent: 10,
  downloadedBytes: 1048576,
  totalBytes: 10485760,
  message: null,
  canResume: true,
  updatedAt: 0,
  ...over,
});

export const modelsConfig: Config = {
  modelsDir: "/models",
  engineDir: "/eng",
  llamaServerPath: "",
  concurrencyMode: null,
  engineBuildNo: null,
  engineVersion: null,
  enginePackages: null,
};

// The catalog's answer: its rows, and how many it left out, and why.
export const catalogAnswer = (rows: CatalogModelInfo[], leftOut = 0, leftOutReason: string | null = null): CatalogAnswer => ({
  rows,
  leftOut,
  leftOutReason,
});
