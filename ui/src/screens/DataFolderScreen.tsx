// A data folder the client refuses: said before anything else, with what to do about it (the
// native side's steps for its cause, each with its command where a command is the way) and what
// goes without it; and, once the user goes on without it, the strip above every section.
import { useState } from "react";
import { errorText, quitApp, restartApp } from "../native";
import type { FolderMend } from "../native";
import { CommandLine } from "../ui/CommandLine";
import { useShellStore } from "../stores/shell";
import { Logo } from "../ui/Logo";

// What holds until the client starts with a data folder it can use. What it writes there meanwhile
// is read only once the folder is sound again.
export const WITHOUT_DATA_FOLDER = [
  "每次启动都要重新登录，设置也不会保留",
  "共享算力、下载模型和安装引擎都要用到这个目录，暂不提供",
  "日志不写入文件",
] as const;

const ACTIONS = {
  restart: { label: "重启客户端", busy: "重启中…", failed: "重启失败", run: restartApp },
  // Another XDG_DATA_HOME is read only when the client starts: a restart keeps the old one.
  quit: { label: "退出客户端", busy: "正在退出…", failed: "退出失败", run: quitApp },
} as const;

// The main action: the restart that takes what the steps mended, or quitting where the one way
// is a new start.
function useMainAction(): { run(): void; label: string; busy: boolean; error: string | null } {
  const action = ACTIONS[useShellStore((s) => s.dataFolderThen)];
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = () => {
    setError(null);
    setBusy(true);
    action.run().catch((e: unknown) => {
      setError(`${action.failed}：${errorText(e)}`);
      setBusy(false);
    });
  };
  return { run, label: busy ? action.busy : action.label, busy, error };
}

export function DataFolderScreen({ refusal, mends }: { refusal: string; mends: readonly FolderMend[] }) {
  const main = useMainAction();
  const waive = () => useShellStore.setState({ dataFolderWaived: true });
  return (
    <div className="relative h-screen overflow-hidden bg-[var(--bg)]">
      <div className="bg-orb login-orb-one" />
      <div className="bg-orb login-orb-two" />
      <div className="absolute inset-0 flex overflow-y-auto p-6">
        <div role="alert" className="card relative m-auto flex w-full max-w-[620px] flex-col gap-4 p-6" data-testid="data-folder-screen">
          <div className="flex items-center gap-3">
            <Logo size={40} />
            <h1 className="m-0 font-display text-xl font-semibold">数据目录不能使用</h1>
          </div>
          <p className="m-0 rounded-lg border border-[var(--warning-border)] bg-[var(--warning-bg)] px-4 py-3 text-sm text-[var(--warning)] wrap-anywhere" data-testid="data-folder-refusal">
            {refusal}
          </p>
          <div className="flex flex-col gap-1 text-sm" data-testid="data-folder-mends">
            <strong>怎么办</strong>
            <ol className="m-0 flex list-decimal flex-col gap-2 pl-5 text-[var(--text-sub)]">
              {mends.map((m) => (
                <li key={m.text} className="wrap-anywhere">
                  <p className="m-0">{m.text}</p>
                  {m.command !== null && (
                    <div className="mt-1">
                      <CommandLine command={m.command} />
                    </div>
                  )}
                </li>
              ))}
            </ol>
          </div>
          <div className="flex flex-col gap-1 text-sm">
            <strong>目录改好之前</strong>
            <ul className="m-0 flex list-disc flex-col gap-1 pl-5 text-[var(--text-sub)]">
              {WITHOUT_DATA_FOLDER.map((t) => (
                <li key={t}>{t}</li>
              ))}
            </ul>
          </div>
          {main.error !== null && <p className="m-0 text-sm text-[var(--danger)]">{main.error}</p>}
          <div className="flex flex-wrap justify-end gap-3">
            <button type="button" className="btn btn-secondary" onClick={waive}>
              暂不更换，继续使用
            </button>
            <button type="button" className="btn btn-primary" disabled={main.busy} onClick={main.run}>
              {main.label}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

// Above every section while the client runs without its data folder.
export function DataFolderStrip() {
  const refusal = useShellStore((s) => s.dataFolderRefusal);
  const main = useMainAction();
  if (typeof refusal !== "string") return null;
  return (
    <div
      role="status"
      className="mx-4 mt-2 flex items-center gap-3 rounded-xl border border-[var(--warning-border)] bg-[var(--warning-bg)] px-4 py-2 text-sm text-[var(--warning)]"
      data-testid="data-folder-strip"
    >
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="m-0 wrap-anywhere">启动时数据目录不能使用：{refusal}</p>
        <p className="m-0 text-xs text-[var(--text-sub)]">目录改好并重启客户端之前：{WITHOUT_DATA_FOLDER.join("；")}。</p>
        {main.error !== null && <p className="m-0 text-[var(--danger)]">{main.error}</p>}
      </div>
      <button type="button" className="btn btn-secondary shrink-0" disabled={main.busy} onClick={main.run}>
        {main.label}
      </button>
    </div>
  );
}
