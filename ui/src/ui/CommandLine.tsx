// A command for the terminal on a line of its own: never broken inside (it scrolls sideways
// instead), with a button that copies it whole to the desktop's clipboard.
import { useState } from "react";
import { copyText, errorText } from "../native";

export function CommandLine({ command }: { command: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = () => {
    copyText(command).then(
      () => setCopied("已复制"),
      (e: unknown) => setCopied(`复制失败：${errorText(e)}`),
    );
  };
  return (
    <>
      <div className="flex items-center gap-2">
        <code
          data-testid="kept-command"
          className="min-w-0 flex-1 overflow-x-auto rounded border border-[var(--border)] px-2 py-1.5 font-mono text-xs whitespace-nowrap text-[var(--text)]"
        >
          {command}
        </code>
        <button type="button" className="btn btn-secondary shrink-0" onClick={copy}>
          复制
        </button>
      </div>
      {copied !== null ? <p className="m-0 text-xs">{copied}</p> : null}
    </>
  );
}
