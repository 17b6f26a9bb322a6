// The application update found by the last check (or handed over by the settings page's client
// card), the update dialog, and the installation the dialog and the forced-update screen run (its
// progress, error and busy flag outlive closing the dialog). The user may cancel the download; a
// cancelled installation ends without an error. The shell's state of the update is read when the
// dialog or the forced-update screen opens and after a failure: the checked package a failed
// installation kept (installed again from there, never downloaded twice), whether the program
// file was replaced under the running client (then only a restart is offered; read with every
// check that finds an update, so that the sidebar says so too), whether no password prompt can
// come (then the kept package's command is the way offered), and whether the
// package offered is of the other kind than this copy installs (then no retry is offered: it
// would be refused the same way).
import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import {
  cancelUpdate,
  checkForUpdate,
  errorText,
  installKeptUpdate,
  installUpdate,
  NO_UPDATE_TEXT,
  readUpdateState,
  restartApp,
  UPDATE_CANCELLED_TEXT,
} from "../native";
import type { AppUpdate, KeptPackage, UpdateProgress } from "../native";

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
  keptPackage: KeptPackage | null;
  restartNeeded: boolean;
  otherKind: boolean;
  noPrompt: boolean;
  runCheck(): Promise<void>;
  readState(): Promise<void>;
  openModal(): void;
  // An update found elsewhere (the settings page's check) becomes the one offered, in the dialog.
  offer(update: AppUpdate): void;
  closeModal(): void;
  install(): Promise<void>;
  // The forced-update screen's: the check asked again, then the update it finds installed.
  installLatest(): Promise<void>;
  cancelInstall(): Promise<void>;
  // The kept package through the password prompt again.
  installKept(): Promise<void>;
  restart(): Promise<void>;
}

export const initialUpdateState = {
  pendingUpdate: null as AppUpdate | null,
  modalOpen: false,
  installing: false,
  progress: null as UpdateProgress | null,
  installError: null as string | null,
  installingUpdate: null as AppUpdate | null,
  cancelling: false,
  keptPackage: null as KeptPackage | null,
  restartNeeded: false,
  otherKind: false,
  noPrompt: false,
};

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  ...initialUpdateState,

  async runCheck() {
    try {
      const pendingUpdate = await checkForUpdate();
      // The state comes first, so that the sidebar never offers an update already installed.
      if (pendingUpdate) await get().readState();
      set({ pendingUpdate });
    } catch (e) {
      console.warn("应用更新检查失败", errorText(e));
    }
  },

  async readState() {
    try {
      const { keptPackage, restartNeeded, otherKind, noPrompt } = await readUpdateState();
      set({ keptPackage, restartNeeded, otherKind, noPrompt });
    } catch (e) {
      console.warn("读取更新状态失败", errorText(e));
    }
  },

  openModal() {
    set({ modalOpen: true });
    void get().readState();
  },

  offer(update) {
    // The one under way stays the one offered.
    if (!get().installing) set({ pendingUpdate: update });
    get().openModal();
  },

  closeModal() {
    if (get().installing) return;
    set({ modalOpen: false });
  },

  async install() {
    if (get().installing) return;
    const update = get().pendingUpdate;
    set({ installError: null, installing: true, installingUpdate: update, cancelling: false, otherKind: false });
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
      await get().readState();
    }
  },

  async installLatest() {
    if (get().installing) return;
    set({ installError: null, installing: true, otherKind: false });
    let update: AppUpdate | null;
    try {
      update = await checkForUpdate();
    } catch (e) {
      set({ installError: errorText(e), installing: false });
      return;
    }
    if (!update) {
      set({ installError: NO_UPDATE_TEXT, installing: false });
      return;
    }
    set({ pendingUpdate: update, installing: false });
    await get().install();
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

  async installKept() {
    if (get().installing) return;
    set({ installError: null, installing: true, installingUpdate: null, cancelling: false });
    try {
      await installKeptUpdate((progress) => set({ progress }));
    } catch (e) {
      set({ installError: errorText(e), installing: false, progress: null });
      await get().readState();
    }
  },

  async restart() {
    try {
      await restartApp();
    } catch (e) {
      console.warn("重启应用失败", errorText(e));
    }
  },
}));

export function resetUpdateStore(): void {
  useUpdateStore.setState(initialUpdateState);
}

// The installation as the update dialog, the forced-update screen and the settings page's client
// card read it. `kept`: the package a failed installation kept, once no other installation runs;
// `final`: the failure was the package's kind, which no retry mends.
export function useInstallView() {
  const view = useUpdateStore(
    useShallow((u) => ({
      installing: u.installing,
      progress: u.progress,
      installError: u.installError,
      keptPackage: u.keptPackage,
      otherKind: u.otherKind,
      noPrompt: u.noPrompt,
    })),
  );
  const kept = !view.installing && view.keptPackage !== null ? view.keptPackage : null;
  const final = !view.installing && view.installError !== null && view.otherKind && kept === null;
  return { ...view, kept, final, failed: view.installError !== null || kept !== null };
}

// The update dialog's button for the installation, which the client card names too: none once a
// retry cannot mend the failure, nor for a kept package where no password prompt can come (its
// command is the way).
export function installAction({ installing, installError, kept, final, noPrompt }: ReturnType<typeof useInstallView>) {
  if (final) return null;
  if (installing) return "更新中…";
  if (kept) return noPrompt ? null : "重新授权安装";
  if (installError !== null) return "重试";
  return "立即更新";
}
