// Which account session a read belongs to. The page drops what it holds of an account when that
// account's session ends (`endAccountSession` in screens/start.ts); a read the ended session
// started can still answer afterwards, into the next account's page. Such a read takes a guard
// before it asks and stores its answer only while the guard holds.
let session = 0;

export type SessionGuard = () => boolean;

// True while the session in which it was taken lasts.
export function sessionGuard(): SessionGuard {
  const at = session;
  return () => at === session;
}

// The session is over: every guard taken so far turns false.
export function closeSession(): void {
  session += 1;
}
