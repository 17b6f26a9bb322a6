import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import HomeSection from "../src/sections/home/HomeSection";
import AccountSection from "../src/sections/account/AccountSection";
import { Sidebar } from "../src/screens/Sidebar";
import { useNodeStore, wireNodeEvents } from "../src/stores/node";
import { useEngineInstallsStore, resetEngineInstallsStore } from "../src/stores/engineInstalls";
import { useShellStore } from "../src/stores/shell";
import type { EngineRow } from "../src/native";
import { installBridge } from "./fakeBridge";
import { catalogAnswer, catalogRow } from "./modelFixtures";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const eng = (model: string): EngineRow => ({ model, engineType: "llama_cpp", activeTasks: 3, effectiveConcurrency: 2, launchConcurrency: 2, port: 8090 });

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge();
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  resetEngineInstallsStore();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const count = (cmd: Parameters<FakeBridge["callsOf"]>[0]) => b.callsOf(cmd).length;

describe("home polling", () => {
  it("reads everything at once, then status every 5 s and statistics with earnings every 30 s; leaving stops all", async () => {
    const { unmount } = render(<HomeSection navigate={() => {}} />);
    await flush();
    for (const c of ["get_node_status", "list_model_catalog", "get_inference_stats", "get_remote_config", "get_earnings_summary", "get_machine_metrics"] as const) {
      expect(count(c), c).toBe(1);
    }
    await advance(5_000);
    expect(count("get_node_status")).toBe(2);
    expect(count("get_machine_metrics")).toBe(2);
    expect(count("get_inference_stats")).toBe(1);
    await advance(25_000);
    expect(count("get_node_status")).toBe(7);
    expect(count("get_inference_stats")).toBe(2);
    expect(count("get_earnings_summary")).toBe(2);
    unmount();
    const before = b.calls.length;
    await advance(120_000);
    expect(b.calls.length).toBe(before);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("models card before the catalog answers", () => {
  const UNREACHABLE = "网络错误: error sending request for url (https://platform.example/orv/supplier-client/models/catalog)";
  const card = () => screen.getByTestId("models-card").textContent ?? "";
  const noClaimOfNone = (text: string) => {
    expect(text).not.toContain("未找到已下载的模型");
    expect(text).not.toMatch(/模型\s*0\s*个/);
  };

  it("says the list cannot be read with the failure, reads again after 5, 10, 20, 40, then every 60 s, and shows the model once it answers", async () => {
    const first = b.hold("list_model_catalog");
    const { unmount } = render(<HomeSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("catalog-unread").textContent).toBe("正在读取模型列表…");
    noClaimOfNone(card());
    first[0].reject(UNREACHABLE);
    await flush();
    expect(card()).toContain("暂时无法读取模型列表");
    expect(card()).toContain(UNREACHABLE);
    noClaimOfNone(card());

    b.reject("list_model_catalog", UNREACHABLE);
    const reads = [1];
    for (const wait of [5_000, 10_000, 20_000, 40_000, 60_000, 60_000]) {
      await advance(wait - 1);
      reads.push(count("list_model_catalog"));
      await advance(1);
      reads.push(count("list_model_catalog"));
    }
    expect(reads).toEqual([1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7]);
    noClaimOfNone(card());

    b.answer("list_model_catalog", catalogAnswer([catalogRow("on-disk", { localExists: true }), catalogRow("remote")]));
    await advance(60_000);
    expect(count("list_model_catalog")).toBe(8);
    expect(screen.queryByTestId("catalog-unread")).toBeNull();
    expect(card()).toMatch(/模型\s*1\s*个/);
    expect(screen.getByTestId("home-model-row").textContent).toContain("on-disk");
    // An answer ends the reads; a later failure keeps the rows and starts them again from 5 s.
    await advance(120_000);
    expect(count("list_model_catalog")).toBe(8);
    b.reject("list_model_catalog", UNREACHABLE);
    await act(() => useNodeStore.getState().refreshModels());
    expect(screen.getByTestId("home-model-row").textContent).toContain("on-disk");
    await advance(5_000);
    expect(count("list_model_catalog")).toBe(10);
    unmount();
    await advance(600_000);
    expect(count("list_model_catalog")).toBe(10);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("reads again at once when the node link reaches the platform", async () => {
    await wireNodeEvents();
    b.reject("list_model_catalog", UNREACHABLE);
    render(<HomeSection navigate={() => {}} />);
    await flush();
    expect(count("list_model_catalog")).toBe(1);
    b.answer("list_model_catalog", catalogAnswer([catalogRow("on-disk", { localExists: true })]));
    act(() => b.emit("ws-status-changed", { status: "connecting" }));
    await flush();
    expect(count("list_model_catalog")).toBe(1);
    act(() => b.emit("ws-status-changed", { status: "connected" }));
    await flush();
    expect(count("list_model_catalog")).toBe(2);
    expect(screen.getByTestId("home-model-row").textContent).toContain("on-disk");
    // The catalog read, the link's next arrival reads nothing more.
    act(() => b.emit("ws-status-changed", { status: "disconnected" }));
    act(() => b.emit("ws-status-changed", { status: "connected" }));
    await flush();
    expect(count("list_model_catalog")).toBe(2);
  });

  it("a failure answering after a newer read's answer leaves no failure standing and no read due", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    const held = b.hold("list_model_catalog");
    const st = useNodeStore.getState();
    const older = st.refreshModels();
    const newer = st.refreshModels();
    held[1].resolve(catalogAnswer([catalogRow("on-disk", { localExists: true })]));
    held[0].reject(UNREACHABLE);
    await act(() => Promise.all([older, newer]));
    expect(useNodeStore.getState().catalogError).toBeNull();
    expect(screen.getByTestId("home-model-row").textContent).toContain("on-disk");
    await advance(60_000);
    expect(count("list_model_catalog")).toBe(3);
  });
});

describe("status card", () => {
  it("a rejected registration shows its box and hint; 重试 only while connected", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() =>
      useNodeStore.setState({
        wsStatus: "disconnected",
        loadedEngines: [eng("q")],
        registerError: "注册被拒绝",
        registerCode: "CLIENT_VERSION_OUTDATED",
        registerDetail: "min 0.5.0",
      }),
    );
    const box = screen.getByTestId("register-box");
    expect(box.textContent).toContain("请升级客户端到最新版本");
    expect(box.textContent).toContain("min 0.5.0");
    expect(screen.getByRole("button", { name: "重试" })).toHaveProperty("disabled", true);
    act(() => useNodeStore.setState({ wsStatus: "connected" }));
    expect(screen.getByRole("button", { name: "重试" })).toHaveProperty("disabled", false);
    // the start-up card stays while the rejection stands
    expect(screen.getByTestId("startup-card")).toBeTruthy();
    expect(screen.getByTestId("status-dot").className).not.toContain("breathe");
  });

  it("an eviction shows the recovery round and the administrator hint", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ evictedError: "管理员下线", evictedCode: "ADMIN_FORCE_OFFLINE", recoveryAttempt: 2 }));
    const box = screen.getByTestId("evicted-box");
    expect(box.textContent).toContain("节点已被平台摘除：管理员下线");
    expect(box.textContent).toContain("自动恢复中·第 2 轮（引擎自检 + 重新注册，成功后自动恢复共享）");
    expect(box.textContent).toContain("已被管理员强制下线");
  });

  it.each([
    ["no verdict", {}, "在线", "NODE #42", "badge-info", "on", "共享中"],
    [
      "a rejected registration",
      { registerError: "客户端版本过低", registerCode: "CLIENT_VERSION_OUTDATED" },
      "注册未通过",
      "NODE #42 · 未上线",
      "badge-danger",
      "fault",
      "未共享：注册未通过",
    ],
    [
      "an eviction",
      { evictedError: "管理员强制下线", evictedCode: "ADMIN_FORCE_OFFLINE", recoveryAttempt: 1 },
      "已被平台摘除",
      "NODE #42 · 已下线",
      "badge-danger",
      "fault",
      "未共享：已被平台摘除",
    ],
    [
      "an eviction whose recovery was rejected",
      { evictedError: "管理员强制下线", registerError: "推理速度未达标", recoveryAttempt: 2 },
      "已被平台摘除",
      "NODE #42 · 已下线",
      "badge-danger",
      "fault",
      "未共享：已被平台摘除",
    ],
  ])("with %s on a live link the headline, the node badge and the sidebar dot agree", async (_name, verdict, headline, badgeText, badgeClass, dotClass, dotTitle) => {
    render(
      <>
        <Sidebar />
        <HomeSection navigate={() => {}} />
      </>,
    );
    await flush();
    act(() => useNodeStore.setState({ wsStatus: "connected", nodeId: 42, ...verdict }));
    expect(screen.getByTestId("status-headline").textContent).toBe(headline);
    const badge = screen.getByTestId("node-badge");
    expect(badge.textContent).toBe(badgeText);
    expect(badge.className).toContain(badgeClass);
    const dot = screen.getByTestId("node-dot");
    expect(dot.className.split(" ")).toContain(dotClass);
    expect(dot.title).toBe(dotTitle);
    const statusDot = screen.getByTestId("status-dot");
    expect(statusDot.className.includes("breathe")).toBe(dotClass === "on");
    expect(statusDot.style.background).toBe(dotClass === "on" ? "var(--success)" : "var(--danger)");
    // the link itself is still told, but not as the headline
    if (dotClass === "fault") expect(screen.getByTestId("status-card").textContent).toContain("连接：在线");
  });

  it("the stop button is a button of the shared look, disabled while stopping", async () => {
    const held = b.hold("stop_node");
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ wsStatus: "connected", loadedEngines: [eng("q")] }));
    fireEvent.click(screen.getByRole("button", { name: "停止共享" }));
    const stop = screen.getByRole("button", { name: "停止中..." });
    expect(stop.className.split(" ")).toEqual(expect.arrayContaining(["btn", "btn-stop"]));
    expect(stop).toHaveProperty("disabled", true);
    held[0].resolve(null);
    await flush();
  });

  it("the active start-up step breathes on a round mark", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ pendingModels: { q: "loading" } }));
    const marks = screen.getAllByTestId("step-mark");
    const active = marks.filter((m) => m.className.includes("breathe"));
    expect(active).toHaveLength(1);
    expect(active[0].className.split(" ")).toEqual(expect.arrayContaining(["rounded-full", "h-4", "w-4"]));
  });

  it("the update action shows its progress and its failure in the box", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ registerError: "x" }));
    const check = b.hold("plugin:updater|check");
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    // the progress is read at full strength on the disabled button
    const busy = screen.getByTestId("update-action");
    expect(busy.textContent).toBe("检查更新中...");
    expect(busy).toHaveProperty("disabled", true);
    expect(busy.className.split(" ")).toContain("opacity-100");
    check[0].resolve(null);
    await flush();
    expect(screen.getByTestId("register-box").textContent).toContain("未发现可用更新，请稍后重试或联系管理员");
    expect(screen.getByRole("button", { name: "检查更新" })).toHaveProperty("disabled", false);
  });

  it("a task bar never passes 100 % and the node id is shown", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() =>
      useNodeStore.setState({
        nodeId: 42,
        wsStatus: "connected",
        loadedEngines: [eng("q")],
        models: [{ name: "q", description: "d", productCode: "", engineType: "llama_cpp", files: [], needsDownload: true, sizeMb: 1, minVramMb: 2048, localExists: true, loaded: true, prices: [], fit: null, refused: null, refusedKind: null }],
      }),
    );
    expect(screen.getByText("NODE #42")).toBeTruthy();
    expect(screen.getByText("3/2 路")).toBeTruthy();
    const fill = screen.getByTestId("home-model-row").querySelector('[style*="width"]') as HTMLElement;
    expect(fill.style.width).toBe("100%");
    expect(screen.queryByTestId("startup-card")).toBeNull();
    expect(screen.getByTestId("home-model-row").textContent).toContain("质检中…");
  });

  it("an unloading row says 卸载中… until the unload is done, also once it has moved to the waiting group", async () => {
    const q = { name: "q", description: "d", productCode: "", engineType: "llama_cpp", files: [], needsDownload: true, sizeMb: 1, minVramMb: null, localExists: true, loaded: true, prices: [], fit: null, refused: null, refusedKind: null };
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ loadedEngines: [eng("q")], models: [q] }));
    // Every label the row's button shows, in order, however briefly.
    const labels: string[] = [];
    const seen = () => {
      const t = document.querySelector("[data-testid='home-model-row'] button")?.textContent ?? "";
      if (labels.at(-1) !== t) labels.push(t);
    };
    seen();
    const observer = new MutationObserver(seen);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    b.answer("get_node_status", { loaded_engines: [] } as never);
    const catalog = b.hold("list_model_catalog");
    fireEvent.click(screen.getByRole("button", { name: "卸载" }));
    await flush();
    expect(screen.getByText(/待加载/)).toBeTruthy();
    expect(screen.getByTestId("home-model-row").querySelector("button")).toHaveProperty("disabled", true);
    catalog[0].resolve(catalogAnswer([{ ...q, loaded: false }]));
    await flush();
    observer.disconnect();
    expect(labels).toEqual(["卸载", "卸载中…", "加载"]);
  });

  it("the earnings the account page read last show on entry, before home's own read answers", async () => {
    b.answer("get_earnings_summary", { currentEarnings: 1, totalEarned: 2, totalWithdrawn: 3 });
    const first = render(<HomeSection navigate={() => {}} />);
    await flush();
    first.unmount();
    b.answer("get_user_info", null as never).answer("get_earnings_summary", { currentEarnings: 7, totalEarned: 8, totalWithdrawn: 9 });
    const account = render(<AccountSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("total-earned").textContent).toBe("¥ 8.000000");
    account.unmount();
    b.hold("get_earnings_summary");
    render(<HomeSection navigate={() => {}} />);
    await flush();
    expect(document.body.textContent).toContain("¥ 8.000000");
  });
});

