import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { initialData, useAppStore } from "../src/store";

// jsdom lays nothing out and has no scrolling of its own; the page's calls
// are watched through this stand-in.
Element.prototype.scrollIntoView = vi.fn();

beforeEach(() => {
  vi.mocked(Element.prototype.scrollIntoView).mockClear();
  window.localStorage.clear();
  window.sessionStorage.clear();
  useAppStore.setState(initialData());
});

afterEach(() => {
  cleanup();
});
