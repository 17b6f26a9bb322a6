import { useEffect } from "react";
import { Logo } from "../ui/Logo";
import { shownSection, useOfferedSections } from "./sections";
import { useNodeStore } from "../stores/node";
import { useShellStore } from "../stores/shell";
import { useUpdateStore } from "../stores/update";
import { nodeFault } from "../lib/home";

export function isSharing(ws: string): boolean {
  return ws === "connected" || ws === "connecting";
}

export function Sidebar() {
  const section = useShellStore((s) => s.section);
  const navigate = useShellStore((s) => s.navigate);
  const appVersion = useShellStore((s) => s.appVersion);
  const sharing = useNodeStore((s) => isSharing(s.wsStatus));
  const fault = useNodeStore((s) => nodeFault(s));
  const pendingUpdate = useUpdateStore((s) => s.pendingUpdate);
  // The program file already replaced (by the update, or by hand): the dialog offers the restart.
  const restartNeeded = useUpdateStore((s) => s.restartNeeded);
  const openModal = useUpdateStore((s) => s.openModal);
  const offered = useOfferedSections();
  const shownId = shownSection(offered, section).id;

  useEffect(() => useShellStore.getState().loadAppVersion(), []);

  return (
    <nav className="flex h-full w-16 shrink-0 flex-col items-center gap-1 border-r border-[var(--border)] bg-[var(--card)] py-4">
      <div title="Orvanta orvanta" className="mb-2">
        <Logo size={36} />
      </div>
      {offered.map(({ id, label, icon: Icon }) => {
        const active = id === shownId;
        return (
          <button
            key={id}
            type="button"
            title={label}
            aria-current={active ? "page" : undefined}
            className={`flex h-12 w-12 flex-col items-center justify-center gap-0.5 border-0 ${active ? "sidebar-active" : "sidebar-inactive"}`}
            onClick={() => navigate(id)}
          >
            <Icon size={16} strokeWidth={active ? 2.5 : 1.8} />
            <span className="text-[10px] leading-none">{label}</span>
          </button>
        );
      })}
      <div className="mt-auto flex flex-col items-center gap-2">
        <div
          className={`sidebar-node-dot ${fault ? "fault" : sharing ? "on" : "off"}`}
          title={fault ? fault.dotTitle : sharing ? "共享中" : "未共享"}
          data-testid="node-dot"
        />
        {appVersion === null ? null : pendingUpdate ? (
          <button
            type="button"
            className="sidebar-version-btn flex items-center gap-1"
            title={
              restartNeeded
                ? `新版本 v${pendingUpdate.version} 已安装，重启应用后生效`
                : `可更新到 v${pendingUpdate.version}`
            }
            onClick={openModal}
          >
            <span className="font-mono text-[11px]">v{appVersion}</span>
            <span className="pulse-dot inline-block h-1.5 w-1.5 rounded-full bg-[var(--danger)]" />
          </button>
        ) : (
          <span className="font-mono text-[11px] text-[var(--text-muted)]">v{appVersion}</span>
        )}
      </div>
    </nav>
  );
}
