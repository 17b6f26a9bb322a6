import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialNodeData, useNodeStore, wireNodeEvents } from "../src/stores/node";
import type { NodeData } from "../src/stores/node";
import type { CatalogModelInfo, EngineStatus, EventName, Events, NodeStatus } from "../src/native";
import { installBridge } from "./fakeBridge";
import { catalogAnswer } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const node = () => useNodeStore.getState();
let b: FakeBridge;

const row = (name: string, engineType: string): CatalogModelInfo => ({
  name,
  description: "",
  productCode: "",
  engineType,
  files: [],
  needsDownload: false,
  sizeMb: 0,
  minVramMb: null,
  localExists: true,
  loaded: false,
  prices: [],
  fit: null,
  refused: null,
  refusedKind: null,
});
const engine = (engineType: string, installed: boolean): EngineStatus => ({
  engineType,
  displayName: engineType.toUpperCase(),
  installed,
  version: null,
  buildNo: null,
  latestVersion: null,
  latestBuildNo: null,
  path: "",
  autoManaged: false,
  running: false,
  refused: null,
});
const STATUS: NodeStatus = {
  active_tasks: 2,
  effective_concurrency: 4,
  external_load_paused: true,
  llama_status: "ready",
  loaded_engines: [{ activeTasks: 2, effectiveConcurrency: 4, engineType: "llama_cpp", launchConcurrency: 4, model: "m", port: 8090 }],
  loaded_model: "m",
  node_id: 42,
  ws_status: "connected",
};
// STATUS as the store holds it.
const STORED: Partial<NodeData> = {
  activeTasks: 2,
  effectiveConcurrency: 4,
  externalLoadPaused: true,
  llamaStatus: "ready",
  loadedEngines: STATUS.loaded_engines,
  loadedModel: "m",
  nodeId: 42,
  wsStatus: "connected",
};
const VERDICTS: Partial<NodeData> = {
  registerError: "r",
  registerCode: "CLIENT_VERSION_OUTDATED",
  registerDetail: "d",
  evictedError: "e",
  evictedCode: "ADMIN_FORCE_OFFLINE",
  evictedDetail: "d",
  recoveryAttempt: 3,
  recoveryFailedMessage: "f",
};

