// What the withdrawal page shows, read together: the summary, the first page of withdrawals,
// the platform's limits and the user's phone and WeChat Pay state. Read on entry and by `load`.
// All of it is the page's own while it is open: the summary that home or account read before
// shows here only once a load of this page has confirmed it, so a page whose reads fail offers
// no balance to withdraw from.
import { useCallback, useEffect, useState } from "react";
import { errorText, invoke } from "../../native";
import type { EarningsSummary, WithdrawalList } from "../../native";
import { useEarningsStore } from "../../stores/earnings";
import { sessionGuard } from "../../stores/session";
import { DEFAULT_LIMITS } from "../../lib/withdraw";
import type { WithdrawalLimits } from "../../lib/withdraw";

export interface Earnings {
  summary: EarningsSummary | null;
  list: WithdrawalList | null;
  limits: WithdrawalLimits;
  phoneBound: boolean;
  payStatus: string;
  loading: boolean;
  pageError: string | null;
  clearPageError(): void;
  load(): Promise<void>;
}

export function useEarnings(mounted: { readonly current: boolean }): Earnings {
  const stored = useEarningsStore((s) => s.summary);
  const [confirmed, setConfirmed] = useState(false);
  const [list, setList] = useState<WithdrawalList | null>(null);
  const [pageError, setPageError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [limits, setLimits] = useState<WithdrawalLimits>(DEFAULT_LIMITS);
  const [phoneBound, setPhoneBound] = useState(true);
  const [payStatus, setPayStatus] = useState("active");

  const load = useCallback(async () => {
    setLoading(true);
    setPageError(null);
    try {
      const earnings = useEarningsStore.getState();
      const current = sessionGuard();
      const [s, l, config, user] = await Promise.all([
        earnings.fetchSummary(),
        invoke("get_withdrawals", { page: 1 }),
        invoke("get_remote_config"),
        invoke("get_user_info"),
      ]);
      earnings.storeSummary(s, current);
      if (!mounted.current) return;
      setConfirmed(true);
      setList(l);
      if (config?.withdrawal) setLimits(config.withdrawal);
      setPhoneBound(user?.phoneBound === true);
      if (user?.wechatPayStatus) setPayStatus(user.wechatPayStatus);
    } catch (e) {
      if (mounted.current) setPageError(errorText(e));
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [mounted]);

  useEffect(() => {
    void load();
  }, [load]);

  const clearPageError = useCallback(() => setPageError(null), []);
  const summary = confirmed ? stored : null;
  return { summary, list, limits, phoneBound, payStatus, loading, pageError, clearPageError, load };
}
