// The signed-in user: login state, the shared busy flag and last error of account actions, the
// WeChat login in progress (with its page-wide poll) and the profile.
import { create } from "zustand";
import { errorText, invoke } from "../native";
import type { UserInfo } from "../native";
import {
  WECHAT_ADDRESS_TEXT,
  WECHAT_FAILED_TEXT,
  WECHAT_QR_EXPIRED_TEXT,
  authorizationState,
  wechatErrorText,
  wechatOutcome,
} from "../lib/wechat";
import { sessionGuard } from "./session";

export type WechatStatus = "idle" | "waiting" | "error";

export const ROLE = "supplier";
export const WECHAT_POLL_INTERVAL_MS = 3_000;
export const WECHAT_POLL_LIFETIME_MS = 240_000;
export const PROFILE_WAIT_MS = 3_000;

export interface AuthState {
  loggedIn: boolean;
  // Whether the native side has said if it holds a login (or could not be asked); until then
  // the page shows neither the login page nor the main screen.
  sessionKnown: boolean;
  loading: boolean;
  error: string | null;
  wechatStatus: WechatStatus;
  wechatMessage: string | null;
  profile: UserInfo | null;
  phoneBindGuide: boolean;

  checkLogin(): Promise<void>;
  sendSms(phone: string): Promise<void>;
  login(phone: string, code: string): Promise<void>;
  logout(): Promise<void>;
  bindPhone(phone: string, code: string): Promise<void>;
  clearError(): void;
  clearPhoneBindGuide(): void;
  fetchProfile(): Promise<void>;
  wechatAuthorize(role: string): Promise<string>;
  cancelWechat(): void;
  wechatNotOpened(text: string): void;
  wechatBindUrl(role: string): Promise<string>;
  wechatPayBindUrl(role: string): Promise<string>;
  wechatUnbind(): Promise<void>;
  wechatPayUnbind(): Promise<void>;
  loginWithWechat(token: string, refreshToken?: string | null): Promise<void>;
  handleWechatCallback(address: string): void;
}

export const initialAuthState = {
  loggedIn: false,
  sessionKnown: false,
  loading: false,
  error: null as string | null,
  wechatStatus: "idle" as WechatStatus,
  wechatMessage: null as string | null,
  profile: null as UserInfo | null,
  phoneBindGuide: false,
};

// The WeChat login poll: at most one in the page, not tied to any screen.
interface Poll {
  id: number;
  state: string;
  deadline: number;
  timer: ReturnType<typeof setInterval>;
}
let poll: Poll | null = null;
let pollSeq = 0;

function endPoll(): void {
  if (poll) clearInterval(poll.timer);
  poll = null;
}

// An authorization address that carries no `state` leaves nothing to wait for.
class NoStateError extends Error {
  constructor() {
    super(WECHAT_FAILED_TEXT);
  }
}

