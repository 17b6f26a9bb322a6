// The red strip that shows a failure; a click on it dismisses it.
import type { ReactNode } from "react";

// The border and background of every failure box (the strip and the larger verdict panels).
export const DANGER_BOX = "rounded-lg border border-[var(--danger-border)] bg-[var(--danger-bg)]";

export function ErrorBanner(props: {
  children: ReactNode;
  onDismiss(): void;
  // Spacing around the strip, such as "mt-4".
  className?: string;
  // The smaller strip: less padding, and "xs" text where it sits under a control.
  size?: "md" | "sm" | "xs";
  // Announced as an alert (the default); a strip that repeats a message elsewhere is not.
  alert?: boolean;
  testId?: string;
}) {
  const size = props.size ?? "md";
  const inner = size === "md" ? "px-4 py-2 text-sm" : size === "sm" ? "px-3 py-2 text-sm" : "px-3 py-2 text-xs";
  // A long word or address breaks anywhere rather than run out of the box.
  const classes = [props.className, `cursor-pointer ${DANGER_BOX} ${inner} text-[var(--danger)] wrap-anywhere`]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes} role={props.alert === false ? undefined : "alert"} onClick={props.onDismiss} data-testid={props.testId}>
      {props.children}
    </div>
  );
}
