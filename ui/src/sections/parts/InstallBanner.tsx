// The strip that says which engine runtimes are missing, with "去安装", which hands them to the
// settings page. It flashes when it first shows after an attention request and on each new one.
import { useEffect, useRef, useState } from "react";
import { useNodeStore } from "../../stores/node";
import { useEngineInstallsStore } from "../../stores/engineInstalls";
import { useShellStore } from "../../stores/shell";

export const FLASH_MS = 900;

export function installBannerText(names: readonly string[]): string {
  return names.length === 1
    ? `${names[0]} 引擎运行时未安装，模型下载/加载需先安装`
    : `${names.length} 个引擎运行时未安装（${names.join("、")}），模型下载/加载需先安装`;
}

export function InstallBanner() {
  const missing = useNodeStore((s) => s.missingEngines);
  const flashes = useNodeStore((s) => s.installBannerFlashes);
  if (missing.length === 0) return null;
  return <Banner names={missing.map((m) => m.displayName)} types={missing.map((m) => m.engineType)} flashes={flashes} />;
}

function Banner({ names, types, flashes }: { names: string[]; types: string[]; flashes: number }) {
  const [flash, setFlash] = useState(false);
  const first = useRef(true);
  const frame = useRef<number | undefined>(undefined);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    const isFirst = first.current;
    first.current = false;
    if (isFirst && flashes === 0) return;
    setFlash(false);
    if (frame.current !== undefined) cancelAnimationFrame(frame.current);
    clearTimeout(timer.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = undefined;
      setFlash(true);
      timer.current = setTimeout(() => setFlash(false), FLASH_MS);
    });
  }, [flashes]);

  useEffect(
    () => () => {
      if (frame.current !== undefined) cancelAnimationFrame(frame.current);
      clearTimeout(timer.current);
    },
    [],
  );

  const install = () => {
    useEngineInstallsStore.getState().request(types);
    useShellStore.getState().navigate("settings");
  };

  return (
    <div
      className={`mb-4 flex items-center justify-between gap-4 rounded-xl border border-[var(--warning-border)] bg-[var(--warning-bg)] px-4 py-3 text-sm text-[var(--warning)]${flash ? " banner-flash" : ""}`}
      data-testid="install-banner"
    >
      <span>{installBannerText(names)}</span>
      <button type="button" className="btn btn-primary shrink-0" onClick={install}>
        去安装
      </button>
    </div>
  );
}
