import { useShallow } from "zustand/react/shallow";
import { ProgressDisplay } from "../ui/ProgressDisplay";
import { useNodeStore } from "../stores/node";
import { useUpdateStore } from "../stores/update";
import { isSharing } from "./Sidebar";

export function UpdateDialog() {
  const { pendingUpdate, modalOpen, installing, progress, installError, cancelling } = useUpdateStore(
    useShallow((u) => ({
      pendingUpdate: u.pendingUpdate,
      modalOpen: u.modalOpen,
      installing: u.installing,
      progress: u.progress,
      installError: u.installError,
      cancelling: u.cancelling,
    })),
  );
  const { closeModal, install, cancelInstall } = useUpdateStore.getState();
  const sharing = useNodeStore((s) => isSharing(s.wsStatus));
  if (!modalOpen || !pendingUpdate) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center">
      <div className="modal-overlay" />
      <div role="dialog" aria-modal="true" className="modal-panel relative flex w-full max-w-[400px] flex-col gap-4 p-6">
        <h2 className="m-0 text-lg font-semibold">发现新版本</h2>
        <p className="m-0 text-sm text-[var(--text-sub)]">
          可更新到 <span className="font-mono">v{pendingUpdate.version}</span>，更新完成将自动重启应用。
        </p>
        {sharing ? (
          <p className="m-0 text-sm text-[var(--warning)]">当前正在共享算力，更新重启会中断进行中的任务。</p>
        ) : null}
        <ProgressDisplay progress={progress} />
        {installError !== null ? (
          <p className="m-0 text-sm break-words text-[var(--danger)]">更新失败：{installError}</p>
        ) : null}
        <div className="flex gap-2">
          <button type="button" className="btn btn-secondary flex-1" disabled={installing} onClick={closeModal}>
            稍后再说
          </button>
          <button type="button" className="btn btn-primary flex-1" disabled={installing} onClick={() => void install()}>
            {installing ? "更新中…" : installError !== null ? "重试" : "立即更新"}
          </button>
        </div>
        {installing && (progress === null || progress.phase === "downloading") ? (
          <button
            type="button"
            className="btn btn-secondary w-full"
            disabled={cancelling}
            onClick={() => void cancelInstall()}
          >
            {cancelling ? "正在取消…" : "取消更新"}
          </button>
        ) : null}
      </div>
    </div>
  );
}
