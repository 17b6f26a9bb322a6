import { describe, expect, it } from "vitest";
import { Window } from "happy-dom";
import { installPageHealth } from "../src/health";

describe("page health", () => {
  it("counts errors, rejections and policy violations in a global the page cannot change", () => {
    const hw = new Window();
    const w = hw as unknown as globalThis.Window;
    const Ev = hw.Event as unknown as typeof Event;
    const health = installPageHealth(w);
    w.dispatchEvent(new Ev("error"));
    w.dispatchEvent(new Ev("unhandledrejection"));
    w.dispatchEvent(new Ev("unhandledrejection"));
    w.document.dispatchEvent(new Ev("securitypolicyviolation"));
    expect({ ...health }).toEqual({ errors: 1, rejections: 2, cspViolations: 1 });
    const g = (w as unknown as { __ORVANTA_PAGE_HEALTH__: typeof health }).__ORVANTA_PAGE_HEALTH__;
    expect(g).toBe(health);
    expect(() => {
      (w as unknown as Record<string, unknown>).__ORVANTA_PAGE_HEALTH__ = { errors: 0 };
    }).toThrow();
    expect(() => {
      (health as unknown as Record<string, number>).errors = 0;
    }).toThrow();
    expect(health.errors).toBe(1);
  });
});
