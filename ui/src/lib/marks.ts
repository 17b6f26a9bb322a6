// The one rule for what the page shows as under way before the native side has answered (a row
// downloading, a button's "处理中...", an engine installing, a model loading): the mark stands
// only while the call is out. Once it settles, answered or refused (whatever the refusal says,
// and whether or not the native side sent an event with it), the mark comes down, and what the
// native side said shows instead: its answer, its events, or the refusal on the page's strip.
// A mark that an event of the native side has replaced already (a download's first progress)
// is no longer the page's to take down; its `undo` leaves such a state alone.

// Puts the mark up and gives what takes it down again.
export type Mark = () => () => void;

export async function whileAsking<T>(mark: Mark, ask: () => Promise<T>): Promise<T> {
  const undo = mark();
  try {
    return await ask();
  } finally {
    undo();
  }
}
