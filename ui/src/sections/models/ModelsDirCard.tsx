// The models page's download directory: choose one, or go back to the default; both are off
// while a download holds the directory. A new directory is saved, then the catalog and the
// download states read again (both are of the folder: a failed download of the old one is not
// the new one's); a directory the client refuses stays unsaved and the refusal shows under the path.
import { useState } from "react";
import { errorText, pickDirectory } from "../../native";
import { useConfigStore } from "../../stores/config";
import { DirectoryPicker } from "../../ui/DirectoryPicker";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { useMounted } from "../../hooks/useMounted";

export const DIR_LOCKED_TEXT = "下载进行中，暂不可修改目录";

export function ModelsDirCard({ locked, reread }: { locked: boolean; reread(): Promise<void> }) {
  const modelsDir = useConfigStore((s) => s.modelsDir);
  const mounted = useMounted();
  const [saveError, setSaveError] = useState<string | null>(null);

  async function saveDir(dir: string) {
    // a new choice answers the refusal of the last one: it never shows beside the folder saved
    setSaveError(null);
    try {
      await useConfigStore.getState().saveModelsDir(dir);
    } catch (e) {
      // the shown directory and the catalog stay
      if (mounted.current) setSaveError(errorText(e));
      return;
    }
    if (!mounted.current) return;
    try {
      await reread();
    } catch {
      // the catalog and the states stay
    }
  }
  async function pickDir() {
    const dir = await pickDirectory("选择模型目录");
    if (dir) await saveDir(dir);
  }
  async function defaultDir() {
    try {
      const paths = await useConfigStore.getState().readDefaults();
      if (paths.modelsDir !== useConfigStore.getState().modelsDir) await saveDir(paths.modelsDir);
    } catch {
      // nothing changes
    }
  }

  return (
    <div className="card mt-2 p-4">
      <DirectoryPicker
        label="下载目录"
        path={modelsDir}
        testId="models-dir"
        lockedReason={locked ? DIR_LOCKED_TEXT : undefined}
        onPick={() => void pickDir()}
        onDefault={() => void defaultDir()}
      />
      {saveError && (
        <ErrorBanner className="mt-2" size="sm" testId="models-dir-error" onDismiss={() => setSaveError(null)}>
          {saveError}
        </ErrorBanner>
      )}
    </div>
  );
}
