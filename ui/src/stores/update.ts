// The application update found by the last check, the update dialog, and the installation
// the dialog runs (its progress, error and busy flag outlive closing the dialog). The user may
// cancel the download; a cancelled installation ends without an error.
import { create } from "zustand";
import { cancelUpdate, checkForUpdate, errorText, installUpdate, UPDATE_CANCELLED_TEXT } from "../native";
import type { AppUpdate, UpdateProgress } from "../native";

export const UPDATE_CHECK_INTERVAL_MS = 10_800_000;

export interface UpdateState {
  pendingUpdate: AppUpdate | null;
  modalOpen: boolean;
  installing: boolean;
  progress: UpdateProgress | null;
  installError: string | null;
  // The update being installed, while that runs; `cancelling`: a cancel of it is on its way.
  installingUpdate: AppUpdate | null;
  cancelling: boolean;
  runCheck(): Promise<void>;
  openModal(): void;
  closeModal(): void;
  install(): Promise<void>;
  cancelInstall(): Promise<void>;
}

export const initialUpdateState = {
  pendingUpdate: null as AppUpdate | null,
  modalOpen: false,
  installing: false,
  progress: null as UpdateProgress | null,
  installError: null as string | null,
  installingUpdate: null as AppUpdate | null,
  cancelling: false,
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
    const update = get().pendingUpdate;
    set({ installError: null, installing: true, installingUpdate: update, cancelling: false });
    try {
      await installUpdate(update, (progress) => set({ progress }));
    } catch (e) {
      // The progress of the failed attempt goes: it would go on saying "安装中…" or a percentage.
      const text = errorText(e);
      set({
        installError: text === UPDATE_CANCELLED_TEXT ? null : text,
        installing: false,
        progress: null,
        installingUpdate: null,
        cancelling: false,
      });
    }
  },

  async cancelInstall() {
    const { installing, installingUpdate, cancelling } = get();
    if (!installing || !installingUpdate || cancelling) return;
    set({ cancelling: true });
    try {
      await cancelUpdate(installingUpdate);
    } catch (e) {
      console.warn("取消更新失败", errorText(e));
      set({ cancelling: false });
    }
  },
}));

export function resetUpdateStore(): void {
  useUpdateStore.setState(initialUpdateState);
}
