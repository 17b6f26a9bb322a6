// "账户": who is logged in, the total earned, the three bindings (login phone, WeChat login,
// WeChat Pay) and logging out. Owns the phone-binding dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuthStore } from "../../stores/auth";
import { useEarningsStore } from "../../stores/earnings";
import { safeAvatarUrl } from "../../lib/format";
import { moneyText } from "../../lib/withdraw";
import { PayBindDialog } from "../parts/PayBindDialog";
import { PhoneBindDialog } from "./PhoneBindDialog";
import type { SectionProps } from "../types";
import { AccountBindings } from "./AccountBindings";
import { Avatar } from "./Avatar";

export const BOUND_TOAST_MS = 3_000;
export { PAY_UNBIND_TEXT, WECHAT_UNBIND_TEXT } from "./AccountBindings";

export default function AccountSection(_props: SectionProps) {
  const profile = useAuthStore((s) => s.profile);
  const phoneBindGuide = useAuthStore((s) => s.phoneBindGuide);
  const summary = useEarningsStore((s) => s.summary);
  const [payOpen, setPayOpen] = useState(false);
  const [phoneRequested, setPhoneRequested] = useState(false);
  const [toast, setToast] = useState(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    void useAuthStore.getState().fetchProfile();
    useEarningsStore
      .getState()
      .readSummary()
      .catch(() => {});
    return () => {
      clearTimeout(toastTimer.current);
    };
  }, []);

  const phoneBound = profile?.phoneBound === true;
  const phoneDialogOpen = phoneRequested || (phoneBindGuide && !phoneBound);

  const closePhoneDialog = useCallback(() => {
    setPhoneRequested(false);
    useAuthStore.getState().clearPhoneBindGuide();
  }, []);

  const onBound = useCallback(() => {
    closePhoneDialog();
    setToast(true);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(false), BOUND_TOAST_MS);
  }, [closePhoneDialog]);

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="account">
      <h1 className="font-display text-2xl font-semibold">账户</h1>

      <div className="section-label mt-6">账户信息</div>
      <div className="card mt-3 flex items-center gap-4 p-5">
        <Avatar url={safeAvatarUrl(profile?.avatarUrl)} phone={profile?.phone ?? null} />
        <div className="min-w-0 flex-1">
          {/* Without a phone the nickname takes its line, once. */}
          <div className="truncate font-mono text-base" title={profile?.phone || profile?.nickname || undefined}>
            {profile?.phone || profile?.nickname || "—"}
          </div>
          {profile?.phone && (
            <div className="mt-1 truncate text-sm text-[var(--text-sub)]" title={profile.nickname || undefined}>
              {profile.nickname || "—"}
            </div>
          )}
        </div>
        <div className="text-right">
          <div className="text-grad font-display text-xl font-semibold" data-testid="total-earned">
            ¥ {summary ? moneyText(summary.totalEarned, 6) : "—"}
          </div>
          <div className="mt-1 text-xs text-[var(--text-sub)]">累计收益</div>
        </div>
      </div>

      <AccountBindings profile={profile} requestPhone={() => setPhoneRequested(true)} openPay={() => setPayOpen(true)} />

      {toast && (
        <div
          className="fixed right-6 bottom-6 z-50 rounded-lg border border-[var(--success-border)] bg-[var(--success-bg)] px-4 py-2 text-sm text-[var(--success)]"
          role="status"
        >
          手机号绑定成功
        </div>
      )}
      {payOpen && <PayBindDialog onClose={() => setPayOpen(false)} />}
      <PhoneBindDialog open={phoneDialogOpen} onClose={closePhoneDialog} onBound={onBound} />
    </div>
  );
}
