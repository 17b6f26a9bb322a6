// A command for the terminal in a box of its own, read whole without scrolling: a long path wraps
// after a "/" (inside a name only when it alone is wider than the box), with a button that
// copies it whole to the desktop's clipboard.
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
  // A line breaks only after a "/" (each name up to its "/" is kept whole, so a "-" or a space in
  // a path never looks like the end of a line), and inside a name only when it alone is wider
  // than the box. The text itself stays the command, character for character.
  const pieces = command.split(/(?<=\/)/);
  return (
    <>
      <div className="flex items-start gap-2">
        <code
          data-testid="kept-command"
          className="min-w-0 flex-1 rounded border border-[var(--border)] px-2 py-1.5 font-mono text-xs whitespace-pre-wrap text-[var(--text)]"
        >
          {pieces.map((piece, i) => (
            <Fragment key={i}>
              {i > 0 ? <wbr /> : null}
              <span className="inline-block max-w-full break-all">{piece}</span>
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