describe("work done", () => {
  it("the total and each product's count are written in one number form", async () => {
    b.answer("get_inference_stats", {
      totalCount: 1234,
      products: [{ productCode: "chat", billingUnit: "token", successCount: 1234, usage: 5, earnings: 1 }],
    });
    render(<HomeSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("total-count").textContent).toBe("1,234");
    expect(screen.getByTestId("product-line").textContent).toContain("1,234 次");
  });
});

describe("install banner", () => {
  it("hands both missing engines to settings and navigates there", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() =>
      useNodeStore.setState({
        missingEngines: [
          { engineType: "llama_cpp", displayName: "llama.cpp" },
          { engineType: "sd_cpp", displayName: "SD" },
        ],
      }),
    );
    expect(screen.getByTestId("install-banner").textContent).toContain("2 个引擎运行时未安装（llama.cpp、SD），模型下载/加载需先安装");
    fireEvent.click(screen.getByRole("button", { name: "去安装" }));
    expect(useEngineInstallsStore.getState().typesToInstall).toEqual(["llama_cpp", "sd_cpp"]);
    expect(useShellStore.getState().section).toBe("settings");
    expect(useEngineInstallsStore.getState().take()).toEqual(["llama_cpp", "sd_cpp"]);
    expect(useEngineInstallsStore.getState().take()).toEqual([]);
  });

  it("flashes on each attention request for 900 ms, starting over on a new one", async () => {
    render(<HomeSection navigate={() => {}} />);
    await flush();
    act(() => useNodeStore.setState({ missingEngines: [{ engineType: "sd_cpp", displayName: "SD" }] }));
    const banner = () => screen.getByTestId("install-banner");
    expect(banner().className).not.toContain("banner-flash");
    act(() => useNodeStore.setState({ installBannerFlashes: 1 }));
    await advance(20);
    expect(banner().className).toContain("banner-flash");
    await advance(600);
    act(() => useNodeStore.setState({ installBannerFlashes: 2 }));
    expect(banner().className).not.toContain("banner-flash");
    await advance(20);
    expect(banner().className).toContain("banner-flash");
    await advance(600);
    expect(banner().className).toContain("banner-flash");
    await advance(400);
    expect(banner().className).not.toContain("banner-flash");
  });
});

