// The home page's status card: the link and the node, the summary, "停止共享", and the
// platform's verdicts (registration refused, node evicted) with what can be done about them.
import { useState } from "react";
import { errorText, installLatestUpdate } from "../../native";
import { useShallow } from "zustand/react/shallow";
import { useNodeStore } from "../../stores/node";
import { DANGER_BOX } from "../../ui/ErrorBanner";
import { evictionHint, registerHint } from "../../lib/hints";
import { LINK_LABELS, nodeFault, statusSummary } from "../../lib/home";

export function StatusCard() {
  const s = useNodeStore(
    useShallow((n) => ({
      pendingCount: Object.keys(n.pendingModels).length,
      wsStatus: n.wsStatus,
      nodeId: n.nodeId,
      registerError: n.registerError,
      evictedError: n.evictedError,
      loadedEngines: n.loadedEngines,
      activeTasks: n.activeTasks,
      externalLoadPaused: n.externalLoadPaused,
      stoppingNode: n.stoppingNode,
    })),
  );
  const link = LINK_LABELS[s.wsStatus] ?? LINK_LABELS.disconnected;
  const fault = nodeFault(s);
  const color = fault ? "var(--danger)" : link.color;
  const connected = s.wsStatus === "connected";
  const summary = statusSummary(s);
  const update = useUpdateAction();

  return (
    <div
      className="card p-5"
      style={{
        borderLeft: `3px solid ${color}`,
        borderColor: connected ? "var(--border-bright)" : undefined,
        borderLeftColor: color,
        borderRadius: "1rem",
      }}
      data-testid="status-card"
    >
      <div className="flex flex-wrap items-center gap-3">
        <span
          className={`inline-block h-2.5 w-2.5 rounded-full${connected && !fault ? " breathe" : ""}`}
          style={{ background: color }}
          data-testid="status-dot"
        />
        {s.nodeId != null && (
          <span className={`badge ${fault ? "badge-danger" : "badge-info"}`} data-testid="node-badge">
            NODE #{s.nodeId}
            {fault && ` · ${fault.badge}`}
          </span>
        )}
        {fault ? (
          <>
            <span className="font-semibold text-[var(--danger)]" data-testid="status-headline">
              {fault.headline}
            </span>
            <span className="text-xs text-[var(--text-muted)]">连接：{link.text}</span>
          </>
        ) : (
          <span className="font-semibold" data-testid="status-headline">
            {link.text}
          </span>
        )}
        <span className="font-mono text-xs text-[var(--text-sub)]" data-testid="status-summary">
          {summary}
        </span>
        {s.loadedEngines.length > 0 && (
          <button
            type="button"
            className="btn btn-stop ml-auto"
            disabled={s.stoppingNode}
            onClick={() => void useNodeStore.getState().stopNode()}
          >
            <span className="btn-stop-dot" />
            {s.stoppingNode ? "停止中..." : "停止共享"}
          </button>
        )}
      </div>
      {s.registerError && <RegisterBox connected={connected} update={update} />}
      {s.evictedError && <EvictedBox />}
    </div>
  );
}

// Registration refused: the platform's words and code hint, "检查更新" (which installs the latest
// client, its progress on the button) and "重试" while connected.
function RegisterBox({ connected, update }: { connected: boolean; update: UpdateAction }) {
  const s = useNodeStore(
    useShallow((n) => ({
      registerError: n.registerError,
      registerDetail: n.registerDetail,
      registerCode: n.registerCode,
      registerRetrying: n.registerRetrying,
    })),
  );
  const registerCodeHint = registerHint(s.registerCode);

  return (
    <div className={`mt-4 ${DANGER_BOX} p-4 text-sm`} data-testid="register-box">
      <p className="text-[var(--danger)]">{s.registerError}</p>
      {s.registerDetail && <p className="mt-1 font-mono text-xs text-[var(--text-sub)]">{s.registerDetail}</p>}
      {registerCodeHint && <p className="mt-1 text-xs">{registerCodeHint}</p>}
      {update.error && <p className="mt-1 text-xs text-[var(--danger)]">{update.error}</p>}
      <div className="mt-3 flex gap-2">
        {/* While it runs the button carries the progress: disabled, but read at full strength. */}
        <button
          type="button"
          className={`btn btn-secondary${update.text !== null ? " cursor-progress opacity-100" : ""}`}
          disabled={update.text !== null}
          onClick={() => void update.run()}
          data-testid="update-action"
        >
          {update.text ?? "检查更新"}
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={s.registerRetrying || !connected}
          onClick={() => void useNodeStore.getState().retryRegister()}
        >
          重试
        </button>
      </div>
    </div>
  );
}

// Evicted by the platform: its words, the automatic recovery's round or failure, the code hint.
function EvictedBox() {
  const s = useNodeStore(
    useShallow((n) => ({
      evictedError: n.evictedError,
      evictedDetail: n.evictedDetail,
      evictedCode: n.evictedCode,
      recoveryAttempt: n.recoveryAttempt,
      recoveryFailedMessage: n.recoveryFailedMessage,
    })),
  );
  const evictedCodeHint = evictionHint(s.evictedCode);

  return (
    <div className={`mt-4 ${DANGER_BOX} p-4 text-sm`} data-testid="evicted-box">
      <p className="text-[var(--danger)]">节点已被平台摘除：{s.evictedError}</p>
      {s.evictedDetail && <p className="mt-1 font-mono text-xs text-[var(--text-sub)]">{s.evictedDetail}</p>}
      {s.recoveryAttempt != null && (
        <p className="mt-1 text-xs text-[var(--info)]">
          自动恢复中·第 {s.recoveryAttempt} 轮（引擎自检 + 重新注册，成功后自动恢复共享）
        </p>
      )}
      {s.recoveryFailedMessage && <p className="mt-1 text-xs text-[var(--danger)]">{s.recoveryFailedMessage}</p>}
      {evictedCodeHint && <p className="mt-1 text-xs">{evictedCodeHint}</p>}
    </div>
  );
}

// "检查更新" of a refused registration: installs the latest client; `text` is its progress
// while it runs, `error` its failure.
interface UpdateAction {
  text: string | null;
  error: string | null;
  run(): Promise<void>;
}

function useUpdateAction(): UpdateAction {
  const [updateText, setUpdateText] = useState<string | null>(null);
  const [updateError, setUpdateError] = useState<string | null>(null);

  async function run() {
    setUpdateError(null);
    setUpdateText("检查更新中...");
    try {
      await installLatestUpdate((p) => {
        if (p.phase === "downloading" && p.total > 0) setUpdateText(`下载中 ${Math.round((p.downloaded / p.total) * 100)}%`);
        else if (p.phase === "installing") setUpdateText("安装中...");
      });
    } catch (e) {
      setUpdateText(null);
      setUpdateError(errorText(e));
    }
  }

  return { text: updateText, error: updateError, run };
}
