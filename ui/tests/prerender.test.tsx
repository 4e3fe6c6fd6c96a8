import { act } from "@testing-library/react";
import { hydrateRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { App } from "../src/components/App";
import { render } from "../src/prerender";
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
