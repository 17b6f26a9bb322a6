// The download states of the models page's rows, kept apart from React state: a progress event
// (several a second during a download) renders the card of its model only, and the section only
// when whether a download holds the directory changes.
import type { ModelDownloadProgress } from "../../native";
import { LOCKING_STAGES } from "./rules";

export class DownloadStates {
  private readonly states = new Map<string, ModelDownloadProgress>();
  private readonly watchers = new Map<string, Set<() => void>>();
  private readonly anyWatchers = new Set<() => void>();

  get(name: string): ModelDownloadProgress | undefined {
    return this.states.get(name);
  }
  locksDir(): boolean {
    for (const s of this.states.values()) if (LOCKING_STAGES.has(s.stage)) return true;
    return false;
  }
  set(name: string, state: ModelDownloadProgress | undefined): void {
    if (this.states.get(name) === state) return;
    if (state) this.states.set(name, state);
    else this.states.delete(name);
    this.changed([name]);
  }
  replace(all: Record<string, ModelDownloadProgress>): void {
    const names = new Set([...this.states.keys(), ...Object.keys(all)]);
    this.states.clear();
    for (const [name, s] of Object.entries(all)) this.states.set(name, s);
    this.changed(names);
  }
  watch(name: string, fn: () => void): () => void {
    let set = this.watchers.get(name);
    if (!set) this.watchers.set(name, (set = new Set()));
    set.add(fn);
    return () => {
      set.delete(fn);
      if (set.size === 0 && this.watchers.get(name) === set) this.watchers.delete(name);
    };
  }
  watchAny(fn: () => void): () => void {
    this.anyWatchers.add(fn);
    return () => this.anyWatchers.delete(fn);
  }
  private changed(names: Iterable<string>): void {
    for (const name of names) for (const fn of [...(this.watchers.get(name) ?? [])]) fn();
    for (const fn of [...this.anyWatchers]) fn();
  }
}
