// The first view as markup, written into the entry document when the page
// is built: text is on screen with the first paint, before the script has
// been read, and the script then takes the markup over as it stands.
import { renderToString } from "react-dom/server";
import { App } from "./components/App";

export function render(): string {
  return renderToString(<App />);
}

type CodeRange = [number, number];

// "U+0-FF, U+131, U+4??" as ranges of code points.
function parseUnicodeRange(value: string): CodeRange[] {
  return value.split(",").flatMap((part): CodeRange[] => {
    const item = part.trim().replace(/^u\+/i, "");
    if (item === "") return [];
    if (item.includes("?")) {
      return [[parseInt(item.replaceAll("?", "0"), 16), parseInt(item.replaceAll("?", "f"), 16)]];
    }
    const [low, high = low] = item.split("-");
    return [[parseInt(low, 16), parseInt(high, 16)]];
  });
}

function textOf(markup: string): string {
  const entities: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };
  return markup
    .replace(/<[^>]*>/g, "")
    .replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] !== "#") return entities[name.toLowerCase()] ?? whole;
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    });
}

// The font files of the style sheet that the first view's text falls in:
// each face without a unicode-range, and each whose range holds one of the
// view's characters. Fetched along with the style sheet, they are there
// when the view is first laid out, so it is drawn once and with its own
// faces, without looking for stand-ins among the system's fonts meanwhile.
export function fontsForFirstView(css: string, markup: string): string[] {
  const characters = [...new Set(textOf(markup))].map((character) => character.codePointAt(0)!);
  const files: string[] = [];
  for (const [, body] of css.matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const url = /src\s*:[^;]*?url\(\s*["']?([^"')]+)["']?\s*\)/.exec(body)?.[1];
    if (url === undefined || files.includes(url)) continue;
    const range = /unicode-range\s*:\s*([^;]+)/.exec(body)?.[1];
    const ranges = range === undefined ? undefined : parseUnicodeRange(range);
    if (ranges === undefined || characters.some((code) => ranges.some(([low, high]) => code >= low && code <= high))) {
      files.push(url);
    }
  }
  return files;
}
