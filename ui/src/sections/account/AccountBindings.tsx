// The account page's bindings: the login phone, WeChat login and WeChat Pay, each with its
// badge and its bind or unbind, and logging out.
import { useState } from "react";
import type { ReactNode } from "react";
import { confirmWarning, errorText, invoke } from "../../native";
import type { UserInfo } from "../../native";
import { ROLE, useAuthStore } from "../../stores/auth";
import { boundBadge, payBadge } from "../../lib/account";
import type { Badge } from "../../lib/account";
import { ErrorBanner } from "../../ui/ErrorBanner";
import { stopSharingAndLogout } from "./logout";

export const WECHAT_UNBIND_TEXT = "确定解绑微信？解绑后微信扫码登录将失效，仍可用手机号验证码登录";
export const PAY_UNBIND_TEXT = "确定解绑提现账户？解绑后无法提现到微信零钱，仍可重新绑定";

export function AccountBindings(props: { profile: UserInfo | null; requestPhone(): void; openPay(): void }) {
  const { profile } = props;
  const phoneBound = profile?.phoneBound === true;
  const wechatBound = profile?.wechatBound === true;
  const payStatus = profile?.wechatPayStatus ?? null;
  // Why the WeChat binding did not open: its address was not given, or the client refused it.
  const [bindError, setBindError] = useState<string | null>(null);

  async function bindWechat() {
    setBindError(null);
    try {
      const url = await useAuthStore.getState().wechatBindUrl(ROLE);
      await invoke("plugin:opener|open_url", { url });
    } catch (e) {
      console.error("获取微信绑定地址失败", e);
      setBindError(errorText(e));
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

  return (
    <>
      <div className="section-label mt-8">账号管理</div>
      {bindError !== null ? (
        <ErrorBanner className="mt-3" size="sm" onDismiss={() => setBindError(null)} testId="wechat-bind-error">
          {bindError}
        </ErrorBanner>
      ) : null}
      <div className="mt-3 space-y-3">
        <ManageCard
          title="登录手机"
          badge={boundBadge(phoneBound)}
          caption="绑定手机号后方可提现收益"
          control={
            phoneBound ? (
              <span className="font-mono text-sm">{profile?.phone}</span>
            ) : (
              <button type="button" className="btn btn-primary" onClick={props.requestPhone}>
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
          badge={payBadge(payStatus)}
          caption="用于提现到微信零钱，扫一次码完成绑定与收款授权"
          control={
            payStatus === "active" ? (
              <button type="button" className="btn btn-danger" onClick={() => void unbindPay()}>
                解绑
              </button>
            ) : (
              <button type="button" className="btn btn-secondary" onClick={props.openPay}>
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
    </>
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
