import { useShallow } from "zustand/react/shallow";
import type { AppUpdate, KeptPackage } from "../native";
import { CommandLine } from "../ui/CommandLine";
import { ProgressDisplay } from "../ui/ProgressDisplay";
import { usePolling } from "../hooks/usePolling";
import { useNodeStore } from "../stores/node";
import { useUpdateStore } from "../stores/update";
import { isSharing } from "./Sidebar";

// While the kept package's command is shown, the shell is asked this often whether it has run
// (the program file replaced under the client), so that the restart is offered without a click.
export const KEPT_STATE_POLL_MS = 3000;

// The dialog says only what holds in its state: the offer (the restart after it), the
// installation under way, a failure (a retry downloads again), a failure that kept the checked
// package (its command, or the password prompt again with it), and a program file that was
// replaced under the running client (a restart).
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
        {restartNeeded ? <RestartNotice /> : <UpdateSteps update={pendingUpdate} />}
      </div>
    </div>
  );
}

function SharingWarning() {
  const sharing = useNodeStore((s) => isSharing(s.wsStatus));
  if (!sharing) return null;
  return <p className="m-0 text-sm text-[var(--warning)]">当前正在共享算力，更新重启会中断进行中的任务。</p>;
}

function RestartNotice() {
  const { closeModal, restart } = useUpdateStore.getState();
  return (
    <>
      <h2 className="m-0 text-lg font-semibold">新版本已安装</h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">程序文件已被新版本替换，正在运行的仍是旧版本，重启应用后生效。</p>
      <SharingWarning />
      <div className="flex gap-2">
        <button type="button" className="btn btn-secondary flex-1" onClick={closeModal}>
          稍后再说
        </button>
        <button type="button" className="btn btn-primary flex-1" onClick={() => void restart()}>
          重启
        </button>
      </div>
    </>
  );
}

function UpdateSteps({ update }: { update: AppUpdate }) {
  const { installing, progress, installError, cancelling, keptPackage } = useUpdateStore(
    useShallow((u) => ({
      installing: u.installing,
      progress: u.progress,
      installError: u.installError,
      cancelling: u.cancelling,
      keptPackage: u.keptPackage,
    })),
  );
  const { closeModal, install, installKept, cancelInstall } = useUpdateStore.getState();
  const kept = !installing && keptPackage !== null ? keptPackage : null;
  const failed = installError !== null || kept !== null;
  const version = <span className="font-mono">v{update.version}</span>;
  let header = <>可更新到 {version}，更新完成将自动重启应用。</>;
  if (installing) header = <>正在更新到 {version}，更新完成将自动重启应用。</>;
  else if (failed) header = <>{version} 尚未安装。</>;
  let action = "立即更新";
  if (installing) action = "更新中…";
  else if (kept) action = "重新授权安装";
  else if (installError !== null) action = "重试";
  return (
    <>
      <h2 className="m-0 text-lg font-semibold">发现新版本</h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">{header}</p>
      <SharingWarning />
      <ProgressDisplay progress={progress} />
      {installError !== null ? (
        <p className="m-0 text-sm break-words text-[var(--danger)]">更新失败：{installError}</p>
      ) : null}
      {kept ? <KeptCommand kept={kept} /> : null}
      <div className="flex gap-2">
        <button type="button" className="btn btn-secondary flex-1" disabled={installing} onClick={closeModal}>
          稍后再说
        </button>
        <button
          type="button"
          className="btn btn-primary flex-1"
          disabled={installing}
          onClick={() => void (kept ? installKept() : install())}
        >
          {action}
        </button>
      </div>
      {installing && (progress === null || progress.phase === "downloading") ? (
        <button type="button" className="btn btn-secondary w-full" disabled={cancelling} onClick={() => void cancelInstall()}>
          {cancelling ? "正在取消…" : "取消更新"}
        </button>
      ) : null}
    </>
  );
}

// The kept package's command, and what else can be done with the package.
function KeptCommand({ kept }: { kept: KeptPackage }) {
  usePolling(() => useUpdateStore.getState().readState(), KEPT_STATE_POLL_MS);
  return (
    <div className="flex flex-col gap-2 text-sm text-[var(--text-sub)]">
      <p className="m-0">已校验的安装包已保存，可在终端运行以下命令安装：</p>
      <CommandLine command={kept.command} />
      <p className="m-0">命令运行完成后，这里会提示重启应用；也可以点“重新授权安装”再次请求系统授权。</p>
    </div>
  );
}
