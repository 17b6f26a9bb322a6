// The WeChat-pay binding dialog: the QR code of the binding address for 240 s, the user's
// profile read every 3 s, and closing by itself once the pay binding is active.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../native";
import { ROLE, useAuthStore } from "../../stores/auth";
import { QrCode } from "../../ui/QrCode";

export const PAY_QR_LIFETIME_S = 240;
export const PAY_PROFILE_POLL_MS = 3_000;

function clock(seconds: number): string {
  const s = Math.max(0, seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function PayBindDialog({ onClose }: { onClose: () => void }) {
  const [address, setAddress] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [expired, setExpired] = useState(false);
  const [left, setLeft] = useState(0);
  const countdown = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const profilePoll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const startSeq = useRef(0);
  const payActive = useAuthStore((s) => s.profile?.wechatPayStatus === "active");

  const stopTimers = useCallback(() => {
    clearInterval(countdown.current);
    clearInterval(profilePoll.current);
    countdown.current = undefined;
    profilePoll.current = undefined;
  }, []);

  const close = useCallback(() => {
    stopTimers();
    startSeq.current++;
    onClose();
  }, [onClose, stopTimers]);

  const start = useCallback(async () => {
    const seq = ++startSeq.current;
    setFailure(null);
    setExpired(false);
    setAddress(null);
    stopTimers();
    try {
      const url = await useAuthStore.getState().wechatPayBindUrl(ROLE);
      if (seq !== startSeq.current) return; // closed or started again meanwhile
      setAddress(url);
      let remaining = PAY_QR_LIFETIME_S;
      setLeft(remaining);
      countdown.current = setInterval(() => {
        if (remaining <= 1) {
          stopTimers();
          setExpired(true);
          remaining = 0;
        } else {
          remaining -= 1;
        }
        setLeft(remaining);
      }, 1_000);
      profilePoll.current = setInterval(() => {
        void useAuthStore.getState().fetchProfile();
      }, PAY_PROFILE_POLL_MS);
    } catch (e) {
      if (seq !== startSeq.current) return;
      setFailure(errorText(e));
    }
  }, [stopTimers]);

  useEffect(() => {
    void start();
    return () => {
      startSeq.current++;
      stopTimers();
    };
  }, [start, stopTimers]);

  useEffect(() => {
    if (payActive) close();
  }, [payActive, close]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close]);

  let body;
  if (failure !== null) {
    body = (
      <div className="my-6">
        <p className="text-sm text-[var(--danger)]">获取绑定二维码失败：{failure}</p>
        <button type="button" className="btn btn-secondary mt-3" onClick={() => void start()}>
          重试
        </button>
      </div>
    );
  } else if (expired) {
    body = (
      <div className="my-6">
        <p className="text-sm text-[var(--warning)]">二维码已过期</p>
        <button type="button" className="btn btn-secondary mt-3" onClick={() => void start()}>
          刷新二维码
        </button>
      </div>
    );
  } else {
    body = (
      <div className="my-5 flex flex-col items-center">
        <div className="rounded-xl bg-white p-3" data-testid="pay-qr">
          {address ? (
            <QrCode text={address} size={200} level="L" />
          ) : (
            <div className="flex h-[200px] w-[200px] items-center justify-center text-sm text-neutral-500">加载中…</div>
          )}
        </div>
        {address && (
          <p className="mt-3 font-mono text-xs text-[var(--text-sub)]">
            二维码 {clock(left)} 内有效，
            <button type="button" className="text-link" onClick={() => void start()}>
              刷新
            </button>
          </p>
        )}
      </div>
    );
  }

  return (
    <div className="modal-overlay z-50 flex items-center justify-center p-4" onClick={close}>
      <div
        className="modal-panel w-full max-w-[400px] p-6 text-center"
        role="dialog"
        aria-label="绑定提现账户"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="font-display text-lg font-semibold">绑定提现账户</h2>
        <p className="mt-2 text-sm text-[var(--text-sub)]">
          请使用微信扫描下方二维码，完成绑定并确认收款授权（仅需一次，后续提现自动到账）
        </p>
        {body}
        <button type="button" className="btn btn-secondary w-full" onClick={close}>
          取消
        </button>
      </div>
    </div>
  );
}
