import { act } from "@testing-library/react";
import { hydrateRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { App } from "../src/components/App";
import { fontsForFirstView, render } from "../src/prerender";
import { installFakeShell } from "./fakeShell";

// The entry document holds the first view drawn at build time; the script
// must take it over as it stands, or the first paint would be redrawn.
it("the built first view is the drop view, and the page takes it over without redrawing", async () => {
  const markup = render();
  const container = document.createElement("div");
  container.innerHTML = markup;
  document.body.appendChild(container);
  expect(container.querySelector("h1")?.textContent).toBe("Soltá tus archivos o carpetas");
  const title = container.querySelector("h1");

  installFakeShell();
  const recoverable = vi.fn();
  const root = await act(async () => hydrateRoot(container, <App />, { onRecoverableError: recoverable }));
  expect(recoverable).not.toHaveBeenCalled();
  expect(container.querySelector("h1")).toBe(title);
  act(() => root.unmount());
  container.remove();
});

// The entry document fetches, along with its style sheet, the fonts its first
// view is drawn with: every face without a range, and the pieces of a face
// whose range holds one of the view's characters.
it("the fonts fetched with the first view are those its text falls in", () => {
  const css =
    "@font-face{font-family:Sans;font-display:swap;src:url(/assets/sans-latin.woff2)format(\"woff2\");unicode-range:U+??,U+131}" +
    "@font-face{font-family:Sans;src:url(/assets/sans-cyrillic.woff2);unicode-range:U+400-45F}" +
    "@font-face{font-family:Sans;src:url(/assets/sans-greek.woff2);unicode-range:U+3B?}" +
    "@font-face {\n  font-family: Mono;\n  src: url('/assets/mono.ttf') format('truetype');\n}" +
    "@font-face{font-family:Unused;src:url(/assets/sans-latin.woff2);unicode-range:U+0-7F}" +
    ".a{color:red}";
  const cases: [string, string[]][] = [
    ["<p>Soltá</p>", ["/assets/sans-latin.woff2", "/assets/mono.ttf"]],
    ["<p title=\"Ѐ\">&#x3bb;</p>", ["/assets/sans-greek.woff2", "/assets/mono.ttf"]],
    ["<p>&#1040;&amp;</p>", ["/assets/sans-latin.woff2", "/assets/sans-cyrillic.woff2", "/assets/mono.ttf"]],
    ["", ["/assets/mono.ttf"]],
  ];
  for (const [markup, fonts] of cases) expect(fontsForFirstView(css, markup)).toEqual(fonts);
  expect(fontsForFirstView(css, render())).toContain("/assets/sans-latin.woff2");
});
