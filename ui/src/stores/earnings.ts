// The user's earnings summary: the one copy that the home, account and withdrawal pages show, so
// that no two of them disagree about a number. Each page reads it again when it asks to; a
// failed read keeps the previous value (the withdrawal page, whose figures are acted on, shows it
// only once a load of its own has read it). It belongs to the account: the end of the session drops
// it, and a read the ended session started stores nothing.
import { create } from "zustand";
import { invoke } from "../native";
import type { EarningsSummary } from "../native";
import { keepSame } from "../lib/records";
import { sessionGuard } from "./session";
import type { SessionGuard } from "./session";

export interface EarningsState {
  summary: EarningsSummary | null;
  // Reads the summary; rejects, changing nothing, when it cannot be read.
  readSummary(): Promise<void>;
  // The read alone, for a page that stores the summary only once the records it reads with it
  // have come too (`storeSummary`, with the guard taken before the read).
  fetchSummary(): Promise<EarningsSummary>;
  storeSummary(summary: EarningsSummary, current: SessionGuard): void;
}

export const useEarningsStore = create<EarningsState>()((set, get) => ({
  summary: null,
  async readSummary() {
    const current = sessionGuard();
    const summary = await get().fetchSummary();
    get().storeSummary(summary, current);
  },
  fetchSummary() {
    return invoke("get_earnings_summary");
  },
  storeSummary(summary, current) {
    if (current()) set((s) => ({ summary: keepSame(s.summary, summary) }));
  },
}));

// No summary: what the start of the page and the end of a session leave.
export function resetEarningsStore(): void {
  useEarningsStore.setState({ summary: null });
}
