// The page's endless animations (pulse-dot, breathe) step through a few frames a second, and
// each frame costs a repaint of the window. Started whenever its element appeared, each would
// repaint on a beat of its own; every one is put on the document timeline's origin instead, so
// that their frames fall on one grid and come in the same repaint.
export function installAnimationBeat(doc: Document = document): void {
  doc.addEventListener(
    "animationstart",
    (e) => {
      const target = e.target;
      if (!(target instanceof Element) || typeof target.getAnimations !== "function") return;
      for (const a of target.getAnimations()) {
        const css = a as CSSAnimation;
        if (css.animationName === e.animationName && a.effect?.getTiming().iterations === Infinity) {
          a.startTime = 0;
        }
      }
    },
    true,
  );
}
