// Writes the first view, drawn by the server build of the page
// (src/prerender.tsx), into the built entry document's root element.
import { readFile, rm, writeFile } from "node:fs/promises";

const ROOT = '<div id="root"></div>';
const entry = new URL("./dist/index.html", import.meta.url);
const server = new URL("./dist-ssr/prerender.js", import.meta.url);

const { render } = await import(server.href);
const html = await readFile(entry, "utf8");
if (!html.includes(ROOT)) throw new Error("the entry document has no empty root element");
await writeFile(entry, html.replace(ROOT, `<div id="root">${render()}</div>`));
await rm(new URL("./dist-ssr/", import.meta.url), { recursive: true, force: true });
