// The account page's rules: the mobile number pattern, the avatar's fallback text and the badge
// of the pay binding.

export const MOBILE_PATTERN = /^1[3-9]\d{9}$/;

export function isMobile(phone: string): boolean {
  return MOBILE_PATTERN.test(phone);
}

// Keeps only digits, at most `max` of them.
export function digitsOnly(text: string, max: number): string {
  return text.replace(/\D/g, "").slice(0, max);
}

// What a phone field keeps of its text, as typed key by key or pasted: the digits of the mobile
// number, at most 11, and whether digits beyond those were dropped (the field then says so).
// A leading country code 86 ("+86", "0086", or "86" before 11 digits starting with 1) is
// dropped first. While such a code is still being typed, the field keeps what could begin it:
// a leading "+" with at most "86" after it, or "86" with up to 11 digits after it.
export interface PhoneField {
  text: string;
  cut: boolean;
}

export const PHONE_CUT_TEXT = "手机号只有 11 位，多出的数字已舍去";

export function phoneField(input: string): PhoneField {
  let d = input.replace(/\D/g, "");
  if (/^\D*\+/.test(input)) {
    if ("86".startsWith(d)) return { text: `+${d}`, cut: false };
    if (d.startsWith("86")) d = d.slice(2);
  } else if (d.startsWith("0086") && d.length > 4) {
    d = d.slice(4);
  } else if (d.startsWith("861") && d.length > 11) {
    if (d.length < 13) return { text: d, cut: false };
    d = d.slice(2);
  }
  return { text: d.slice(0, 11), cut: d.length > 11 };
}

// The number a phone field's text stands for (a country code being typed is not one).
export function phoneNumber(text: string): string {
  return text.startsWith("+") ? "" : text;
}

// What the avatar shows without an image: the phone's last four characters, or "—".
export function avatarFallback(phone: string | null | undefined): string {
  return phone ? phone.slice(-4) : "—";
}

export interface Badge {
  text: string;
  className: string;
}

export function boundBadge(bound: boolean): Badge {
  return bound ? { text: "已绑定", className: "badge-success" } : { text: "未绑定", className: "badge-muted" };
}

export function payBadge(status: string | null | undefined): Badge {
  if (status === "active") return { text: "已绑定", className: "badge-success" };
  if (status === "pending") return { text: "待完成", className: "badge-warning" };
  return { text: "未绑定", className: "badge-muted" };
}

export const ALREADY_REGISTERED = "该手机号已注册";
