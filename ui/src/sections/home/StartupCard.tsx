// The home page's start-up card: the five steps from loaded engines to taking tasks.
import { useShallow } from "zustand/react/shallow";
import { useNodeStore } from "../../stores/node";
import { startupSteps } from "../../lib/home";
import type { Step } from "../../lib/home";

const MARKS: Record<Step["state"], { mark: string; className: string }> = {
  done: { mark: "✓", className: "text-[var(--success)]" },
  active: { mark: "●", className: "text-[var(--accent)] breathe rounded-full" },
  waiting: { mark: "○", className: "text-[var(--text-muted)]" },
  error: { mark: "⚠", className: "text-[var(--danger)]" },
};

export function StartupCard() {
  const s = useNodeStore(
    useShallow((n) => ({
      pendingCount: Object.keys(n.pendingModels).length,
      loadedEngines: n.loadedEngines,
      selfProbes: n.selfProbes,
      wsStatus: n.wsStatus,
      nodeId: n.nodeId,
      registerError: n.registerError,
    })),
  );
  const steps = startupSteps(s);
  const done = steps.filter((x) => x.state === "done").length;
  return (
    <div className="card mt-4 p-5" data-testid="startup-card">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">启动进度</span>
        <span className="font-mono text-xs" data-testid="startup-count">
          {done}/5
        </span>
      </div>
      <ol className="mt-3 space-y-2">
        {steps.map((st) => (
          <li key={st.label} className="flex items-center gap-3 text-sm" data-state={st.state}>
            <span
              className={`inline-flex h-4 w-4 shrink-0 items-center justify-center ${MARKS[st.state].className}`}
              data-testid="step-mark"
            >
              {MARKS[st.state].mark}
            </span>
            <span className={st.state === "waiting" ? "text-[var(--text-muted)]" : ""}>{st.label}</span>
            <span className="ml-auto truncate font-mono text-xs text-[var(--text-sub)]">{st.detail}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}