describe("mode switch", () => {
  it("a switch that was saved says so; one in effect but not saved says that instead, until a saved one", async () => {
    await wireNodeEvents();
    render(<HomeSection navigate={() => {}} />);
    await flush();
    const line = () => screen.queryByText(/已切换为「全力挂机」/)?.textContent ?? null;

    b.on("switch_concurrency_mode_cmd", () => {
      b.emit("concurrency-mode-changed", { mode: "full", saved: false });
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: /全力挂机/ }));
    await flush();
    expect(line()).toContain("未能保存");
    await advance(5_000);
    expect(line()).toContain("未能保存");

    b.on("switch_concurrency_mode_cmd", (a) => {
      b.emit("concurrency-mode-changed", { mode: a.mode });
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: /无感挂机/ }));
    await flush();
    expect(screen.getByText("已切换为「无感挂机（默认）」")).toBeTruthy();
    expect(screen.queryByText(/未能保存/)).toBeNull();
  });

  it("the not-saved line goes once the configuration has been saved again", async () => {
    await wireNodeEvents();
    render(<HomeSection navigate={() => {}} />);
    await flush();
    b.on("switch_concurrency_mode_cmd", () => {
      b.emit("concurrency-mode-changed", { mode: "full", saved: false });
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: /全力挂机/ }));
    await flush();
    expect(screen.getByText(/未能保存/)).toBeTruthy();
    act(() => b.emit("config-saved", {}));
    expect(screen.queryByText(/未能保存/)).toBeNull();
    expect(screen.getByText("已切换为「全力挂机」")).toBeTruthy();
  });
});
