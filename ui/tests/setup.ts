import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { initialData, useAppStore } from "../src/store";

beforeEach(() => {
  window.localStorage.clear();
  useAppStore.setState(initialData());
});

afterEach(() => {
  cleanup();
});
