// The settings page's client card: the version, "检查更新", and the update found with its install.
import { useState } from "react";
import { checkForUpdate, errorText, installUpdate } from "../../native";
import type { AppUpdate } from "../../native";

export function ClientCard({ version }: { version: string }) {
  const [checking, setChecking] = useState(false);
  const [found, setFound] = useState<AppUpdate | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [installingUpdate, setInstallingUpdate] = useState(false);
  const [percent, setPercent] = useState(0);

  async function check() {
    setFound(null);
    setUpToDate(false);
    setError(null);
    setChecking(true);
    try {
      const u = await checkForUpdate();
      if (u) setFound(u);
      else setUpToDate(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  }

  async function install() {
    setInstallingUpdate(true);
    setPercent(0);
    setError(null);
    try {
      await installUpdate(found, (p) => {
        if (p.total > 0) setPercent(Math.round((p.downloaded / p.total) * 100));
      });
    } catch (e) {
      setError(errorText(e));
      setInstallingUpdate(false);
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
      {found && (
        <div className="mt-3 rounded-lg border border-[var(--info-border)] bg-[var(--info-bg)] p-3 text-sm text-[var(--info)]">
          <div className="flex items-center gap-3">
            <span>
              发现新版本 <span className="font-mono">v{found.version}</span>
            </span>
            <button type="button" className="btn btn-primary ml-auto" disabled={installingUpdate} onClick={() => void install()}>
              {installingUpdate ? `${percent}%` : "立即更新"}
            </button>
          </div>
          {found.body && <p className="mt-2 text-xs whitespace-pre-wrap text-[var(--text-sub)]">{found.body}</p>}
        </div>
      )}
    </div>
  );
}
