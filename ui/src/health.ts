// The page's own health figures, read by the end-to-end tests: uncaught errors, unhandled
// promise rejections and content-security violations since the page loaded. The global is
// read-only: the page cannot reset or overwrite what it counts.
export interface PageHealth {
  readonly errors: number;
  readonly rejections: number;
  readonly cspViolations: number;
}

export function installPageHealth(target: Window = window): PageHealth {
  const counts = { errors: 0, rejections: 0, cspViolations: 0 };
  target.addEventListener("error", () => {
    counts.errors += 1;
  });
  target.addEventListener("unhandledrejection", () => {
    counts.rejections += 1;
  });
  target.document.addEventListener("securitypolicyviolation", () => {
    counts.cspViolations += 1;
  });
  const view: PageHealth = Object.freeze({
    get errors() {
      return counts.errors;
    },
    get rejections() {
      return counts.rejections;
    },
    get cspViolations() {
      return counts.cspViolations;
    },
  });
  Object.defineProperty(target, "__ORVANTA_PAGE_HEALTH__", { value: view, writable: false, configurable: false });
  return view;
}
