// One engine runtime of the settings page: name, version, badge and description, the buttons
// its state offers, and the box of a running or failed install.
import type { EnginePackageProgress, EngineStatus } from "../../native";
import { REFUSAL_ADVICE, engineBadge, engineDescription, percentOf, stageLabel, updateAvailable } from "./rules";

export function EngineRow(props: {
  s: EngineStatus;
  first: boolean;
  installing: boolean;
  deleting: boolean;
  progress: EnginePackageProgress | undefined;
  onInstall(): void;
  onUpdate(): void;
  onDelete(): void;
}) {
  const { s, installing, progress } = props;
  const badge = engineBadge(s, installing, progress);
  const description = engineDescription(s.engineType);
  return (
    <div className={props.first ? "" : "mt-4 border-t border-[var(--border)] pt-4"} data-testid={`engine-${s.engineType}`}>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="font-medium">{s.displayName}</span>
            {s.installed && s.version && <span className="font-mono text-xs text-[var(--text-muted)]">{s.version}</span>}
            <span className={`badge ${badge.className}`}>{badge.text}</span>
          </div>
          <div className="mt-1 truncate text-xs text-[var(--text-sub)]" title={description}>
            {description}
          </div>
          {s.installed && s.refused && (
            <div className="mt-1 text-xs text-[var(--danger)]" data-testid="engine-refused">
              <p>{s.refused}</p>
              <p>{REFUSAL_ADVICE}</p>
            </div>
          )}
        </div>
        {!installing && (
          <div className="flex shrink-0 gap-2">
            {!s.installed && (
              <button type="button" className="btn btn-primary" onClick={props.onInstall}>
                {progress?.stage === "error" ? "重试" : "安装"}
              </button>
            )}
            {updateAvailable(s) && (
              <button type="button" className="btn btn-primary" onClick={props.onUpdate}>
                更新
              </button>
            )}
            {progress?.stage === "error" && s.installed && (
              <button type="button" className="btn btn-secondary" onClick={props.onInstall}>
                重试
              </button>
            )}
            {s.installed && (
              <button type="button" className="btn btn-danger" disabled={props.deleting} onClick={props.onDelete}>
                删除
              </button>
            )}
          </div>
        )}
      </div>
      {(installing || progress) && (
        <div className="sunken mt-3 p-3 text-xs" data-testid="engine-progress">
          {progress ? (
            <>
              <div className="flex justify-between">
                <span>{stageLabel(progress.stage)}</span>
                {progress.percent >= 0 && <span className="font-mono">{progress.percent}%</span>}
              </div>
              {progress.percent >= 0 ? (
                <div className="mt-2 h-1 overflow-hidden rounded-full bg-[#ffffff14]">
                  <div
                    className={progress.stage === "done" ? "h-full bg-[var(--success)]" : "h-full bg-[image:var(--accent-grad)]"}
                    style={{ width: `${percentOf(progress.percent, 100)}%` }}
                  />
                </div>
              ) : (
                <p className="mt-1 text-[var(--danger)]">{progress.message}</p>
              )}
            </>
          ) : (
            <span className="text-[var(--text-muted)]">将自动下载对应平台的引擎包</span>
          )}
        </div>
      )}
    </div>
  );
}
