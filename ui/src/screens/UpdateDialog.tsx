import { useShallow } from "zustand/react/shallow";
import type { AppUpdate } from "../native";
import { installAction, useUpdateStore } from "../stores/update";
import { InstallProgress, KeptCommand, OfferDetails, RestartNotice, SharingWarning, useInstallView } from "./UpdateParts";

// The dialog says only what holds in its state: the offer (the restart after it), the
// installation under way, a failure (a retry downloads again), a failure that kept the checked
// package (its command, and the password prompt again with it where one can come), a package of
// the other kind (nothing to retry), and a program file that was replaced under the running
// client (a restart).
export function UpdateDialog() {
  const { pendingUpdate, modalOpen, restartNeeded } = useUpdateStore(
    useShallow((u) => ({ pendingUpdate: u.pendingUpdate, modalOpen: u.modalOpen, restartNeeded: u.restartNeeded })),
  );
  if (!modalOpen || !pendingUpdate) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center">
      <div className="modal-overlay" />
      <div
        role="dialog"
        aria-modal="true"
        className="modal-panel relative flex max-h-[calc(100vh-2rem)] w-full max-w-[560px] flex-col gap-4 overflow-y-auto p-6"
      >
        {restartNeeded ? (
          <RestartNotice onLater={useUpdateStore.getState().closeModal} />
        ) : (
          <UpdateSteps update={pendingUpdate} />
        )}
      </div>
    </div>
  );
}

function UpdateSteps({ update }: { update: AppUpdate }) {
  const view = useInstallView();
  const { installing, progress, kept, failed, noPrompt } = view;
  const cancelling = useUpdateStore((u) => u.cancelling);
  const { closeModal, install, installKept, cancelInstall } = useUpdateStore.getState();
  const version = <span className="font-mono">v{update.version}</span>;
  // Without a password prompt a Debian copy's update ends at the command, not at a restart.
  const restarts = noPrompt && update.bundleType === "deb" ? "。" : "，更新完成将自动重启应用。";
  let header = <>可更新到 {version}{restarts}</>;
  if (installing) header = <>正在更新到 {version}{restarts}</>;
  else if (failed) header = <>{version} 尚未安装。</>;
  const action = installAction(view);
  return (
    <>
      <h2 className="m-0 text-lg font-semibold">发现新版本</h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">{header}</p>
      {failed ? null : <OfferDetails update={update} />}
      <SharingWarning />
      <InstallProgress />
      {kept ? <KeptCommand kept={kept} /> : null}
      <div className="flex gap-2">
        <button type="button" className="btn btn-secondary flex-1" disabled={installing} onClick={closeModal}>
          稍后再说
        </button>
        {action === null ? null : (
          <button
            type="button"
            className="btn btn-primary flex-1"
            disabled={installing}
            onClick={() => void (kept ? installKept() : install())}
          >
            {action}
          </button>
        )}
      </div>
      {installing && (progress === null || progress.phase === "downloading") ? (
        <button type="button" className="btn btn-secondary w-full" disabled={cancelling} onClick={() => void cancelInstall()}>
          {cancelling ? "正在取消…" : "取消更新"}
        </button>
      ) : null}
    </>
  );
}
