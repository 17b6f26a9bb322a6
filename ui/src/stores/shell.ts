// What the app root holds for the life of the page: the section shown, a forced update, the
// engine-upgrade notice, the version under the sidebar and whether the data folder can be used.
import { create } from "zustand";
import { invoke } from "../native";
import type { DataFolderThen, FolderMend } from "../native";

export const SECTION_IDS = ["home", "settings", "models", "earnings", "account", "feedback"] as const;
export type SectionId = (typeof SECTION_IDS)[number];
export type Navigate = (section: SectionId) => void;

export interface ForcedUpdate {
  latestVersion: string;
  downloadUrl: string;
}

export const ENGINE_NOTICE_MS = 6_000;

export interface ShellState {
  section: SectionId;
  forcedUpdate: ForcedUpdate | null;
  engineNotice: string | null;
  appVersion: string | null;
  // Why the data folder cannot be used, as the native side said at the page's start: undefined
  // until it answers, null when the folder can be used (or the question failed).
  dataFolderRefusal: string | null | undefined;
  // What mends it, step by step, as the native side said it with the refusal.
  dataFolderMends: FolderMend[];
  // What takes the mends: a restart, or quitting to start again with another XDG_DATA_HOME.
  dataFolderThen: DataFolderThen;
  // The user chose to go on without the data folder (logging in without keeping the login).
  dataFolderWaived: boolean;
  navigate: Navigate;
  setForcedUpdate(update: ForcedUpdate): void;
  showEngineNotice(version: string): void;
  dismissEngineNotice(): void;
  loadAppVersion(): void;
}

export const initialShellState = {
  section: "home" as SectionId,
  forcedUpdate: null as ForcedUpdate | null,
  engineNotice: null as string | null,
  appVersion: null as string | null,
  dataFolderRefusal: undefined as string | null | undefined,
  dataFolderMends: [] as FolderMend[],
  dataFolderThen: "restart" as DataFolderThen,
  dataFolderWaived: false,
};

let noticeTimer: ReturnType<typeof setTimeout> | undefined;
let versionAsked = false;

export const useShellStore = create<ShellState>()((set, get) => ({
  ...initialShellState,

  navigate(section) {
    set({ section });
  },

  setForcedUpdate(update) {
    set({ forcedUpdate: update });
  },

  // The notice stays 6 s after its text last changed; the same version again changes nothing.
  showEngineNotice(version) {
    if (get().engineNotice === version) return;
    clearTimeout(noticeTimer);
    set({ engineNotice: version });
    noticeTimer = setTimeout(() => set({ engineNotice: null }), ENGINE_NOTICE_MS);
  },

  dismissEngineNotice() {
    clearTimeout(noticeTimer);
    set({ engineNotice: null });
  },

  // Asked once, when the sidebar is first shown; a failure leaves the space empty.
  loadAppVersion() {
    if (versionAsked) return;
    versionAsked = true;
    invoke("get_app_version").then(
      (appVersion) => set({ appVersion }),
      () => {},
    );
  },
}));

// The sections a refused data folder leaves: sharing, the models and the engines all keep their
// files in it.
export const DATA_FOLDER_SECTIONS: readonly SectionId[] = ["home", "settings", "models"];

export function sectionOffered(section: SectionId, dataFolderRefusal: string | null | undefined): boolean {
  return typeof dataFolderRefusal !== "string" || !DATA_FOLDER_SECTIONS.includes(section);
}

export function resetShellStore(): void {
  clearTimeout(noticeTimer);
  versionAsked = false;
  useShellStore.setState(initialShellState);
}
