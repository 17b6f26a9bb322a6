// A command for the terminal on a line of its own, read whole without scrolling: a long path
// wraps, at a "/" where it can (anywhere else only when one name is wider than the box), with a
// button that copies it whole to the desktop's clipboard.
import { Fragment, useState } from "react";
import { copyText, errorText } from "../native";

export function CommandLine({ command }: { command: string }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = () => {
    copyText(command).then(
      () => setCopied("已复制"),
      (e: unknown) => setCopied(`复制失败：${errorText(e)}`),
    );
  };
  // A break may come after each "/": the text itself stays the command, character for character.
  const pieces = command.split("/");
  return (
    <>
      <div className="flex items-start gap-2">
        <code
          data-testid="kept-command"
          className="min-w-0 flex-1 rounded border border-[var(--border)] px-2 py-1.5 font-mono text-xs whitespace-pre-wrap text-[var(--text)] [overflow-wrap:anywhere]"
        >
          {pieces.map((piece, i) => (
            <Fragment key={i}>
              {piece}
              {i < pieces.length - 1 ? (
                <>
                  /<wbr />
                </>
              ) : null}
            </Fragment>
          ))}
        </code>
        <button type="button" className="btn btn-secondary shrink-0" onClick={copy}>
          复制
        </button>
      </div>
      {copied !== null ? <p className="m-0 text-xs">{copied}</p> : null}
    </>
  );
}
