// The beat of the page's endless animations (pulse-dot and breathe, see styles/index.css): the
// root's data-beat is "0" on the even seconds of the document's time and "1" on the odd ones,
// set once a second, on the second, while the page is shown. Every element of those
// animations takes its frame from it, so all change in one repaint a second, and between the
// seconds nothing in the page is awake. While the page is hidden the beat stops; shown again,
// it takes up the current second at once.
const STEP_MS = 1000;

export function installAnimationBeat(doc: Document = document, now: () => number = () => performance.now()): void {
  const root = doc.documentElement;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const step = () => {
    timer = undefined;
    if (doc.visibilityState === "hidden") return;
    const t = now();
    const beat = String(Math.floor(t / STEP_MS) % 2);
    if (root.getAttribute("data-beat") !== beat) root.setAttribute("data-beat", beat);
    // A millisecond past the next second, so that the frame set is the one beginning on it.
    timer = setTimeout(step, STEP_MS - (t % STEP_MS) + 1);
  };

  doc.addEventListener("visibilitychange", () => {
    clearTimeout(timer);
    step();
  });
  step();
}
