// The page's own stylesheet, built by Tailwind for the classes in the document now, as plain
// rules: what a test checks of an element's look without a layout engine.
import { readFileSync } from "node:fs";
import path from "node:path";
import { compile } from "@tailwindcss/node";

// Tailwind's cascade layers, unwrapped: happy-dom leaves out every rule inside "@layer".
function withoutLayers(css: string): string {
  let out = css.replace(/@layer [\w, -]+;/g, "");
  for (;;) {
    const m = /@layer [\w-]+\s*\{/.exec(out);
    if (!m) return out;
    let depth = 1;
    let i = m.index + m[0].length;
    for (; depth > 0; i++) depth += out[i] === "{" ? 1 : out[i] === "}" ? -1 : 0;
    out = out.slice(0, m.index) + out.slice(m.index + m[0].length, i - 1) + out.slice(i);
  }
}

export async function pageStyleRules(): Promise<CSSStyleRule[]> {
  const base = path.resolve(__dirname, "../src/styles");
  const compiler = await compile(readFileSync(path.join(base, "index.css"), "utf8"), { base, onDependency: () => {} });
  const classes = new Set<string>();
  for (const e of document.querySelectorAll("*")) for (const c of e.classList) classes.add(c);
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(withoutLayers(compiler.build([...classes])));
  return [...sheet.cssRules].filter((r): r is CSSStyleRule => "selectorText" in r);
}

// The value of an inherited property at `el`: from the nearest of it and its ancestors that a
// rule gives one, "" when none does.
export function inherited(rules: readonly CSSStyleRule[], el: Element, property: string): string {
  for (let node: Element | null = el; node; node = node.parentElement) {
    const at = node;
    const values = rules
      .filter((r) => {
        try {
          return at.matches(r.selectorText);
        } catch {
          return false;
        }
      })
      .map((r) => r.style.getPropertyValue(property))
      .filter(Boolean);
    if (values.length > 0) return values[values.length - 1];
  }
  return "";
}
