// What the app root holds for the life of the page: the section shown, a forced update, the
// engine-upgrade notice and the version under the sidebar.
import { create } from "zustand";
import { invoke } from "../native";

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

export function resetShellStore(): void {
  clearTimeout(noticeTimer);
  versionAsked = false;
  useShellStore.setState(initialShellState);
}
