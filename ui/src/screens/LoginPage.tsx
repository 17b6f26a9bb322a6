import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import type { KeyboardEvent } from "react";
import { errorText, invoke } from "../native";
import { ROLE, useAuthStore } from "../stores/auth";
import { useCountdown } from "../hooks/useCountdown";
import { Logo } from "../ui/Logo";
import { ErrorBanner } from "../ui/ErrorBanner";
import { PHONE_CUT_TEXT, digitsOnly, phoneField, phoneNumber } from "../lib/account";
import type { PhoneField } from "../lib/account";

export const RESEND_SECONDS = 60;

function Brand() {
  return (
    <div className="flex items-center gap-3">
      <Logo size={56} />
      <div>
        <div className="font-display text-xl font-semibold">Orvanta orvanta</div>
        <div className="text-sm text-[var(--text-sub)]">供给侧节点客户端</div>
      </div>
    </div>
  );
}

const FEATURES: readonly [string, string][] = [
  ["自动接单", "节点在线即接任务，无需值守"],
  ["按量结算", "收益按实际用量计算，明细可查"],
  ["随时停止", "一键下线，不影响日常使用"],
];

function IntroPane() {
  return (
    <div className="login-grid hidden w-[400px] shrink-0 flex-col gap-6 border-r border-[var(--border)] p-8 min-[900px]:flex">
      <div className="flex w-fit items-center gap-2 rounded-full border border-[var(--info-border)] bg-[var(--info-bg)] px-3 py-1">
        <span className="pulse-dot inline-block h-1.5 w-1.5 rounded-full bg-[var(--accent-2)]" />
        <span className="font-mono text-[10px] tracking-[0.18em] text-[var(--accent-2)]">SUPPLIER NODE</span>
      </div>
      <Brand />
      <h2 className="text-grad m-0 font-display text-3xl leading-tight font-semibold">
        闲置 GPU
        <br />
        睡觉也在赚钱
      </h2>
      <p className="m-0 text-sm text-[var(--text-sub)]">把闲置显卡接入Orvanta网络，自动承接推理任务</p>
      <ul className="m-0 flex list-none flex-col gap-2 p-0 text-sm">
        {FEATURES.map(([title, text]) => (
          <li key={title}>
            <span className="text-[var(--accent-2)]">✓</span> <strong>{title}</strong>
            <span className="text-[var(--text-sub)]"> — {text}</span>
          </li>
        ))}
      </ul>
      <div className="mt-auto font-mono text-[10px] text-[var(--text-muted)]">NVIDIA CUDA · VULKAN · APPLE METAL</div>
    </div>
  );
}

export function LoginPage() {
  const { loading, error, wechatStatus, wechatMessage } = useAuthStore(
    useShallow((a) => ({ loading: a.loading, error: a.error, wechatStatus: a.wechatStatus, wechatMessage: a.wechatMessage })),
  );
  const { sendSms, login, clearError, wechatAuthorize, cancelWechat } = useAuthStore.getState();
  const [field, setField] = useState<PhoneField>({ text: "", cut: false });
  const phone = phoneNumber(field.text);
  const [code, setCode] = useState("");
  // The moment the page first takes input, for the start-up benchmark (a Performance API mark).
  useEffect(() => {
    if (performance.getEntriesByName("login-ready").length === 0) performance.mark("login-ready");
  }, []);
  const [countdown, startCountdown] = useCountdown();

  const canSend = phone.length === 11 && countdown === 0 && !loading;
  const canLogin = phone !== "" && code !== "" && !loading;

  const onSend = async () => {
    if (phone === "" || countdown > 0) return;
    try {
      await sendSms(phone);
      startCountdown(RESEND_SECONDS);
    } catch {
      // shown through the store's error
    }
  };
  const onLogin = () => {
    if (phone === "" || code === "") return;
    login(phone, code).catch(() => {});
  };
  const onCodeKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") onLogin();
  };
  const onWechat = async () => {
    let address: string;
    try {
      address = await wechatAuthorize(ROLE);
    } catch {
      return; // shown through the store's error
    }
    try {
      await invoke("plugin:opener|open_url", { url: address });
    } catch (e) {
      useAuthStore.getState().wechatNotOpened(errorText(e));
    }
  };

  return (
    <div className="relative flex h-screen items-center justify-center overflow-hidden bg-[var(--bg)]">
      <div className="bg-orb login-orb-one" />
      <div className="bg-orb login-orb-two" />
      <div className="card relative flex overflow-hidden shadow-[var(--shadow-lg)]">
        <IntroPane />
        <div className="flex w-[420px] flex-col gap-4 p-8">
          <Brand />
          {error !== null ? (
            <ErrorBanner size="sm" onDismiss={clearError}>
              {error}
            </ErrorBanner>
          ) : null}
          <input
            className="input"
            type="tel"
            inputMode="numeric"
            placeholder="手机号"
            value={field.text}
            onChange={(e) => setField(phoneField(e.target.value))}
          />
          {field.cut && (
            <p className="-mt-3 text-xs text-[var(--warning)]" data-testid="phone-cut">
              {PHONE_CUT_TEXT}
            </p>
          )}
          <div className="flex gap-2">
            <input
              className="input"
              type="text"
              inputMode="numeric"
              placeholder="验证码"
              value={code}
              onChange={(e) => setCode(digitsOnly(e.target.value, 6))}
              onKeyDown={onCodeKey}
            />
            <button type="button" className="btn btn-secondary w-28 shrink-0" disabled={!canSend} onClick={() => void onSend()}>
              {countdown > 0 ? `${countdown}s` : "发送验证码"}
            </button>
          </div>
          <button type="button" className="btn-primary-lg" disabled={!canLogin} onClick={onLogin}>
            {loading ? "登录中..." : "登录"}
          </button>
          <div className="flex items-center gap-3 text-xs text-[var(--text-muted)]">
            <div className="h-px flex-1 bg-[var(--border)]" />
            其他方式
            <div className="h-px flex-1 bg-[var(--border)]" />
          </div>
          {wechatStatus === "waiting" ? (
            <div className="flex items-center gap-2 rounded-lg border border-[var(--info-border)] bg-[var(--info-bg)] px-3 py-2 text-sm text-[var(--info)]">
              <span className="flex-1">请在浏览器中扫码完成登录…</span>
              <button type="button" className="btn btn-secondary shrink-0" onClick={cancelWechat}>
                取消
              </button>
            </div>
          ) : null}
          {wechatStatus === "error" && wechatMessage !== null ? (
            <ErrorBanner size="sm" alert={false} onDismiss={clearError} testId="wechat-message">
              {wechatMessage}
            </ErrorBanner>
          ) : null}
          <button
            type="button"
            className="btn btn-secondary w-full py-2.5 text-sm"
            disabled={loading || wechatStatus === "waiting"}
            onClick={() => void onWechat()}
          >
            微信扫码登录
          </button>
        </div>
      </div>
    </div>
  );
}
