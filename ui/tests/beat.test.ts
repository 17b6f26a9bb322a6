import { afterEach, describe, expect, it, vi } from "vitest";
import { installAnimationBeat } from "../src/ui/beat";

// A document of its own (listeners do not outlive a test), with a clock the test moves.
function page(startAt: number) {
  const doc = document.implementation.createHTMLDocument("beat");
  const clock = { t: startAt };
  let visibility: DocumentVisibilityState = "visible";
  Object.defineProperty(doc, "visibilityState", { get: () => visibility });
  installAnimationBeat(doc, () => clock.t);
  return {
    beat: () => doc.documentElement.getAttribute("data-beat"),
    advance(ms: number) {
      clock.t += ms;
      vi.advanceTimersByTime(ms);
    },
    setVisibility(v: DocumentVisibilityState) {
      visibility = v;
      doc.dispatchEvent(new Event("visibilitychange"));
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the animation beat", () => {
  it("shows the even seconds as 0 and the odd ones as 1, turning on the second", () => {
    vi.useFakeTimers();
    const p = page(1234);
    expect(p.beat()).toBe("1");
    p.advance(765); // 1999
    expect(p.beat()).toBe("1");
    p.advance(2); // 2001
    expect(p.beat()).toBe("0");
    p.advance(1000);
    expect(p.beat()).toBe("1");
    expect(vi.getTimerCount()).toBe(1); // one timer, whatever the page shows
  });

  it("sleeps while the page is hidden and takes up the current second when shown", () => {
    vi.useFakeTimers();
    const p = page(500);
    expect(p.beat()).toBe("0");
    p.setVisibility("hidden");
    expect(vi.getTimerCount()).toBe(0);
    p.advance(5000); // 5500: an odd second, unseen
    expect(p.beat()).toBe("0");
    p.setVisibility("visible");
    expect(p.beat()).toBe("1");
    p.advance(501);
    expect(p.beat()).toBe("0");
    expect(vi.getTimerCount()).toBe(1);
  });
});
