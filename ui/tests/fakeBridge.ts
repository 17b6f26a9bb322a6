// A typed stand-in for the shell's bridge: records every call, answers from per-command
// handlers (values, rejections, or answers held until the test releases them), refuses names
// the native side does not know, and emits events to the page's listeners.
import commandList from "../src/native/commands.json";
import type { ArgsOf, CommandName, ResultOf } from "../src/native/commands";
import type { EventName, Events } from "../src/native/events";
import type { BridgeEvent, OrvantaBridge } from "../src/native/bridge";

const SHELL_OPERATIONS = new Set<string>([
  "plugin:dialog|message",
  "plugin:dialog|open",
  "plugin:opener|open_url",
  "plugin:deep-link|get_current",
  "plugin:process|restart",
  "plugin:process|exit",
  "plugin:window|hide",
  "plugin:updater|check",
  "plugin:updater|download_and_install",
  "plugin:updater|cancel",
  "plugin:updater|state",
  "plugin:updater|install_kept",
  "plugin:clipboard-manager|write_text",
]);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler<K extends CommandName> = (args: ArgsOf<K>) => ResultOf<K> | Promise<ResultOf<K>>;

export interface Held<T> {
  resolve(value: T): void;
  reject(error: unknown): void;
}

export class FakeBridge implements OrvantaBridge {
  calls: Call[] = [];
  private handlers = new Map<string, (args: never) => unknown>();
  private listeners = new Map<string, Map<number, (e: BridgeEvent) => void>>();
  private nextId = 1;

  // Answers `cmd` with the handler's value (or its rejection) from now on.
  on<K extends CommandName>(cmd: K, handler: Handler<K>): this {
    this.handlers.set(cmd, handler as (args: never) => unknown);
    return this;
  }
  // Answers `cmd` with a fixed value.
  answer<K extends CommandName>(cmd: K, value: ResultOf<K>): this {
    return this.on(cmd, () => value);
  }
  // Rejects `cmd` with the error value, as the native side does.
  reject<K extends CommandName>(cmd: K, error: unknown): this {
    return this.on(cmd, () => Promise.reject(error));
  }
  // Holds every answer of `cmd` until the test settles it; returns the queue of held calls.
  hold<K extends CommandName>(cmd: K): Held<ResultOf<K>>[] {
    const held: Held<ResultOf<K>>[] = [];
    this.on(cmd, () => new Promise<ResultOf<K>>((resolve, reject) => held.push({ resolve, reject })));
    return held;
  }

  invoke(cmd: string, args?: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    if (!Object.hasOwn(commandList, cmd) && !SHELL_OPERATIONS.has(cmd)) {
      return Promise.reject(`Command ${cmd} not found`);
    }
    const h = this.handlers.get(cmd);
    if (!h) return Promise.resolve(null);
    try {
      return Promise.resolve(h(a as never));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (e: BridgeEvent) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Map()));
    const id = this.nextId++;
    set.set(id, handler);
    return () => {
      this.listeners.get(event)?.delete(id);
    };
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    for (const [id, fn] of Array.from(this.listeners.get(event) ?? [])) fn({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
  listenedEvents(): string[] {
    return Array.from(this.listeners.keys()).filter((e) => this.listenerCount(e) > 0);
  }

  callsOf(cmd: CommandName): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  commandsCalled(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export function installBridge(): FakeBridge {
  // The update's state of a client with nothing kept and its own program file, as the shell
  // answers it; a test of the update dialog sets its own.
  const bridge = new FakeBridge().answer("plugin:updater|state", {
    keptPackage: null,
    restartNeeded: false,
    otherKind: false,
    noPrompt: false,
  });
  window.__ORVANTA__ = bridge;
  return bridge;
}
