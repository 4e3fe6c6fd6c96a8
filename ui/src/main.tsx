import { hydrateRoot } from "react-dom/client";
import "./styles.css";
import { App } from "./components/App";

// The built entry document already holds the first view (prerender.tsx).
hydrateRoot(document.getElementById("root")!, <App />);
