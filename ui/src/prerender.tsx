// The first view as markup, written into the entry document when the page
// is built: text is on screen with the first paint, before the script has
// been read, and the script then takes the markup over as it stands.
import { renderToString } from "react-dom/server";
import { App } from "./components/App";

export function render(): string {
  return renderToString(<App />);
}
