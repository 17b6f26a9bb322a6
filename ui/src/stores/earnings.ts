// The user's earnings summary: the one copy that the home, account and withdrawal pages show, so
// that no two of them disagree about a number. Each page reads it again when it asks to; a
// failed read keeps the previous value.
import { create } from "zustand";
import { invoke } from "../native";
import type { EarningsSummary } from "../native";
import { keepSame } from "../lib/records";

export interface EarningsState {
  summary: EarningsSummary | null;
  // Reads the summary; rejects, changing nothing, when it cannot be read.
  readSummary(): Promise<void>;
  // The read alone, for a page that stores the summary only once the records it reads with it
  // have come too (`storeSummary`).
  fetchSummary(): Promise<EarningsSummary>;
  storeSummary(summary: EarningsSummary): void;
}

export const useEarningsStore = create<EarningsState>()((set, get) => ({
  summary: null,
  async readSummary() {
    get().storeSummary(await get().fetchSummary());
  },
  fetchSummary() {
    return invoke("get_earnings_summary");
  },
  storeSummary(summary) {
    set((s) => ({ summary: keepSame(s.summary, summary) }));
  },
}));

export function resetEarningsStore(): void {
  useEarningsStore.setState({ summary: null });
}