export const useAuthStore = create<AuthState>()((set, get) => {
  // Busy wrapper: loading and a cleared error around the call; a failure lands in `error`
  // and goes on to the caller.
  async function busy<T>(fn: () => Promise<T>): Promise<T> {
    set({ loading: true, error: null });
    try {
      return await fn();
    } catch (e) {
      set({ error: errorText(e) });
      throw e;
    } finally {
      set({ loading: false });
    }
  }

  function failWechat(text: string): void {
    set({ wechatStatus: "error", wechatMessage: text, error: text });
  }

  function tick(id: number): void {
    if (!poll || poll.id !== id) return;
    if (Date.now() > poll.deadline) {
      endPoll();
      failWechat(WECHAT_QR_EXPIRED_TEXT);
      return;
    }
    invoke("wechat_login_status", { state: poll.state }).then(
      (status) => {
        if (!poll || poll.id !== id) return; // the poll ended while this answer was on its way
        if (status.status === "pending") return;
        endPoll();
        const outcome = wechatOutcome(status);
        if ("token" in outcome) {
          get()
            .loginWithWechat(outcome.token, outcome.refreshToken)
            .catch(() => {});
        } else {
          failWechat(outcome.failure);
        }
      },
      () => {},
    );
  }

  function startPoll(address: string): void {
    endPoll();
    let state: string | null;
    try {
      state = authorizationState(address);
    } catch (e) {
      console.warn("微信授权地址无法解析", address, e);
      throw new Error(WECHAT_ADDRESS_TEXT);
    }
    if (!state) throw new NoStateError();
    const id = ++pollSeq;
    poll = {
      id,
      state,
      deadline: Date.now() + WECHAT_POLL_LIFETIME_MS,
      timer: setInterval(() => tick(id), WECHAT_POLL_INTERVAL_MS),
    };
  }

  return {
    ...initialAuthState,

    async checkLogin() {
      try {
        const held = await invoke("is_logged_in");
        set({ loggedIn: held === true, sessionKnown: true });
      } catch {
        // the login state stays as it was; the login page is offered
        set({ sessionKnown: true });
      }
    },

    sendSms(phone) {
      return busy(async () => {
        await invoke("send_sms", { phone });
      });
    },

    login(phone, code) {
      return busy(async () => {
        await invoke("login", { phone, code });
        endPoll();
        set({ loggedIn: true });
      });
    },

    async logout() {
      await invoke("logout");
      endPoll();
      set({
        loggedIn: false,
        sessionKnown: true,
        profile: null,
        wechatStatus: "idle",
        wechatMessage: null,
        error: null,
        phoneBindGuide: false,
      });
    },

    bindPhone(phone, code) {
      return busy(async () => {
        await invoke("bind_phone", { phone, code });
        await get().fetchProfile();
      });
    },

    clearError() {
      set({ error: null });
    },

    clearPhoneBindGuide() {
      set({ phoneBindGuide: false });
    },

    async fetchProfile() {
      const current = sessionGuard();
      try {
        const profile = await invoke("get_user_info");
        if (current()) set({ profile });
      } catch {
        if (current()) set({ profile: null });
      }
    },

    async wechatAuthorize(role) {
      try {
        return await busy(async () => {
          const address = await invoke("wechat_authorize", { role });
          set({ wechatStatus: "waiting", wechatMessage: null });
          startPoll(address);
          return address;
        });
      } catch (e) {
        if (e instanceof NoStateError) failWechat(e.message);
        else set({ wechatStatus: "error" });
        throw e;
      }
    },

    // The user gave up waiting (closed the browser): the poll ends and the WeChat login can
    // start again.
    cancelWechat() {
      if (get().wechatStatus !== "waiting") return;
      endPoll();
      set({ wechatStatus: "idle", wechatMessage: null });
    },

    // The authorization address was not opened (the client refused it): nothing to wait for.
    wechatNotOpened(text) {
      if (get().wechatStatus !== "waiting") return;
      endPoll();
      failWechat(text);
    },

    wechatBindUrl(role) {
      return busy(() => invoke("wechat_bind_url", { role }));
    },

    wechatPayBindUrl(role) {
      return busy(() => invoke("wechat_pay_bind_url", { role }));
    },

    wechatUnbind() {
      return busy(async () => {
        await invoke("wechat_unbind");
        await get().fetchProfile();
      });
    },

    wechatPayUnbind() {
      return busy(async () => {
        await invoke("wechat_pay_unbind");
        await get().fetchProfile();
      });
    },

    async loginWithWechat(token, refreshToken) {
      try {
        await busy(async () => {
          set({ wechatStatus: "idle" });
          await invoke("login_with_wechat", refreshToken ? { token, refreshToken } : { token });
          // The profile decides the phone-binding guide, if it comes within the wait.
          let arrived = false;
          let timer: ReturnType<typeof setTimeout> | undefined;
          const profile = get()
            .fetchProfile()
            .then(() => {
              arrived = true;
            });
          const wait = new Promise<void>((resolve) => {
            timer = setTimeout(resolve, PROFILE_WAIT_MS);
          });
          await Promise.race([profile, wait]);
          clearTimeout(timer);
          const guide = arrived && get().profile?.phoneBound === false;
          set({ loggedIn: true, wechatStatus: "idle", wechatMessage: null, phoneBindGuide: guide });
        });
      } catch (e) {
        set({ wechatStatus: "error" });
        throw e;
      }
    },

    handleWechatCallback(address) {
      let params: URLSearchParams;
      try {
        params = new URL(address).searchParams;
      } catch {
        console.error("微信回流参数解析失败", address);
        return;
      }
      if (params.get("wechat_bind") === "success") {
        void get().fetchProfile();
        return;
      }
      const key = params.get("wechat_error");
      if (key !== null) console.warn("微信绑定回流失败", wechatErrorText(key) ?? key);
    },
  };
});

// Ends the poll and puts the store back to its start (tests, and a page that starts over).
export function resetAuthStore(): void {
  endPoll();
  useAuthStore.setState(initialAuthState);
}
