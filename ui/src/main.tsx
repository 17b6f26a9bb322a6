import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { App } from "./screens/App";
import { installPageHealth } from "./health";
import { installAnimationBeat } from "./ui/beat";

installPageHealth();
installAnimationBeat();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
