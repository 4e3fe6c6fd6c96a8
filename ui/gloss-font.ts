// The Japanese glosses would draw as empty boxes on a system without a CJK
// font, and a whole Japanese face is megabytes: the build keeps only the
// characters that the page's own sources hold.
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import subsetFont from "subset-font";
import type { Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const SOURCE_FONT = join(here, "node_modules/@expo-google-fonts/zen-kaku-gothic-new/700Bold/ZenKakuGothicNew_700Bold.ttf");
export const GLOSS_FONT_FOLDER = join(here, "node_modules/.velmarind/gloss-font");
const GLOSS_FONT_FILE = join(GLOSS_FONT_FOLDER, "ZenKakuGothicNew-Bold.ttf");

// Kana, CJK symbols and ideographs, full-width forms: what the glosses use.
const JAPANESE = /[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/gu;

async function sourceFiles(folder: string): Promise<string[]> {
  const entries = await readdir(folder, { withFileTypes: true });
  const nested = await Promise.all(
    entries.map((entry) => {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) return sourceFiles(path);
      return Promise.resolve(/\.(ts|tsx)$/.test(entry.name) ? [path] : []);
    }),
  );
  return nested.flat();
}

export async function glossCharacters(folder: string): Promise<string> {
  const found = new Set<string>();
  for (const file of await sourceFiles(folder)) {
    for (const match of (await readFile(file, "utf8")).matchAll(JAPANESE)) found.add(match[0]);
  }
  return [...found].sort().join("");
}

export function glossFont(): Plugin {
  return {
    name: "velmarind-gloss-font",
    async buildStart() {
      const text = await glossCharacters(join(here, "src"));
      const subset = await subsetFont(await readFile(SOURCE_FONT), text, {
        targetFormat: "truetype",
        // Copyright, names and the licence travel with the font (SIL OFL).
        preserveNameIds: [0, 1, 2, 3, 4, 5, 6, 13, 14],
      });
      await mkdir(GLOSS_FONT_FOLDER, { recursive: true });
      await writeFile(GLOSS_FONT_FILE, subset);
    },
  };
}
