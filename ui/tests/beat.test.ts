import { describe, expect, it } from "vitest";
import { installAnimationBeat } from "../src/ui/beat";

// An element's running animations as the page sees them: only what the beat reads and sets.
function animated(...anims: { name: string; iterations: number; startTime: number }[]) {
  const el = document.createElement("span");
  const list = anims.map((a) => ({
    animationName: a.name,
    startTime: a.startTime as number | null,
    effect: { getTiming: () => ({ iterations: a.iterations }) },
  }));
  Object.assign(el, { getAnimations: () => list });
  document.body.appendChild(el);
  const start = (name: string) => el.dispatchEvent(Object.assign(new Event("animationstart", { bubbles: true }), { animationName: name }));
  return { list, start };
}

describe("the animation beat", () => {
  it("puts endless animations on the timeline's origin and leaves finite ones alone", () => {
    installAnimationBeat(document);
    const { list, start } = animated(
      { name: "pulse-dot", iterations: Infinity, startTime: 1234 },
      { name: "banner-flash", iterations: 2, startTime: 1234 },
      { name: "breathe", iterations: Infinity, startTime: 999 },
    );
    start("pulse-dot");
    start("breathe");
    // A finite flash started now must play now: put on the origin it would be long over.
    start("banner-flash");
    expect(list.map((a) => a.startTime)).toEqual([0, 1234, 0]);
  });
});
