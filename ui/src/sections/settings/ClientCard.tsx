// The settings page's client card: the version, "检查更新", and the update the update store offers
// (found by this check, or by the login's or the 3-hourly one, so that the card says what the
// sidebar says, on every visit). The card installs nothing itself: its button hands the update to
// the update store and opens the update dialog, and it names what the dialog offers from the same
// state (the kept package's 重新授权安装, or its command where no password prompt can come; the new
// version installed and the restart once the program file was replaced; no retry after a refusal
// no retry mends).
import { useState } from "react";
import { errorText } from "../../native";
import type { AppUpdate } from "../../native";
import { installAction, useInstallView, useUpdateStore } from "../../stores/update";

export function ClientCard({ version }: { version: string }) {
  const [checking, setChecking] = useState(false);
  const found = useUpdateStore((u) => u.pendingUpdate);
  const [upToDate, setUpToDate] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function check() {
    setUpToDate(false);
    setError(null);
    setChecking(true);
    try {
      if (!(await useUpdateStore.getState().check())) setUpToDate(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  }

  return (
    <div className="card mt-3 p-5" data-testid="client-card">
      <div className="flex items-center gap-3">
        <span className="font-mono">v{version}</span>
        <button type="button" className="btn btn-secondary ml-auto" disabled={checking} onClick={() => void check()}>
          {checking ? "检查中…" : "检查更新"}
        </button>
      </div>
      {error !== null && <p className="mt-2 text-xs text-[var(--danger)]">更新失败：{error}</p>}
      {upToDate && <p className="mt-2 text-xs text-[var(--success)]">✓ 已是最新版本（v{version}）</p>}
      {found && <FoundUpdate update={found} />}
    </div>
  );
}

function FoundUpdate({ update }: { update: AppUpdate }) {
  const view = useInstallView();
  const restartNeeded = useUpdateStore((u) => u.restartNeeded);
  let action = installAction(view);
  if (restartNeeded) action = "重启";
  else if (view.kept && view.noPrompt) action = "查看安装命令";
  const version = <span className="font-mono">v{update.version}</span>;
  return (
    <div className="mt-3 rounded-lg border border-[var(--info-border)] bg-[var(--info-bg)] p-3 text-sm text-[var(--info)]">
      <div className="flex items-center gap-3">
        <span>{restartNeeded ? <>新版本 {version} 已安装，重启应用后生效</> : <>发现新版本 {version}</>}</span>
        {action === null ? null : (
          <button
            type="button"
            className="btn btn-primary ml-auto"
            disabled={view.installing}
            onClick={() => useUpdateStore.getState().offer(update)}
          >
            {action}
          </button>
        )}
      </div>
      {update.body && <p className="mt-2 text-xs whitespace-pre-wrap text-[var(--text-sub)]">{update.body}</p>}
      {!restartNeeded && view.installError !== null ? (
        <p className="mt-2 text-xs break-words text-[var(--danger)]">更新失败：{view.installError}</p>
      ) : null}
    </div>
  );
}
