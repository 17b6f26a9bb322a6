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

// A phone number as typed or pasted, kept as its digits, at most 11. A pasted number with the
// country code ("+86 138-0013-8000", "0086 13800138000") keeps the 11 digits of the mobile
// number itself instead of its first 11 digits.
export function phoneDigits(text: string): string {
  const d = text.replace(/\D/g, "");
  for (const prefix of ["86", "0086"]) {
    if (d.length === prefix.length + 11 && d.startsWith(prefix) && d[prefix.length] === "1") return d.slice(prefix.length);
  }
  return d.slice(0, 11);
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
