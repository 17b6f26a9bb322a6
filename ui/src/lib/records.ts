// Small helpers for the string-keyed records that components keep in state.

// The record without `key`; the same object when it has no such key.
export function withoutKey<V>(map: Readonly<Record<string, V>>, key: string): Record<string, V> {
  if (!Object.hasOwn(map, key)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

export type Flags = Record<string, true>;

export function withFlag(flags: Flags, key: string): Flags {
  return { ...flags, [key]: true };
}

// `next`, or `prev` when the two hold the same JSON data: a poll that brings nothing new then
// leaves the store's values as they were, and nothing that shows them renders again.
export function keepSame<T>(prev: T, next: T): T {
  return sameData(prev, next) ? prev : next;
}

export function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    return a.length === bs.length && a.every((v, i) => sameData(v, bs[i]));
  }
  const ak = Object.keys(a);
  const bk = Object.keys(b);
  if (ak.length !== bk.length) return false;
  const bo = b as Record<string, unknown>;
  const ao = a as Record<string, unknown>;
  return ak.every((k) => Object.hasOwn(bo, k) && sameData(ao[k], bo[k]));
}
