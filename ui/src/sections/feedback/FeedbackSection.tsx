// "反馈": a problem report or suggestion of at most 500 characters, the log folder when the
// platform allows it (or why there is no log file), and the feedback sent before.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../native";
import { useMounted } from "../../hooks/useMounted";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { useShellStore } from "../../stores/shell";
import type { SectionProps } from "../types";
import { FEEDBACK_LIMIT, historyTime } from "./rules";
import { openLogDir, sendFeedback, useFeedbackData } from "./useFeedbackData";
import "./feedback.css";

export const THANKS_VISIBLE_MS = 3_000;

function BubbleIcon({ size, stroke }: { size: number; stroke: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" fill="none" aria-hidden="true">
      <path
        d="M2.5 3h11a1 1 0 011 1v7a1 1 0 01-1 1H7l-3 3v-3H2.5a1 1 0 01-1-1V4a1 1 0 011-1z"
        stroke="currentColor"
        strokeWidth={stroke}
        strokeLinejoin="round"
      />
    </svg>
  );
}

export default function FeedbackSection(_props: SectionProps) {
  const [content, setContent] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [thanks, setThanks] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();
  const { history, historyError, logOffered, reloadHistory } = useFeedbackData(mounted);
  // Without the data folder no log file is written: there is no folder to open.
  const noLogFile = useShellStore((s) => typeof s.dataFolderRefusal === "string");
  const thanksTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(
    () => () => {
      clearTimeout(thanksTimer.current);
    },
    [],
  );

  async function submit() {
    setError(null);
    setSubmitting(true);
    try {
      await sendFeedback(content);
      if (!mounted.current) return;
      setContent("");
      setThanks(true);
      clearTimeout(thanksTimer.current);
      thanksTimer.current = setTimeout(() => setThanks(false), THANKS_VISIBLE_MS);
      void reloadHistory();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setSubmitting(false);
    }
  }

  async function openLogs() {
    try {
      await openLogDir();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
  }

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="feedback">
      <h1 className="font-display text-2xl font-semibold">反馈</h1>

      <div className="card mt-6 p-6">
        <textarea
          className="input resize-none"
          rows={4}
          maxLength={FEEDBACK_LIMIT}
          placeholder="请描述你遇到的问题或建议…"
          value={content}
          onChange={(e) => setContent(e.target.value.slice(0, FEEDBACK_LIMIT))}
        />
        <div className="mt-3 flex items-center justify-between">
          <span className="font-mono text-xs text-[var(--text-sub)]" data-testid="feedback-counter">
            {content.length}/{FEEDBACK_LIMIT}
          </span>
          <button
            type="button"
            className="btn btn-primary"
            disabled={content.trim() === "" || submitting}
            onClick={() => void submit()}
          >
            {submitting ? "提交中…" : "提交反馈"}
          </button>
        </div>
        {noLogFile ? (
          <p className="m-0 mt-4 border-t border-[var(--border)] pt-4 text-xs text-[var(--warning)]" data-testid="no-log-file">
            本次启动没有写入日志文件：数据目录不能使用（原因见页面顶部），日志只输出到终端。要看日志，请先退出客户端（托盘菜单的“退出Orvanta”；没有托盘图标时关闭窗口即退出），再在终端运行
            orvanta。客户端已在运行时，在终端再运行 orvanta 会直接结束，看不到日志。
          </p>
        ) : logOffered && (
          <div className="mt-4 flex items-center justify-between gap-4 border-t border-[var(--border)] pt-4">
            <span className="text-xs text-[var(--text-sub)]">如需协助排障，可打开日志目录，将日志文件一并发给我们</span>
            <button type="button" className="btn btn-secondary shrink-0" onClick={() => void openLogs()}>
              打开日志目录
            </button>
          </div>
        )}
        {error !== null && (
          <ErrorBanner className="mt-4" onDismiss={() => setError(null)}>
            {error}
          </ErrorBanner>
        )}
        {thanks && (
          <div
            className="mt-4 cursor-pointer rounded-lg border border-[var(--success-border)] bg-[var(--success-bg)] px-4 py-2 text-sm text-[var(--success)]"
            role="status"
            onClick={() => setThanks(false)}
          >
            感谢反馈，我们已收到
          </div>
        )}
      </div>

      <div className="card mt-6 p-6">
        <div className="flex items-center gap-3">
          <div className="fb-title-tile">
            <BubbleIcon size={16} stroke={1.4} />
          </div>
          <h2 className="font-medium">我的反馈</h2>
        </div>
        {historyError !== null && (
          <div className="mt-4 flex items-center gap-3 text-sm" data-testid="feedback-history-error">
            <div className="min-w-0 flex-1">
              <p className="text-[var(--danger)]">反馈记录读取失败</p>
              <p className="mt-1 text-xs text-[var(--text-sub)] wrap-anywhere">{historyError}</p>
            </div>
            <button type="button" className="btn btn-secondary shrink-0" onClick={() => void reloadHistory()}>
              重试
            </button>
          </div>
        )}
        {history.length === 0 ? (
          historyError === null && (
            <div className="fb-empty">
              <div className="fb-empty-tile">
                <BubbleIcon size={24} stroke={1.2} />
              </div>
              <div className="fb-empty-text">暂无反馈记录</div>
              <div className="fb-empty-hint">提交过的反馈会显示在这里</div>
            </div>
          )
        ) : (
          <div className="fb-table-frame mt-4">
            <table className="fb-table">
              <thead>
                <tr>
                  <th>反馈内容</th>
                  <th className="fb-right">版本</th>
                  <th className="fb-right">提交时间</th>
                </tr>
              </thead>
              <tbody>
                {history.map((item, i) => (
                  <tr key={i}>
                    <td className="fb-content">{item.content}</td>
                    <td className="fb-version">{item.clientVersion ? `v${item.clientVersion}` : "—"}</td>
                    <td className="fb-time">{historyTime(item.createdAt)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </div>
    </div>
  );
}
