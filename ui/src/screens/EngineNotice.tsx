import { useShellStore } from "../stores/shell";

export function EngineNotice() {
  const version = useShellStore((s) => s.engineNotice);
  const dismiss = useShellStore((s) => s.dismissEngineNotice);
  if (version === null) return null;
  return (
    <div className="sticky top-2 z-10 mx-4 mt-2">
      <button
        type="button"
        role="status"
        onClick={dismiss}
        className="flex w-full items-center gap-2 rounded-xl border border-[var(--info-border)] bg-[var(--info-bg)] px-4 py-2 text-left text-sm text-[var(--info)] backdrop-blur-md"
      >
        <span className="pulse-dot inline-block h-1.5 w-1.5 rounded-full bg-[var(--info)]" />
        <span>
          推理引擎已自动升级到 <span className="font-mono">{version}</span>
        </span>
      </button>
    </div>
  );
}
