// The phone-binding dialog of the account page. The page keeps it mounted while the section is
// open and only hides it, so its inputs, message and countdown survive a close.
import { useEffect, useId, useRef, useState } from "react";
import { BadgeDollarSign, CircleExclamationPoint, Smartphone } from "lucide-react";
import { confirmWarning, errorText } from "../../native";
import { useAuthStore } from "../../stores/auth";
import { stopSharingAndLogout } from "./logout";
import { useCountdown } from "../../hooks/useCountdown";
import { useMounted } from "../../hooks/useMounted";
import { DANGER_BOX } from "../../ui/ErrorBanner";
import { ALREADY_REGISTERED, PHONE_CUT_TEXT, digitsOnly, isMobile, phoneField, phoneNumber } from "../../lib/account";
import type { PhoneField } from "../../lib/account";

export const FOCUS_DELAY_MS = 60;
export const MERGE_TEXT =
  "将退出当前微信账号并回到登录页。请用该手机号登录后，在其账户页绑定微信，即可合并两个账号（含余额）。";

interface Message {
  text: string;
  merge: boolean;
}

export function PhoneBindDialog({ open, onClose, onBound }: { open: boolean; onClose: () => void; onBound: () => void }) {
  const [field, setField] = useState<PhoneField>({ text: "", cut: false });
  const phone = phoneNumber(field.text);
  const [code, setCode] = useState("");
  const [message, setMessage] = useState<Message | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [left, startCountdown] = useCountdown();
  const loading = useAuthStore((s) => s.loading);
  const phoneInput = useRef<HTMLInputElement>(null);
  const mounted = useMounted();
  const ids = useId();

  useEffect(() => {
    if (!open) return;
    const t = setTimeout(() => phoneInput.current?.focus(), FOCUS_DELAY_MS);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      clearTimeout(t);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, onClose]);

  const phoneOk = isMobile(phone);
  const canSend = phoneOk && left === 0 && !loading;
  const canBind = phoneOk && /^\d{6}$/.test(code) && !submitting && !loading;

  async function send() {
    try {
      await useAuthStore.getState().sendSms(phone);
      if (!mounted.current) return;
      setMessage(null);
      startCountdown(60);
    } catch (e) {
      if (mounted.current) setMessage({ text: errorText(e), merge: false });
    }
  }

  async function bind() {
    setSubmitting(true);
    try {
      await useAuthStore.getState().bindPhone(phone, code);
      if (!mounted.current) return;
      setField({ text: "", cut: false });
      setCode("");
      setMessage(null);
      onBound();
    } catch (e) {
      const text = errorText(e);
      if (mounted.current) setMessage({ text, merge: text.includes(ALREADY_REGISTERED) });
    } finally {
      if (mounted.current) setSubmitting(false);
    }
  }

  async function switchAccount() {
    if (!(await confirmWarning(MERGE_TEXT, "切换登录"))) return;
    try {
      await stopSharingAndLogout();
    } catch {
      // the login page follows when the logout went through
    }
  }

  return (
    <div
      className="modal-overlay z-50 flex items-center justify-center p-4"
      hidden={!open}
      data-testid="phone-dialog"
      onClick={onClose}
    >
      <div
        className="modal-panel w-full max-w-[400px] p-6"
        role="dialog"
        aria-label="绑定手机号"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex flex-col items-center text-center">
          <div className="flex h-[52px] w-[52px] items-center justify-center rounded-full border border-[var(--border-bright)] bg-[#5e7cff1f] text-[var(--accent)]">
            <Smartphone size={24} />
          </div>
          <h2 className="mt-3 font-display text-lg font-semibold">绑定手机号</h2>
          <p className="mt-1 text-sm text-[var(--text-sub)]">绑定后即可用手机号验证码登录</p>
        </div>
        <div className="mt-4 flex items-start gap-2 rounded-lg border border-[var(--info-border)] bg-[var(--info-bg)] px-3 py-2 text-xs text-[var(--info)]">
          <BadgeDollarSign size={14} className="mt-0.5 shrink-0" />
          <span>绑定手机号后方可提现收益 · 手机号验证码登录 · 账号安全找回</span>
        </div>
        <label htmlFor={`${ids}-phone`} className="mt-4 block text-xs text-[var(--text-sub)]">
          手机号
        </label>
        <input
          id={`${ids}-phone`}
          ref={phoneInput}
          className="input mt-1"
          inputMode="numeric"
          placeholder="请输入手机号"
          value={field.text}
          onChange={(e) => setField(phoneField(e.target.value))}
        />
        {field.cut && (
          <p className="mt-1 text-xs text-[var(--warning)]" data-testid="phone-cut">
            {PHONE_CUT_TEXT}
          </p>
        )}
        <label htmlFor={`${ids}-code`} className="mt-3 block text-xs text-[var(--text-sub)]">
          验证码
        </label>
        <div className="mt-1 flex gap-2">
          <input
            id={`${ids}-code`}
            className="input"
            inputMode="numeric"
            placeholder="请输入验证码"
            value={code}
            onChange={(e) => setCode(digitsOnly(e.target.value, 6))}
          />
          <button type="button" className="btn btn-secondary shrink-0" disabled={!canSend} onClick={() => void send()}>
            {left > 0 ? `${left}s` : "发送验证码"}
          </button>
        </div>
        {message && (
          <div className={`mt-3 flex items-start gap-2 ${DANGER_BOX} px-3 py-2 text-sm text-[var(--danger)]`}>
            <CircleExclamationPoint size={16} className="mt-0.5 shrink-0" />
            <span>
              {message.text}
              {message.merge && (
                <>
                  ，
                  <button type="button" className="text-link" onClick={() => void switchAccount()}>
                    用手机号登录该账号
                  </button>
                </>
              )}
            </span>
          </div>
        )}
        <div className="mt-5 flex gap-3">
          <button type="button" className="btn btn-secondary flex-1" onClick={onClose}>
            稍后再说
          </button>
          <button type="button" className="btn btn-primary flex-1" disabled={!canBind} onClick={() => void bind()}>
            {submitting ? "绑定中…" : "确认绑定"}
          </button>
        </div>
      </div>
    </div>
  );
}
