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
