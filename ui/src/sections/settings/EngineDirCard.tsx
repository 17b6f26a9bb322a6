// The settings page's engine directory. On entry the configuration is read and its directory
// saved again; a directory chosen later (or the default, when it differs) is shown at once,
// saved, and the engine statuses read again. "恢复默认" on the shown directory only reads them.
// A directory the client refuses gives way to the one shown before, and the refusal shows.
import { useEffect, useRef, useState } from "react";
import { errorText, pickDirectory } from "../../native";
import { useConfigStore } from "../../stores/config";
import { useNodeStore } from "../../stores/node";
import { useMounted } from "../../hooks/useMounted";
import { DirectoryPicker } from "../../ui/DirectoryPicker";
import { ErrorBanner } from "../../ui/ErrorBanner";

function save(dir: string, refused: (text: string | null) => void): void {
  useConfigStore
    .getState()
    .saveEngineDir(dir)
    .then(
      () => {
        refused(null);
        return useNodeStore.getState().refreshEngineStatuses();
      },
      (e) => {
        console.error("保存引擎目录失败", e);
        refused(errorText(e));
      },
    );
}

export function EngineDirCard() {
  const engineDir = useConfigStore((s) => s.engineDir);
  const mounted = useMounted();
  const configRead = useRef(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const refused = (text: string | null) => {
    if (mounted.current) setSaveError(text);
  };

  useEffect(() => {
    const config = useConfigStore.getState();
    config.readConfig().then(
      () => {
        if (!mounted.current) return;
        configRead.current = true;
        const dir = useConfigStore.getState().engineDir;
        if (dir !== "") save(dir, refused);
      },
      () => {},
    );
  }, [mounted]);

  // What a new directory does: saved once the configuration is read, else only shown.
  function show(dir: string) {
    if (dir === useConfigStore.getState().engineDir) return;
    if (configRead.current) save(dir, refused);
    else useConfigStore.setState({ engineDir: dir });
  }

  async function pickDir() {
    const dir = await pickDirectory("选择引擎所在目录");
    if (dir && mounted.current) show(dir);
  }

  async function defaultDir() {
    try {
      const paths = await useConfigStore.getState().readDefaults();
      if (!mounted.current) return;
      if (paths.engineDir === useConfigStore.getState().engineDir) await useNodeStore.getState().refreshEngineStatuses();
      else show(paths.engineDir);
    } catch {
      // the shown directory stays
    }
  }

  return (
    <div className="card mt-3 p-5">
      <DirectoryPicker path={engineDir} testId="engine-dir" onPick={() => void pickDir()} onDefault={() => void defaultDir()} />
      {saveError && (
        <ErrorBanner className="mt-2" size="sm" testId="engine-dir-error" onDismiss={() => setSaveError(null)}>
          {saveError}
        </ErrorBanner>
      )}
      <p className="mt-2 text-xs text-[var(--text-sub)]">自选目录时，llama.cpp 大模型引擎由你自行管理，不再自动升级</p>
    </div>
  );
}
