// The application's self-update through the shell: check, download and install in one call
// (progress arrives as "updater-download" events), then restart. A download can be cancelled:
// the install then rejects with UPDATE_CANCELLED_TEXT.
import { invoke, listen } from "./bridge";
import silentFailures from "./silentFailures.json";
import type { AppUpdate, UpdateState } from "./types";

export interface UpdateProgress {
  phase: "downloading" | "installing" | "done";
  downloaded: number;
  total: number;
}

export const NO_UPDATE_TEXT = "未发现可用更新，请稍后重试或联系管理员";
// The native side rejects a cancelled install with exactly this text (its tests hold it against
// silentFailures.json).
export const UPDATE_CANCELLED_TEXT = silentFailures.updateDownload.cancelled;

export async function checkForUpdate(): Promise<AppUpdate | null> {
  const update = await invoke("plugin:updater|check");
  return update ?? null;
}

export async function installUpdate(
  update: AppUpdate | null | undefined,
  onProgress: (p: UpdateProgress) => void,
): Promise<void> {
  if (!update) return;
  let downloaded = 0;
  let total = 0;
  const off = await listen("updater-download", (e) => {
    switch (e.event) {
      case "Started":
        downloaded = 0;
        total = e.data?.contentLength ?? 0;
        onProgress({ phase: "downloading", downloaded, total });
        break;
      case "Progress":
        downloaded += e.data.chunkLength;
        onProgress({ phase: "downloading", downloaded, total });
        break;
      case "Finished":
        downloaded = total;
        onProgress({ phase: "installing", downloaded, total });
        break;
    }
  });
  try {
    await invoke("plugin:updater|download_and_install", { rid: update.rid });
  } finally {
    off();
  }
  onProgress({ phase: "done", downloaded: total, total });
  await invoke("plugin:process|restart");
}

// Ends the running download of `update` (its installUpdate rejects with UPDATE_CANCELLED_TEXT).
export async function cancelUpdate(update: AppUpdate): Promise<void> {
  await invoke("plugin:updater|cancel", { rid: update.rid });
}

// The package a failed installation kept, and whether the program file was replaced under the
// running client.
export async function readUpdateState(): Promise<UpdateState> {
  return invoke("plugin:updater|state");
}

// Installs the kept package (the password is asked again; nothing is downloaded), then restarts.
export async function installKeptUpdate(onProgress: (p: UpdateProgress) => void): Promise<void> {
  onProgress({ phase: "installing", downloaded: 0, total: 0 });
  await invoke("plugin:updater|install_kept");
  onProgress({ phase: "done", downloaded: 0, total: 0 });
  await invoke("plugin:process|restart");
}

export async function restartApp(): Promise<void> {
  await invoke("plugin:process|restart");
}

export async function installLatestUpdate(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const update = await checkForUpdate();
  if (!update) throw new Error(NO_UPDATE_TEXT);
  await installUpdate(update, onProgress);
}
