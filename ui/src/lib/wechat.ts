// Texts of WeChat login outcomes and of the addresses the platform sends back after a binding.
import type { WechatLoginStatus } from "../native";

export const WECHAT_ERROR_TEXTS: Readonly<Record<string, string>> = {
  not_bound: "该微信登录暂不可用，请重试或使用手机号登录",
  already_bound: "该微信已绑定其他账号",
  state_invalid: "登录已过期，请重新扫码",
  internal_error: "服务器错误，请重试",
};

export const WECHAT_EXPIRED_TEXT = "登录已过期，请重新扫码";
export const WECHAT_FAILED_TEXT = "登录失败，请重试";
export const WECHAT_QR_EXPIRED_TEXT = "二维码已过期，请重新扫码";
export const WECHAT_ADDRESS_TEXT = "微信登录地址无效，请重试";

export function wechatErrorText(key: string | null | undefined): string | undefined {
  return key != null && Object.hasOwn(WECHAT_ERROR_TEXTS, key) ? WECHAT_ERROR_TEXTS[key] : undefined;
}

// What a final (not "pending") status means: a token to log in with, or the text of a failure.
export type WechatOutcome = { token: string; refreshToken: string | null } | { failure: string };

export function wechatOutcome(s: WechatLoginStatus): WechatOutcome {
  if (s.status === "success" && s.token) return { token: s.token, refreshToken: s.refreshToken ?? null };
  if (s.status === "expired") return { failure: WECHAT_EXPIRED_TEXT };
  return { failure: wechatErrorText(s.errorKey) ?? WECHAT_FAILED_TEXT };
}

// The `state` query parameter of an authorization address; throws when the address cannot
// be parsed, null when it has none.
export function authorizationState(address: string): string | null {
  const state = new URL(address).searchParams.get("state");
  return state ? state : null;
}
