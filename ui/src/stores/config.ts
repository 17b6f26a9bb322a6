// The client's folder settings as the native configuration holds them: where models and engines
// live, and the default folders. Read by the models and settings pages, saved through
// `save_config_cmd` (an empty folder there leaves that folder as it is).
import { create } from "zustand";
import { invoke } from "../native";

export interface DefaultPaths {
  modelsDir: string;
  engineDir: string;
}

export interface ConfigState {
  modelsDir: string;
  engineDir: string;
  // The default folders as last read (null before the first read).
  defaults: DefaultPaths | null;
  // Reads the default folders (`get_default_paths`); rejects, changing nothing, when they
  // cannot be read.
  readDefaults(): Promise<DefaultPaths>;
  // Reads the configuration; rejects, changing nothing, when it cannot be read.
  readConfig(): Promise<void>;
  // Saves a new models folder (with the engine folder as known); shown once saved.
  saveModelsDir(dir: string): Promise<void>;
  // Shows a new engine folder at once and saves it; a refused folder gives way to the one shown
  // before.
  saveEngineDir(dir: string): Promise<void>;
}

export const useConfigStore = create<ConfigState>()((set, get) => ({
  modelsDir: "",
  engineDir: "",
  defaults: null,
  async readDefaults() {
    const paths = await invoke("get_default_paths");
    const defaults = { modelsDir: paths.modelsDir, engineDir: paths.engineDir };
    set({ defaults });
    return defaults;
  },
  async readConfig() {
    const c = await invoke("get_config");
    set({ modelsDir: c?.modelsDir ?? "", engineDir: c?.engineDir ?? "" });
  },
  async saveModelsDir(dir) {
    await invoke("save_config_cmd", { modelsDir: dir, engineDir: get().engineDir });
    set({ modelsDir: dir });
  },
  async saveEngineDir(dir) {
    const before = get().engineDir;
    set({ engineDir: dir });
    try {
      await invoke("save_config_cmd", { modelsDir: "", engineDir: dir });
    } catch (e) {
      if (get().engineDir === dir) set({ engineDir: before });
      throw e;
    }
  },
}));

export function resetConfigStore(): void {
  useConfigStore.setState({ modelsDir: "", engineDir: "", defaults: null });
}
