// "账户": who is logged in, the total earned, the three bindings (login phone, WeChat login,
// WeChat Pay) and logging out. Owns the phone-binding dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { confirmWarning, invoke } from "../native";
import type { EarningsSummary } from "../native";
import { ROLE, useAuthStore } from "../stores/auth";
import { stopSharingAndLogout } from "./logout";
import { safeAvatarUrl } from "../lib/format";
import { avatarFallback, boundBadge, payBadge } from "../lib/account";
import type { Badge } from "../lib/account";
import { moneyText } from "../lib/withdraw";
import { PayBindDialog } from "./PayBindDialog";
import { PhoneBindDialog } from "./PhoneBindDialog";
import type { SectionProps } from "./types";


export const BOUND_TOAST_MS = 3_000;
export const WECHAT_UNBIND_TEXT = "确定解绑微信？解绑后微信扫码登录将失效，仍可用手机号验证码登录";
export const PAY_UNBIND_TEXT = "确定解绑提现账户？解绑后无法提现到微信零钱，仍可重新绑定";

export default function AccountSection(_props: SectionProps) {
  const profile = useAuthStore((s) => s.profile);
  const phoneBindGuide = useAuthStore((s) => s.phoneBindGuide);
  const [summary, setSummary] = useState<EarningsSummary | null>(null);
  const [payOpen, setPayOpen] = useState(false);
  const [phoneRequested, setPhoneRequested] = useState(false);
  const [toast, setToast] = useState(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let alive = true;
    void useAuthStore.getState().fetchProfile();
    invoke("get_earnings_summary").then(
      (s) => {
        if (alive) setSummary(s);
      },
      () => {},
    );
    return () => {
      alive = false;
      clearTimeout(toastTimer.current);
    };
  }, []);

  const phoneBound = profile?.phoneBound === true;
  const wechatBound = profile?.wechatBound === true;
  const payStatus = profile?.wechatPayStatus ?? null;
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

  async function bindWechat() {
    try {
      const url = await useAuthStore.getState().wechatBindUrl(ROLE);
      await invoke("plugin:opener|open_url", { url });
    } catch (e) {
      console.error("获取微信绑定地址失败", e);
    }
  }

  async function unbindWechat() {
    if (!(await confirmWarning(WECHAT_UNBIND_TEXT, "确认解绑"))) return;
    try {
      await useAuthStore.getState().wechatUnbind();
    } catch (e) {
      console.error("微信登录解绑失败", e);
    }
  }

  async function unbindPay() {
    if (!(await confirmWarning(PAY_UNBIND_TEXT, "确认解绑"))) return;
    try {
      await useAuthStore.getState().wechatPayUnbind();
    } catch (e) {
      console.error("提现账户解绑失败", e);
    }
  }

  const pay = payBadge(payStatus);

  return (
    <div className="mx-auto max-w-4xl p-8" data-section="account">
      <h1 className="font-display text-2xl font-semibold">账户</h1>

      <div className="section-label mt-6">账户信息</div>
      <div className="card mt-3 flex items-center gap-4 p-5">
        <Avatar url={safeAvatarUrl(profile?.avatarUrl)} phone={profile?.phone ?? null} />
        <div className="min-w-0 flex-1">
          <div className="truncate font-mono text-base">{profile?.phone || profile?.nickname || "—"}</div>
          <div className="mt-1 truncate text-sm text-[var(--text-sub)]">{profile?.nickname || "—"}</div>
        </div>
        <div className="text-right">
          <div className="text-grad font-display text-xl font-semibold" data-testid="total-earned">
            ¥ {summary ? moneyText(summary.totalEarned, 6) : "—"}
          </div>
          <div className="mt-1 text-xs text-[var(--text-sub)]">累计收益</div>
        </div>
      </div>

      <div className="section-label mt-8">账号管理</div>
      <div className="mt-3 space-y-3">
        <ManageCard
          title="登录手机"
          badge={boundBadge(phoneBound)}
          caption="绑定手机号后方可提现收益"
          control={
            phoneBound ? (
              <span className="font-mono text-sm">{profile?.phone}</span>
            ) : (
              <button type="button" className="btn btn-primary" onClick={() => setPhoneRequested(true)}>
                绑定
              </button>
            )
          }
        />
        <ManageCard
          title="微信登录"
          badge={boundBadge(wechatBound)}
          caption="用于扫码登录"
          control={
            wechatBound ? (
              phoneBound ? (
                <button type="button" className="btn btn-danger" onClick={() => void unbindWechat()}>
                  解绑
                </button>
              ) : null
            ) : (
              <button type="button" className="btn btn-secondary" onClick={() => void bindWechat()}>
                绑定
              </button>
            )
          }
        />
        <ManageCard
          title="提现账户"
          badge={pay}
          caption="用于提现到微信零钱，扫一次码完成绑定与收款授权"
          control={
            payStatus === "active" ? (
              <button type="button" className="btn btn-danger" onClick={() => void unbindPay()}>
                解绑
              </button>
            ) : (
              <button type="button" className="btn btn-secondary" onClick={() => setPayOpen(true)}>
                {payStatus === "pending" ? "重新扫码" : "绑定"}
              </button>
            )
          }
        />
        <ManageCard
          title="退出登录"
          control={
            <button type="button" className="btn btn-danger" onClick={() => void stopSharingAndLogout().catch(() => {})}>
              退出
            </button>
          }
        />
      </div>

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

function ManageCard({ title, badge, caption, control }: { title: string; badge?: Badge; caption?: string; control: ReactNode }) {
  return (
    <div className="card flex items-center gap-4 p-5">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="font-medium">{title}</span>
          {badge && <span className={`badge ${badge.className}`}>{badge.text}</span>}
        </div>
        {caption && <div className="mt-1 text-xs text-[var(--text-sub)]">{caption}</div>}
      </div>
      <div className="shrink-0">{control}</div>
    </div>
  );
}

// The avatar: the image when there is one and it loaded, else the phone's last four digits.
// A new address is tried again.
function Avatar({ url, phone }: { url: string | null; phone: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  const showImage = url !== null && failed !== url;
  return (
    <div className="flex h-14 w-14 shrink-0 items-center justify-center rounded-full bg-[image:var(--accent-grad)]">
      <div className="flex h-[52px] w-[52px] items-center justify-center overflow-hidden rounded-full bg-[var(--bg-elevated)]">
        {showImage ? (
          <img src={url} alt="avatar" className="h-full w-full object-cover" onError={() => setFailed(url)} />
        ) : (
          <span className="font-mono text-lg font-bold text-[var(--accent-2)]">{avatarFallback(phone)}</span>
        )}
      </div>
    </div>
  );
}
