import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Fonts keep a short, stable stem ("spacegrotesk-400-latin") before their hash.
function assetName(name: string | undefined): string {
  const m = /^(space-grotesk|jetbrains-mono)-latin-(\d+)-normal\.woff2$/.exec(name ?? "");
  if (m) return `assets/${m[1].replace("-", "")}-${m[2]}-latin-[hash][extname]`;
  return "assets/[name]-[hash][extname]";
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    // Every asset is a file of its own: the page's policy refuses nothing from data: for
    // fonts, but one place for every font keeps the set of files exact.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        assetFileNames: (info) => assetName(info.names?.[0]),
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // Fake timers make the tests fast; a loaded two-core machine still needs room.
    testTimeout: 60_000,
  },
});
