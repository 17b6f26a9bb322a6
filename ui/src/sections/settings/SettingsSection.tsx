// "设置": the machine card, the engine directory, the engine runtimes with install, update,
// retry and delete, and the client version with the application update.
import { useEffect, useState } from "react";
import { invoke } from "../../native";
import type { GpuInfo } from "../../native";
import { useNodeStore } from "../../stores/node";
import { useMounted } from "../../hooks/useMounted";
import type { SectionProps } from "../types";
import { ClientCard } from "./ClientCard";
import { EngineDirCard } from "./EngineDirCard";
import { EngineRow } from "./EngineRow";
import { MachineCard } from "./MachineCard";
import { useEngineWork } from "./useEngineWork";

export { PROGRESS_DONE_KEEP_MS } from "./useEngineWork";

export default function SettingsSection(_props: SectionProps) {
  const mounted = useMounted();
  const [gpu, setGpu] = useState<GpuInfo | null>(null);
  const [version, setVersion] = useState("");
  const engines = useNodeStore((s) => s.engines);

  useEffect(() => {
    invoke("get_app_version").then(
      (v) => mounted.current && setVersion(v),
      () => {},
    );
    invoke("detect_gpu").then(
      (g) => mounted.current && setGpu(g),
      () => {},
    );
    void useNodeStore.getState().refreshEngineStatuses();
  }, [mounted]);
  const work = useEngineWork(mounted);

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="settings">
      <h1 className="font-display text-2xl font-semibold">设置</h1>

      <div className="section-label mt-6">机器状态</div>
      <MachineCard gpu={gpu} />

      <div className="section-label mt-8">引擎目录</div>
      <EngineDirCard />

      <div className="section-label mt-8">引擎运行时</div>
      <div className="card mt-3 p-5" data-testid="engines">
        {engines.map((s, i) => (
          <EngineRow
            key={s.engineType}
            s={s}
            first={i === 0}
            installing={Object.hasOwn(work.installing, s.engineType)}
            deleting={Object.hasOwn(work.deleting, s.engineType)}
            progress={Object.hasOwn(work.progress, s.engineType) ? work.progress[s.engineType] : undefined}
            onInstall={() => void work.install(s.engineType)}
            onUpdate={() => void work.update(s.engineType)}
            onDelete={() => void work.remove(s)}
          />
        ))}
      </div>

      <div className="section-label mt-8">客户端信息</div>
      <ClientCard version={version} />
    </div>
  );
}
