// The install hand-off: the engine types that the settings page installs when it opens next.
import { create } from "zustand";

export interface HandoffState {
  pendingInstall: string[];
  setPending(types: string[]): void;
  consume(): string[];
}

export const useHandoffStore = create<HandoffState>()((set, get) => ({
  pendingInstall: [],
  setPending(types) {
    console.log("[engine-install] setPending:", types);
    set({ pendingInstall: [...types] });
  },
  consume() {
    const list = get().pendingInstall;
    if (list.length > 0) set({ pendingInstall: [] });
    console.log("[engine-install] consume:", list);
    return list;
  },
}));

export function resetHandoffStore(): void {
  useHandoffStore.setState({ pendingInstall: [] });
}
