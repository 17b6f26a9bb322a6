// Every event the page listens to, with its payload.
import type { ModelDownloadProgress, UpdaterDownloadEvent, WsStatus } from "./types";

export interface RejectionPayload {
  message: string;
  code?: string | null;
  detail?: string | null;
}

export interface SelfProbeResult {
  ok: boolean;
  firstTokenMs?: number | null;
  tokPerSec?: number | null;
}

export interface ModelProbeAck {
  model: string;
  passed: boolean;
  message?: string | null;
  code?: string | null;
  detail?: string | null;
}

export interface EnginePackageProgress {
  engineType: string;
  percent: number;
  stage: string;
  path?: string;
  message?: string;
}

export interface Events {
  "ws-status-changed": { status: WsStatus };
  "node-id-changed": { node_id: number | null };
  "register-rejected": RejectionPayload;
  "node-evicted": RejectionPayload;
  "recovery-progress": { attempt: number };
  "recovery-failed": { message: string };
  "self-probe-finished": { model: string } & SelfProbeResult;
  // saved: false when the mode is in effect but could not be written to disk.
  "concurrency-mode-changed": { mode: string; saved?: boolean };
  // "config.json" was written again after a failed save: it now holds the live settings.
  "config-saved": Record<string, never>;
  "external-load-changed": { paused: boolean };
  "model-status-changed": { model?: string | null; status?: string; message?: string | null; reload?: boolean };
  "download-progress": EnginePackageProgress;
  "model-probe-ack": ModelProbeAck;
  "model-download-progress": ModelDownloadProgress;
  "engine-upgraded": { engineType?: string; version: string; buildNo?: number };
  "auth-expired": unknown;
  "app-quit": unknown;
  "deep-link://new-url": string[] | null;
  "updater-download": UpdaterDownloadEvent;
}

export type EventName = keyof Events;
