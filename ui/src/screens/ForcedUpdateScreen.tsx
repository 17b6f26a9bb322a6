import { useState } from "react";
import { errorText, installLatestUpdate, invoke, readUpdateState } from "../native";
import type { KeptPackage, UpdateProgress } from "../native";
import type { ForcedUpdate } from "../stores/shell";
import { CommandLine } from "../ui/CommandLine";
import { ProgressDisplay } from "../ui/ProgressDisplay";

export function ForcedUpdateScreen({ update }: { update: ForcedUpdate }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  // Why the download address was not opened (the client refuses one inside the user's network).
  const [openError, setOpenError] = useState<string | null>(null);
  // The checked package a failed installation kept, with the command that installs it.
  const [kept, setKept] = useState<KeptPackage | null>(null);

  const run = async () => {
    setError(null);
    setKept(null);
    setBusy(true);
    try {
      await installLatestUpdate(setProgress);
    } catch (e) {
      setError(errorText(e));
      setProgress(null);  // the failed attempt's progress is over
      setBusy(false);
      readUpdateState().then(
        (s) => setKept(s.keptPackage),
        (e: unknown) => console.warn("读取更新状态失败", errorText(e)),
      );
    }
  };

  const openDownload = () => {
    setOpenError(null);
    invoke("plugin:opener|open_url", { url: update.downloadUrl }).catch((e: unknown) => setOpenError(errorText(e)));
  };

  return (
    <div className="fixed inset-0 flex items-center justify-center">
      <div className="modal-overlay" />
      <div role="dialog" aria-modal="true" className="modal-panel relative flex w-full max-w-[400px] flex-col gap-4 p-6">
        <div className="flex h-12 w-12 items-center justify-center rounded-full border border-[var(--warning-border)] bg-[var(--warning-bg)] text-xl text-[var(--warning)]">
          ⚠
        </div>
        <h2 className="m-0 text-lg font-semibold">必须更新到新版本</h2>
        <p className="m-0 text-sm text-[var(--text-sub)]">
          当前版本已无法继续使用，请更新到 <span className="font-mono">v{update.latestVersion}</span> 后重新进入。
        </p>
        <ProgressDisplay progress={progress} />
        {error !== null ? <p className="m-0 text-sm text-[var(--danger)]">更新失败：{error}</p> : null}
        {kept !== null ? (
          <div className="flex flex-col gap-2 text-sm text-[var(--text-sub)]">
            <p className="m-0">已校验的安装包已保存，可在终端运行以下命令安装：</p>
            <CommandLine command={kept.command} />
          </div>
        ) : null}
        <button type="button" className="btn-primary-lg" disabled={busy} onClick={() => void run()}>
          {busy ? "更新中…" : "立即更新"}
        </button>
        {error !== null && update.downloadUrl !== "" ? (
          <button
            type="button"
            className="text-link self-center text-sm"
            onClick={openDownload}
          >
            前往手动下载
          </button>
        ) : null}
        {openError !== null ? (
          <p className="m-0 text-sm text-[var(--danger)]" data-testid="download-refused">
            {openError}
          </p>
        ) : null}
      </div>
    </div>
  );
}
