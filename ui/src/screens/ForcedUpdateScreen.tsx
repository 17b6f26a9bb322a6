import { useEffect, useState } from "react";
import { errorText, invoke } from "../native";
import type { ForcedUpdate } from "../stores/shell";
import { useUpdateStore } from "../stores/update";
import { InstallProgress, KeptCommand, OfferDetails, RestartNotice, useInstallView } from "./UpdateParts";

// The version in use may no longer be used: the screen stands alone and offers what the update
// dialog offers, from the same state (the installation, the kept package's command and the
// password prompt again with it where one can come, the restart once the program file was
// replaced), and the
// release's download page after a failure.
export function ForcedUpdateScreen({ update }: { update: ForcedUpdate }) {
  const restartNeeded = useUpdateStore((u) => u.restartNeeded);
  useEffect(() => {
    void useUpdateStore.getState().readState();
  }, []);
  return (
    <div className="fixed inset-0 flex items-center justify-center">
      <div className="modal-overlay" />
      <div
        role="dialog"
        aria-modal="true"
        className="modal-panel relative flex max-h-[calc(100vh-2rem)] w-full max-w-[400px] flex-col gap-4 overflow-y-auto p-6"
      >
        {restartNeeded ? <RestartNotice /> : <ForcedSteps update={update} />}
      </div>
    </div>
  );
}

function ForcedSteps({ update }: { update: ForcedUpdate }) {
  const { installing, installError, kept, final, noPrompt } = useInstallView();
  const pendingUpdate = useUpdateStore((u) => u.pendingUpdate);
  const { installLatest, installKept } = useUpdateStore.getState();
  // Why the download address was not opened (the client refuses one inside the user's network).
  const [openError, setOpenError] = useState<string | null>(null);

  const openDownload = () => {
    setOpenError(null);
    invoke("plugin:opener|open_url", { url: update.downloadUrl }).catch((e: unknown) => setOpenError(errorText(e)));
  };

  // Where no password prompt can come, the kept package's command is the way: no button for it.
  let action: string | null = "立即更新";
  if (installing) action = "更新中…";
  else if (kept) action = noPrompt ? null : "重新授权安装";
  return (
    <>
      <div className="flex h-12 w-12 items-center justify-center rounded-full border border-[var(--warning-border)] bg-[var(--warning-bg)] text-xl text-[var(--warning)]">
        ⚠
      </div>
      <h2 className="m-0 text-lg font-semibold">必须更新到新版本</h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">
        当前版本已无法继续使用，请更新到 <span className="font-mono">v{update.latestVersion}</span> 后重新进入。
      </p>
      {pendingUpdate && installError === null && !kept ? <OfferDetails update={pendingUpdate} /> : null}
      <InstallProgress />
      {kept ? <KeptCommand kept={kept} /> : null}
      {final || action === null ? null : (
        <button
          type="button"
          className="btn-primary-lg"
          disabled={installing}
          onClick={() => void (kept ? installKept() : installLatest())}
        >
          {action}
        </button>
      )}
      {installError !== null && update.downloadUrl !== "" ? (
        <button type="button" className="text-link self-center text-sm" onClick={openDownload}>
          前往手动下载
        </button>
      ) : null}
      {openError !== null ? (
        <p className="m-0 text-sm text-[var(--danger)]" data-testid="download-refused">
          {openError}
        </p>
      ) : null}
    </>
  );
}
