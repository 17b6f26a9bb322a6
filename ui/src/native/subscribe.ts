// A listener for the lifetime of a component: the returned function drops it, also when it is
// called before the bridge has confirmed the listener.
import { listen } from "./bridge";
import type { EventName, Events } from "./events";

export function subscribe<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  let off: (() => void) | null = null;
  let dropped = false;
  void listen(event, handler).then((unlisten) => {
    if (dropped) unlisten();
    else off = unlisten;
  });
  return () => {
    dropped = true;
    off?.();
  };
}
