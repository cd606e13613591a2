// Builds the page into dist/: index.html, one script, one style sheet and the font files.
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

/** The font files the first paint draws with: English text in Inter and Space Grotesk. */
const FIRST_PAINT_FONTS = [/^assets\/inter-latin-wght-normal-[^/]+\.woff2$/, /^assets\/space-grotesk-latin-wght-normal-[^/]+\.woff2$/];

/**
 * Asks for the first paint's fonts from the page's head, so they download alongside the script and style
 * sheet instead of only once the first layout finds text that needs them.
 */
function preloadFirstPaintFonts(): Plugin {
  return {
    name: "zelm-preload-first-paint-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const files = Object.keys(context.bundle ?? {});
        return FIRST_PAINT_FONTS.map((pattern) => {
          const file = files.find((name) => pattern.test(name));
          if (file === undefined) throw new Error(`the build has no font file matching ${pattern}`);
          return {
            tag: "link",
            attrs: { rel: "preload", href: `./${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head" as const,
          };
        });
      },
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [preloadFirstPaintFonts()],
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
  },
});
