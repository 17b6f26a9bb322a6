// Installation progress of an application update, shared by the update dialog and the
// forced-update screen.
import type { UpdateProgress } from "../native";
import { progressPercent } from "../lib/format";

export function ProgressDisplay({ progress }: { progress: UpdateProgress | null }) {
  if (!progress) return null;
  if (progress.phase === "installing") return <div className="text-sm text-[var(--text-sub)]">安装中…</div>;
  if (progress.phase === "done") return <div className="text-sm text-[var(--success)]">更新完成，即将重启…</div>;
  const percent = progressPercent(progress.downloaded, progress.total);
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center justify-between text-sm text-[var(--text-sub)]">
        <span>下载中…</span>
        <span className="font-mono" data-testid="update-percent">
          {percent}%
        </span>
      </div>
      <div className="h-1 w-full overflow-hidden rounded-full bg-white/10">
        <div className="progress-fill h-full rounded-full" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
