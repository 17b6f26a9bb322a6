// The engine installs asked for elsewhere (the install banner's "去安装"): the engine types that
// the settings page installs when it opens next.
import { create } from "zustand";

export interface EngineInstallsState {
  typesToInstall: string[];
  request(types: string[]): void;
  // The requested types, once: taking them empties the list.
  take(): string[];
}

export const useEngineInstallsStore = create<EngineInstallsState>()((set, get) => ({
  typesToInstall: [],
  request(types) {
    set({ typesToInstall: [...types] });
  },
  take() {
    const list = get().typesToInstall;
    if (list.length > 0) set({ typesToInstall: [] });
    return list;
  },
}));

export function resetEngineInstallsStore(): void {
  useEngineInstallsStore.setState({ typesToInstall: [] });
}
