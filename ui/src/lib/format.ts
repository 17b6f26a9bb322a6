// Small display helpers shared by the sections.

export const MISSING = "—";

// A percentage for a bar: NaN and missing values give 0; the result lies within 0 to 100.
export function clampPercent(value: number | null | undefined): number {
  if (value == null || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

// round(done × 100 ÷ total) when total > 0, else 0; kept within 0 to 100.
export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return clampPercent(Math.round((done * 100) / total));
}

// A number for display, or "—" when there is none (never "NaN").
export function formatNumber(value: number | null | undefined, fractionDigits?: number): string {
  if (value == null || !Number.isFinite(value)) return MISSING;
  return fractionDigits === undefined ? String(value) : value.toFixed(fractionDigits);
}

// "v" and the version.
export function versionText(version: string): string {
  return `v${version}`;
}

// The avatar's address, when it is one the client fetches an avatar from (https alone).
export function safeAvatarUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}
