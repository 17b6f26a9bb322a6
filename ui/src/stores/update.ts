// The application update found by the last check, the update dialog, and the installation
// the dialog runs (its progress, error and busy flag outlive closing the dialog).
import { create } from "zustand";
import { checkForUpdate, errorText, installUpdate } from "../native";
import type { AppUpdate, UpdateProgress } from "../native";

export const UPDATE_CHECK_INTERVAL_MS = 10_800_000;

export interface UpdateState {
  pendingUpdate: AppUpdate | null;
  modalOpen: boolean;
  installing: boolean;
  progress: UpdateProgress | null;
  installError: string | null;
  runCheck(): Promise<void>;
  openModal(): void;
  closeModal(): void;
  install(): Promise<void>;
}

export const initialUpdateState = {
  pendingUpdate: null as AppUpdate | null,
  modalOpen: false,
  installing: false,
  progress: null as UpdateProgress | null,
  installError: null as string | null,
};

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  ...initialUpdateState,

  async runCheck() {
    try {
      const pendingUpdate = await checkForUpdate();
      set({ pendingUpdate });
    } catch (e) {
      console.warn("应用更新检查失败", errorText(e));
    }
  },

  openModal() {
    set({ modalOpen: true });
  },

  closeModal() {
    if (get().installing) return;
    set({ modalOpen: false });
  },

  async install() {
    if (get().installing) return;
    set({ installError: null, installing: true });
    try {
      await installUpdate(get().pendingUpdate, (progress) => set({ progress }));
    } catch (e) {
      // The progress of the failed attempt goes: it would go on saying "安装中…" or a percentage.
      set({ installError: errorText(e), installing: false, progress: null });
    }
  },
}));

export function resetUpdateStore(): void {
  useUpdateStore.setState(initialUpdateState);
}
