// Writes the first view, drawn by the server build of the page
// (src/prerender.tsx), into the built entry document's root element, and
// has the document fetch the fonts that view draws with together with its
// style sheet.
import { readFile, rm, writeFile } from "node:fs/promises";

const ROOT = '<div id="root"></div>';
const entry = new URL("./dist/index.html", import.meta.url);
const server = new URL("./dist-ssr/prerender.js", import.meta.url);

const { render, fontsForFirstView } = await import(server.href);
let html = await readFile(entry, "utf8");
if (!html.includes(ROOT)) throw new Error("the entry document has no empty root element");
const view = render();
html = html.replace(ROOT, `<div id="root">${view}</div>`);

const sheet = /<link rel="stylesheet"[^>]*href="([^"]+)"[^>]*>/.exec(html);
if (!sheet) throw new Error("the entry document has no style sheet");
const css = await readFile(new URL(`./dist${sheet[1]}`, import.meta.url), "utf8");
const fonts = fontsForFirstView(css, view);
if (fonts.length === 0) throw new Error("the first view draws with none of the style sheet's fonts");
const preloads = fonts.map((url) => `\n    <link rel="preload" as="font" crossorigin href="${url}">`).join("");
html = html.replace(sheet[0], sheet[0] + preloads);
await writeFile(entry, html);
await rm(new URL("./dist-ssr/", import.meta.url), { recursive: true, force: true });
