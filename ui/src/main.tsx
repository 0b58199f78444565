import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { HashRouter } from "react-router";
import { App } from "./app/App";
import { ConnectionProvider } from "./features/connection/ConnectionProvider";
import { SubscriptionProvider } from "./features/subscription/SubscriptionProvider";
import "./styles/index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <HashRouter>
      <ConnectionProvider>
        <SubscriptionProvider>
          <App />
        </SubscriptionProvider>
      </ConnectionProvider>
    </HashRouter>
  </StrictMode>,
);
