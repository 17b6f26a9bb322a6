// The application update found by the last check (the login's, the 3-hourly one, or the settings
// page's), the update dialog, and the installation the dialog and the forced-update screen run (its
// progress, error and busy flag outlive closing the dialog). The user may cancel the download; a
// cancelled installation ends without an error. The shell's state of the update is read with every
// check that finds an update, when the dialog or the forced-update screen opens, after a failure,
// and every few seconds while an update is known and not yet in place (`useUpdateWatch`, the one
// watch, which the app root runs): the checked package a failed installation kept (installed again
// from there, never downloaded twice), whether the program file was replaced under the running
// client (then only a restart is offered, by the sidebar, the settings page's card and every update
// screen alike, however the file came), whether no password prompt can come (then the kept
// package's command is the way offered), and whether the package offered is of the other kind than
// this copy installs (then no retry is offered: it would be refused the same way).
import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { usePolling } from "../hooks/usePolling";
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
// While an update is known and not yet in place, the shell's state is read this often, so that a
// package installed by hand (a command run in a terminal) or an authorization program installed
// meanwhile shows within seconds on whatever screen is open. The shell answers it from a few
// file-system lookups.
export const UPDATE_STATE_POLL_MS = 3000;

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
  // The check: the update found becomes the one offered (unless another installs), with the
  // shell's state read first; a failure rejects with its text.
  check(): Promise<AppUpdate | null>;
  // The check whose failure leaves the update offered as it was (the login's and the 3-hourly one).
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

  async check() {
    const found = await checkForUpdate();
    // The state comes first, so that nothing offers an update already installed.
    if (found) await get().readState();
    if (!get().installing) set({ pendingUpdate: found });
    return found;
  },

  async runCheck() {
    try {
      await get().check();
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
      await get().readState();
      set({
        installError: text === UPDATE_CANCELLED_TEXT || explainedByState(get()) ? null : text,
        installing: false,
        progress: null,
        installingUpdate: null,
        cancelling: false,
      });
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
      const text = errorText(e);
      await get().readState();
      set({ installError: explainedByState(get()) ? null : text, installing: false, progress: null });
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

// A failed installation that kept the checked package where no password prompt can come: the
// screens say so already (the offer said it beforehand, the kept command says it again with the
// way to install), so it is no failure to show, and no line of it outlives an authorization
// program installed later.
function explainedByState(u: Pick<UpdateState, "keptPackage" | "noPrompt">): boolean {
  return u.keptPackage !== null && u.noPrompt;
}

// The one watch of the shell's state, run by the app root whatever screen is open: while the user
// is logged in, an update is known (offered, its package kept, or forced on the user) and neither
// installs nor is in place yet, the state is read every UPDATE_STATE_POLL_MS while the window is
// shown. The sidebar, the settings page's card and the update screens all read what it stores.
export function useUpdateWatch(loggedIn: boolean, forced: boolean): void {
  const watching = useUpdateStore(
    (u) =>
      loggedIn && !u.restartNeeded && !u.installing && (forced || u.pendingUpdate !== null || u.keptPackage !== null),
  );
  usePolling(() => useUpdateStore.getState().readState(), UPDATE_STATE_POLL_MS, watching);
}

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
