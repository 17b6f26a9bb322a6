import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { resetAuthStore } from "../src/stores/auth";
import { resetNodeStore } from "../src/stores/node";
import { resetShellStore } from "../src/stores/shell";
import { resetUpdateStore } from "../src/stores/update";
import { resetEngineInstallsStore } from "../src/stores/engineInstalls";
import { resetConfigStore } from "../src/stores/config";
import { resetEarningsStore } from "../src/stores/earnings";
import { resetPageStart } from "../src/screens/start";

// Every test starts from a fresh page: no rendered tree, stores at their start, no timers,
// no subscriptions, no bridge.
afterEach(() => {
  cleanup();
  resetPageStart();
  resetAuthStore();
  resetNodeStore();
  resetShellStore();
  resetUpdateStore();
  resetEngineInstallsStore();
  resetConfigStore();
  resetEarningsStore();
  delete window.__ORVANTA__;
});
