// A folder setting: the path (or "未选择"), "选择目录" and "恢复默认". While `lockedReason` is
// given both buttons are off and say why.
export function DirectoryPicker(props: {
  label?: string;
  path: string;
  testId: string;
  lockedReason?: string;
  onPick(): void;
  onDefault(): void;
}) {
  const locked = props.lockedReason !== undefined;
  return (
    <div className="flex items-center gap-3">
      {props.label !== undefined && <span className="shrink-0 text-sm">{props.label}</span>}
      <div className="sunken min-w-0 flex-1 truncate px-3 py-2 font-mono text-xs" title={props.path || undefined} data-testid={props.testId}>
        {props.path || <span className="text-[var(--text-muted)]">未选择</span>}
      </div>
      <button type="button" className="btn btn-secondary shrink-0" disabled={locked} title={props.lockedReason} onClick={props.onPick}>
        选择目录
      </button>
      <button type="button" className="btn btn-secondary shrink-0" disabled={locked} title={props.lockedReason} onClick={props.onDefault}>
        恢复默认
      </button>
    </div>
  );
}
