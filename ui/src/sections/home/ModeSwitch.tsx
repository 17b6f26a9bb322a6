// The home page's choice of the concurrency mode, with its switching, saved and failure lines.
import type { ConcurrencyMode } from "../../native";
import { useNodeStore } from "../../stores/node";
import { MODES } from "../../lib/home";
import { ErrorBanner } from "../../ui/ErrorBanner";

export function ModeSwitch() {
  const mode = useNodeStore((s) => s.concurrencyMode);
  const switching = useNodeStore((s) => s.modeSwitching);
  const success = useNodeStore((s) => s.modeSwitchSuccess);
  const modeError = useNodeStore((s) => s.modeError);
  const unsaved = useNodeStore((s) => s.modeUnsaved);
  const currentTitle = MODES.find((m) => m.mode === mode)?.title ?? "";
  return (
    <div className="mt-8">
      <div className="section-label">挂机模式</div>
      <div className="mt-3 grid grid-cols-2 gap-3">
        {MODES.map((m) => {
          const current = m.mode === mode;
          return (
            <button
              key={m.mode}
              type="button"
              className="rounded-xl border p-4 text-left disabled:cursor-default"
              style={{
                borderColor: current ? "var(--border-bright)" : "var(--border)",
                background: current ? "rgba(94,124,255,0.08)" : "var(--card-sunken)",
              }}
              disabled={switching || current}
              onClick={() => void useNodeStore.getState().switchConcurrencyMode(m.mode as ConcurrencyMode)}
            >
              <div className="font-medium" style={{ color: current ? "var(--accent)" : undefined }}>
                {m.title}
              </div>
              <div className="mt-1 text-xs text-[var(--text-sub)]">{m.description}</div>
            </button>
          );
        })}
      </div>
      {switching && <p className="mt-2 text-xs text-[var(--info)]">切换中：等待在途请求完成并重启引擎，最多约 30 秒…</p>}
      {unsaved && !switching && (
        <p className="mt-2 text-xs text-[var(--warning)]">
          已切换为「{currentTitle}」并已生效，但未能保存到磁盘（磁盘空间可能不足）；磁盘有空间后会自动重新保存
        </p>
      )}
      {success && !unsaved && !switching && <p className="mt-2 text-xs text-[var(--success)]">已切换为「{currentTitle}」</p>}
      {modeError && (
        <ErrorBanner className="mt-2" size="xs" alert={false} onDismiss={() => useNodeStore.getState().clearModeError()}>
          切换失败：{modeError}
        </ErrorBanner>
      )}
    </div>
  );
}