beforeEach(() => {
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("event wiring", () => {
  const ORDER: EventName[] = [
    "ws-status-changed",
    "node-id-changed",
    "register-rejected",
    "node-evicted",
    "recovery-progress",
    "recovery-failed",
    "self-probe-finished",
    "concurrency-mode-changed",
    "external-load-changed",
    "model-status-changed",
    "download-progress",
    "model-probe-ack",
    "config-saved",
  ];

  it("subscribes to the thirteen events in order, reading the mode between the seventh and the eighth", async () => {
    const order: string[] = [];
    const listen = b.listen.bind(b);
    b.listen = (event, handler) => {
      order.push(event);
      return listen(event, handler);
    };
    const invoke = b.invoke.bind(b);
    b.invoke = (cmd, args) => {
      order.push(cmd);
      return invoke(cmd, args);
    };
    await wireNodeEvents();
    expect(order).toEqual([...ORDER.slice(0, 7), "get_concurrency_mode", ...ORDER.slice(7)]);
    await wireNodeEvents();
    for (const e of ORDER) expect(b.listenerCount(e)).toBe(1);
  });

  it("the start-up read of the mode sets it, a failure is ignored", async () => {
    b.answer("get_concurrency_mode", "full");
    await wireNodeEvents();
    await vi.waitFor(() => expect(node().concurrencyMode).toBe("full"));
  });

  type Case = [string, Partial<NodeData>, EventName, unknown, Partial<NodeData>];
  const cases: Case[] = [
    ["ws status", {}, "ws-status-changed", { status: "connecting" }, { wsStatus: "connecting" }],
    ["node id clears verdicts", VERDICTS, "node-id-changed", { node_id: 7 }, {
      nodeId: 7, registerError: null, registerCode: null, registerDetail: null, evictedError: null,
      evictedCode: null, evictedDetail: null, recoveryAttempt: null, recoveryFailedMessage: null }],
    ["node went offline", { nodeId: 7 }, "node-id-changed", { node_id: null }, { nodeId: null }],
    ["register rejected, code and detail absent", VERDICTS, "register-rejected", { message: "版本过低" },
      { registerError: "版本过低", registerCode: null, registerDetail: null }],
    ["node evicted", {}, "node-evicted", { message: "m", code: "ADMIN_FORCE_OFFLINE", detail: "x" },
      { evictedError: "m", evictedCode: "ADMIN_FORCE_OFFLINE", evictedDetail: "x" }],
    ["recovery progress", { recoveryFailedMessage: "f" }, "recovery-progress", { attempt: 2 },
      { recoveryAttempt: 2, recoveryFailedMessage: null }],
    ["recovery failed", { recoveryAttempt: 5 }, "recovery-failed", { message: "gave up" },
      { recoveryAttempt: null, recoveryFailedMessage: "gave up" }],
    ["self probe", { selfProbes: { other: { ok: false } } }, "self-probe-finished",
      { model: "m", ok: true, firstTokenMs: 120, tokPerSec: 33.5 },
      { selfProbes: { other: { ok: false }, m: { ok: true, firstTokenMs: 120, tokPerSec: 33.5 } } }],
    ["mode full", {}, "concurrency-mode-changed", { mode: "full" }, { concurrencyMode: "full", modeUnsaved: false }],
    ["mode in effect but not saved", {}, "concurrency-mode-changed", { mode: "full", saved: false },
      { concurrencyMode: "full", modeUnsaved: true }],
    ["a later saved switch clears the unsaved mark", { concurrencyMode: "full", modeUnsaved: true },
      "concurrency-mode-changed", { mode: "idle" }, { concurrencyMode: "idle", modeUnsaved: false }],
    ["any other mode is idle", { concurrencyMode: "full" }, "concurrency-mode-changed", { mode: "FULL" },
      { concurrencyMode: "idle" }],
    ["external load", {}, "external-load-changed", { paused: true }, { externalLoadPaused: true }],
    ["model error with model", {}, "model-status-changed", { model: "m", status: "error", message: "崩溃" },
      { error: "[m] 崩溃" }],
    ["model error without model", {}, "model-status-changed", { status: "error", message: "崩溃" }, { error: "崩溃" }],
    ["model error with empty model", {}, "model-status-changed", { model: "", status: "error", message: "崩溃" },
      { error: "崩溃" }],
    ["model error without message", { error: "old" }, "model-status-changed", { model: "m", status: "error", message: "" },
      { error: "old" }],
    ["probe ack keeps the whole payload", {}, "model-probe-ack",
      { model: "m", passed: false, message: "x", code: "C", detail: null },
      { modelProbeStates: { m: { model: "m", passed: false, message: "x", code: "C", detail: null } } }],
  ];
  it.each(cases)("%s", async (_n, before, event, payload, after) => {
    useNodeStore.setState(before);
    await wireNodeEvents();
    b.emit(event, payload as Events[typeof event]);
    expect(node()).toMatchObject(after);
  });

  it.each([
    ["model-status-changed", { model: "m", status: "loaded" }, ["get_node_status", "list_model_catalog"]],
    ["model-status-changed", { reload: true }, ["get_node_status", "list_model_catalog"]],
    ["model-status-changed", { model: "m", status: "error", message: "" }, ["get_node_status", "list_model_catalog"]],
    ["download-progress", { engineType: "llama_cpp", percent: 100, stage: "done" }, ["get_engine_statuses", "list_model_catalog"]],
    ["download-progress", { engineType: "llama_cpp", percent: 40, stage: "downloading" }, []],
  ] as const)("%s %j refreshes %j", async (event, payload, cmds) => {
    await wireNodeEvents();
    b.calls = [];
    b.emit(event, payload as Events[typeof event]);
    const called = b.commandsCalled().filter((c) => c !== "get_node_info");
    for (const c of cmds) expect(called).toContain(c);
    if (cmds.length === 0) expect(called).toEqual([]);
  });
});

describe("actions", () => {
  it("loadModel rethrows the very value load_model rejected with and clears its pending entry", async () => {
    const err = { message: "显存不足" };
    const held = b.hold("load_model");
    const p = node().loadModel("m", [{ role: "model", filename: "m.gguf" }], "llama_cpp");
    expect(node().pendingModels).toEqual({ m: "loading" });
    expect(b.callsOf("load_model")[0].args).toEqual({
      modelName: "m",
      modelFiles: [{ role: "model", filename: "m.gguf" }],
      engineType: "llama_cpp",
    });
    held[0].reject(err);
    await expect(p).rejects.toBe(err);
    expect(node()).toMatchObject({ error: "显存不足", pendingModels: {} });
  });

  it("loadModel waits for both refreshes, whose failures are ignored", async () => {
    b.reject("get_node_status", "x").answer("list_model_catalog", catalogAnswer([row("m", "llama_cpp")]));
    await node().loadModel("m", [], "llama_cpp");
    expect(node()).toMatchObject({ error: null, pendingModels: {}, models: [row("m", "llama_cpp")] });
  });

  it("unloadModel forgets the model's verdicts on success and does not reject on failure", async () => {
    useNodeStore.setState({
      modelProbeStates: { m: { model: "m", passed: true }, n: { model: "n", passed: true } },
      selfProbes: { m: { ok: true }, n: { ok: true } },
    });
    await node().unloadModel("m");
    expect(node().modelProbeStates).toEqual({ n: { model: "n", passed: true } });
    expect(node().selfProbes).toEqual({ n: { ok: true } });
    b.reject("unload_model", { message: "卸载失败" });
    await expect(node().unloadModel("n")).resolves.toBeUndefined();
    expect(node()).toMatchObject({ error: "卸载失败", pendingModels: {}, selfProbes: { n: { ok: true } } });
  });

  it("stopNode clears verdicts, probes and loaded engines at once", async () => {
    useNodeStore.setState({ ...VERDICTS, selfProbes: { m: { ok: true } }, loadedEngines: STORED.loadedEngines });
    await node().stopNode();
    expect(node()).toMatchObject({
      ...Object.fromEntries(Object.keys(VERDICTS).map((k) => [k, null])),
      selfProbes: {},
      loadedEngines: [],
      stoppingNode: false,
    });
    expect(b.commandsCalled()).toEqual(["stop_node"]);
  });

  it.each([
    ["stopNode", "stop_node", "stoppingNode"],
    ["retryRegister", "retry_register", "registerRetrying"],
  ] as const)("%s failing sets error, keeps state and clears its flag", async (action, cmd, flag) => {
    useNodeStore.setState({ ...VERDICTS, loadedEngines: STORED.loadedEngines });
    b.reject(cmd, { message: "失败" });
    await expect(node()[action]()).resolves.toBeUndefined();
    expect(node()).toMatchObject({ ...VERDICTS, error: "失败", [flag]: false });
    expect(node().loadedEngines).toHaveLength(1);
  });

  it("refreshStatus merges every key, then the node record; its own failure rejects and changes nothing", async () => {
    b.answer("get_node_status", STATUS).answer("get_node_info", { status: "online", lastHeartbeatAt: null });
    await node().refreshStatus();
    expect(node()).toMatchObject({ ...STORED, nodeInfo: { status: "online", lastHeartbeatAt: null } });
    b.reject("get_node_status", "x");
    await expect(node().refreshStatus()).rejects.toBe("x");
    expect(node()).toMatchObject(STORED);
  });

  it("a poll that brings nothing new leaves the store as it was; a changed value replaces only itself", async () => {
    const info = { status: "online", lastHeartbeatAt: null };
    b.answer("get_node_status", structuredClone(STATUS)).answer("get_node_info", structuredClone(info));
    await node().refreshStatus();
    const before = node();
    let notified = 0;
    const off = useNodeStore.subscribe(() => notified++);
    b.answer("get_node_status", structuredClone(STATUS)).answer("get_node_info", structuredClone(info));
    await node().refreshStatus();
    expect(node()).toBe(before);
    expect(notified).toBe(0);
    b.answer("get_node_status", { ...structuredClone(STATUS), active_tasks: 7 });
    await node().refreshStatus();
    off();
    expect(node().activeTasks).toBe(7);
    expect(node().loadedEngines).toBe(before.loadedEngines);
    expect(node().nodeInfo).toBe(before.nodeInfo);
  });

  it("a poll out while an event came keeps the event's value of that key and takes the rest", async () => {
    await wireNodeEvents();
    // The poll read the link still connecting, no node id yet, no pause; the events after it
    // came first.
    const held = b.hold("get_node_status");
    const poll = node().refreshStatus();
    b.emit("ws-status-changed", { status: "connected" });
    b.emit("node-id-changed", { node_id: 42 });
    b.emit("external-load-changed", { paused: true });
    held[0].resolve({ ...structuredClone(STATUS), ws_status: "connecting", node_id: null, external_load_paused: false,
      active_tasks: 5 });
    await poll;
    expect(node()).toMatchObject({ wsStatus: "connected", nodeId: 42, externalLoadPaused: true, activeTasks: 5 });
    // The next poll, with no event while it was out, sets every key again.
    b.answer("get_node_status", { ...structuredClone(STATUS), ws_status: "disconnected" });
    await node().refreshStatus();
    expect(node().wsStatus).toBe("disconnected");
  });

  it("a failing node record leaves the status merged", async () => {
    b.answer("get_node_status", STATUS).reject("get_node_info", { message: "x" });
    await node().refreshStatus();
    expect(node()).toMatchObject({ ...STORED, nodeInfo: null });
  });

  it("refreshModels and refreshEngineStatuses keep old values on failure and recompute missing engines", async () => {
    b.answer("list_model_catalog", catalogAnswer([row("a", "sd_cpp"), row("b", "llama_cpp")])).answer("get_engine_statuses", [
      engine("llama_cpp", false),
      engine("sd_cpp", true),
    ]);
    await node().refreshModels();
    await vi.waitFor(() => expect(node().missingEngines).toEqual([{ engineType: "llama_cpp", displayName: "LLAMA_CPP" }]));
    b.reject("list_model_catalog", "x").reject("get_engine_statuses", "y");
    await node().refreshModels();
    await node().refreshEngineStatuses();
    expect(node().models).toHaveLength(2);
    expect(node().engines.find((e) => e.engineType === "llama_cpp")).toMatchObject({ installed: false, displayName: "LLAMA_CPP" });
  });

  it.each([
    ["a missing engine refuses and raises the banner", [engine("x", false)], false, 1],
    ["an installed engine", [engine("x", true)], true, 0],
    ["statuses not read yet", [], true, 0],
  ])("ensureEngineReady: %s", (_n, engines, ok, seq) => {
    useNodeStore.setState({ engines });
    expect(node().ensureEngineReady("x")).toBe(ok);
    expect(node().installBannerFlashes).toBe(seq);
  });

  it.each([
    ["refreshMachineMetrics", "get_machine_metrics", "machineMetrics"],
    ["refreshInferenceStats", "get_inference_stats", "inferenceStats"],
    ["refreshProductDict", "get_remote_config", "productDict"],
  ] as const)("%s keeps the old value on failure", async (action, cmd, field) => {
    useNodeStore.setState({ [field]: "old" } as Partial<NodeData>);
    b.reject(cmd, "x");
    await node()[action]();
    expect(node()[field]).toBe("old");
  });

  it("refreshProductDict stores the products, an empty list when there are none", async () => {
    b.on("get_remote_config", () => ({ products: [{ code: "c", displayName: "C" }] }) as never);
    await node().refreshProductDict();
    expect(node().productDict).toEqual([{ code: "c", displayName: "C" }]);
    b.on("get_remote_config", () => ({}) as never);
    await node().refreshProductDict();
    expect(node().productDict).toEqual([]);
  });

  it("switchConcurrencyMode: the current mode calls nothing; success lasts 5 s; failure goes to modeError", async () => {
    vi.useFakeTimers();
    await node().switchConcurrencyMode("idle");
    expect(b.calls).toEqual([]);
    expect(node()).toMatchObject({ modeSwitching: false, modeSwitchSuccess: false });

    await node().switchConcurrencyMode("full");
    expect(b.callsOf("switch_concurrency_mode_cmd")[0].args).toEqual({ mode: "full" });
    expect(node()).toMatchObject({ concurrencyMode: "full", modeSwitching: false, modeSwitchSuccess: true });
    await vi.advanceTimersByTimeAsync(4_999);
    expect(node().modeSwitchSuccess).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(node().modeSwitchSuccess).toBe(false);

    b.reject("switch_concurrency_mode_cmd", "模式切换失败");
    await node().switchConcurrencyMode("idle");
    expect(node()).toMatchObject({ concurrencyMode: "full", modeSwitching: false, modeError: "模式切换失败", error: null });
  });

  it("starts from the declared initial values", () => {
    expect(node()).toMatchObject(initialNodeData);
  });
});
