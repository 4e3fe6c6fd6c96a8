import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { GLOSS_FONT_FOLDER, glossFont } from "./gloss-font";

// The fonts come from packages that name their files after the weight; the
// built page names them after the face, as the shell's asset table expects.
const FONT_FILE_NAMES: Record<string, string> = {
  "Archivo_800ExtraBold.ttf": "Archivo-ExtraBold",
  "JetBrainsMono_500Medium.ttf": "JetBrainsMono-Medium",
  "JetBrainsMono_700Bold.ttf": "JetBrainsMono-Bold",
};

export default defineConfig({
  plugins: [glossFont(), react(), tailwindcss()],
  base: "/",
  resolve: { alias: { "@gloss-font": GLOSS_FONT_FOLDER } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every font stays a file of its own: nothing is inlined into the style sheet.
    assetsInlineLimit: 0,
    // One script, no chunks: the preload helper would be dead weight.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const original = asset.originalFileNames?.[0]?.split("/").pop() ?? asset.names?.[0] ?? "";
          const face = FONT_FILE_NAMES[original];
          return face ? `assets/${face}-[hash][extname]` : "assets/[name]-[hash][extname]";
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    css: false,
  },
});
