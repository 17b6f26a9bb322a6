// The one place that touches window.__ORVANTA__, the shell's bridge: calls by name with one
// JSON object of arguments, and events, each delivered as {event, id, payload}.
import type { ArgsOf, CommandName, ResultOf } from "./commands";
import type { EventName, Events } from "./events";

export interface BridgeEvent<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

export interface OrvantaBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): () => void;
}

declare global {
  interface Window {
    __ORVANTA__?: OrvantaBridge;
  }
}

export const BRIDGE_MISSING = "本地服务不可用";

function bridge(): OrvantaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ORVANTA__;
}

type ArgsParam<K extends CommandName> = keyof ArgsOf<K> extends never ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

// Calls a native command or a shell operation. Rejects with the native error value: an object
// {message} or a bare text (see errorText).
export function invoke<K extends CommandName>(cmd: K, ...args: ArgsParam<K>): Promise<ResultOf<K>> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    return b.invoke(cmd, args[0] ?? {}) as Promise<ResultOf<K>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export type Unlisten = () => void;

// Subscribes to an event; the handler receives the payload. Resolves once the subscription is
// in place, with the function that removes it.
export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    const off = b.listen(event, (e) => handler(e.payload as Events[E]));
    return Promise.resolve(off);
  } catch (e) {
    return Promise.reject(e);
  }
}

// What the user reads when the page itself failed with a script exception.
export const PAGE_FAILURE_TEXT = "操作失败，请重试";

const HAN = /\p{Script=Han}/u;
// "TypeError: ..." and the like: a script exception turned into text.
const SCRIPT_EXCEPTION_TEXT = /^(?:Error|TypeError|RangeError|SyntaxError|ReferenceError|URIError|EvalError|AggregateError): /;

// The text of a failure: the `message` of an object that has one, else the value as text. The
// native side rejects with such an object or a bare text, and its texts are shown as they come.
// A script exception of the page (an Error, or one turned into text) is shown only when the page
// wrote its message itself, in Chinese; any other is logged and the user reads a Chinese text.
export function errorText(e: unknown): string {
  if (e instanceof Error) {
    if (HAN.test(e.message)) return e.message;
    console.warn("页面异常", e);
    return PAGE_FAILURE_TEXT;
  }
  if (typeof e === "object" && e !== null && "message" in e) {
    return String((e as { message: unknown }).message);
  }
  const text = String(e);
  if (SCRIPT_EXCEPTION_TEXT.test(text)) {
    console.warn("页面异常", text);
    return PAGE_FAILURE_TEXT;
  }
  return text;
}
