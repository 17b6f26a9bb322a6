import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import SettingsSection from "../src/sections/settings/SettingsSection";
import { useEngineInstallsStore, resetEngineInstallsStore } from "../src/stores/engineInstalls";
import { useNodeStore } from "../src/stores/node";
import { UpdateDialog } from "../src/screens/UpdateDialog";
import type { AppUpdate, Config, EngineStatus, GpuInfo, MachineMetrics, UpdateState } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const status = (engineType: string, over: Partial<EngineStatus> = {}): EngineStatus => ({
  engineType,
  displayName: engineType.toUpperCase(),
  installed: false,
  version: null,
  buildNo: null,
  latestVersion: null,
  latestBuildNo: null,
  path: "",
  autoManaged: true,
  running: false,
  refused: null,
  ...over,
});
const config = (engineDir: string): Config => ({
  modelsDir: "/m",
  engineDir,
  llamaServerPath: "",
  concurrencyMode: null,
  engineBuildNo: null,
  engineVersion: null,
  enginePackages: null,
});
const gpu = (over: Partial<GpuInfo> = {}): GpuInfo => ({
  model: "RTX 3060",
  vramMb: 12288,
  vramAvailableMb: 10000,
  backend: "CudaV12",
  vendor: "NVIDIA",
  cudaVersion: "12.4",
  driverVersion: "550.1",
  ...over,
});

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  b = installBridge()
    .answer("get_app_version", "0.4.9")
    .answer("get_config", config("/eng"))
    .answer("detect_gpu", gpu())
    .answer("get_engine_statuses", [status("llama_cpp"), status("sd_cpp")]);
});
afterEach(() => {
  resetEngineInstallsStore();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
const row = (type: string) => screen.getByTestId(`engine-${type}`);

describe("engine directory", () => {
  it("is saved right after the configuration is read, with an empty models directory", async () => {
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(b.callsOf("save_config_cmd").map((c) => c.args)).toEqual([{ modelsDir: "", engineDir: "/eng" }]);
    expect(b.callsOf("get_engine_statuses").length).toBe(2);
    expect(screen.getByTestId("engine-dir").textContent).toBe("/eng");
  });

  it("恢复默认 with the same directory only reads the statuses; a chosen folder is saved", async () => {
    b.answer("get_default_paths", config("/eng"));
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "恢复默认" }));
    await flush();
    expect(b.callsOf("save_config_cmd")).toHaveLength(1);
    expect(b.callsOf("get_engine_statuses")).toHaveLength(3);

    b.answer("plugin:dialog|open", "/opt/engines");
    fireEvent.click(screen.getByRole("button", { name: "选择目录" }));
    await flush();
    expect(b.callsOf("plugin:dialog|open")[0].args).toMatchObject({ directory: true, title: "选择引擎所在目录" });
    expect(b.callsOf("save_config_cmd")[1].args).toEqual({ modelsDir: "", engineDir: "/opt/engines" });
  });

  it("a folder the client refuses gives way to the saved one and the refusal shows", async () => {
    const refusal = "引擎目录不能设为系统目录: /usr/lib";
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    b.answer("plugin:dialog|open", "/usr/lib").reject("save_config_cmd", { message: refusal });
    vi.spyOn(console, "error").mockImplementation(() => {});
    fireEvent.click(screen.getByRole("button", { name: "选择目录" }));
    await flush();
    expect(b.callsOf("save_config_cmd")[1].args).toEqual({ modelsDir: "", engineDir: "/usr/lib" });
    expect(screen.getByTestId("engine-dir-error").textContent).toBe(refusal);
    expect(screen.getByTestId("engine-dir").textContent).toBe("/eng");
    expect(b.callsOf("get_engine_statuses")).toHaveLength(2);
    fireEvent.click(screen.getByTestId("engine-dir-error"));
    expect(screen.queryByTestId("engine-dir-error")).toBeNull();
  });
});

describe("engine installs", () => {
  it("handed-over installs all start at once, each with its own box; progress moves badges and bars", async () => {
    useEngineInstallsStore.getState().request(["llama_cpp", "sd_cpp"]);
    const held = b.hold("download_engine");
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(b.callsOf("download_engine").map((c) => c.args.engineType)).toEqual(["llama_cpp", "sd_cpp"]);
    expect(useEngineInstallsStore.getState().typesToInstall).toEqual([]);
    expect(within(row("llama_cpp")).getByText("安装中")).toBeTruthy();
    expect(within(row("sd_cpp")).getByText("检测环境…")).toBeTruthy();
    expect(within(row("sd_cpp")).getByText("0%")).toBeTruthy();

    act(() => b.emit("download-progress", { engineType: "sd_cpp", stage: "downloading", percent: 40 }));
    expect(within(row("sd_cpp")).getByText("下载中…")).toBeTruthy();
    expect(within(row("sd_cpp")).getByText("40%")).toBeTruthy();

    b.answer("get_engine_statuses", [status("llama_cpp"), status("sd_cpp", { installed: true, buildNo: 3, version: "1.0" })]);
    act(() => b.emit("download-progress", { engineType: "sd_cpp", stage: "done", percent: 100 }));
    held[1].resolve("/eng/sd_cpp");
    await flush();
    expect(within(row("sd_cpp")).getByText("安装完成 ✓")).toBeTruthy();
    expect(within(row("sd_cpp")).getByText("已安装")).toBeTruthy();
    await advance(2_000);
    expect(within(row("sd_cpp")).queryByTestId("engine-progress")).toBeNull();
  });

  it("a failed install offers one button, 重试; a failure without an event still ends the box", async () => {
    const held = b.hold("download_engine");
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(within(row("llama_cpp")).getByRole("button", { name: "安装" }));
    act(() => b.emit("download-progress", { engineType: "llama_cpp", stage: "error", percent: -1, message: "网络错误" }));
    held[0].reject({ message: "网络错误" });
    await flush();
    expect(within(row("llama_cpp")).getByText("安装失败", { selector: ".badge" })).toBeTruthy();
    expect(within(row("llama_cpp")).getByText("网络错误")).toBeTruthy();
    expect(within(row("llama_cpp")).getAllByRole("button").map((e) => e.textContent)).toEqual(["重试"]);
    fireEvent.click(within(row("llama_cpp")).getByRole("button", { name: "重试" }));
    await flush();
    expect(b.callsOf("download_engine").map((c) => c.args)).toEqual([{ engineType: "llama_cpp" }, { engineType: "llama_cpp" }]);

    fireEvent.click(within(row("sd_cpp")).getByRole("button", { name: "安装" }));
    held[2].reject("未知的引擎类型");
    await flush();
    expect(within(row("sd_cpp")).queryByText("检测环境…")).toBeNull();
    expect(within(row("sd_cpp")).getByText("未知的引擎类型")).toBeTruthy();
  });
});

describe("engine rows", () => {
  it.each([
    [status("x", { installed: true, buildNo: null, latestBuildNo: 9 }), "已就位", false],
    [status("x", { installed: true, buildNo: 3, latestBuildNo: 4, latestVersion: "b4" }), "可更新到 b4", true],
    [status("x", { installed: true, buildNo: 4, latestBuildNo: 4 }), "已安装", false],
    [status("x", { installed: false }), "未安装", false],
    [status("x", { installed: true, buildNo: 3, latestBuildNo: 4, latestVersion: "b4", refused: "拒绝" }), "已拒绝运行", true],
  ])("%#: %s", async (s, badge, canUpdate) => {
    b.answer("get_engine_statuses", [s]);
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(row("x").querySelector(".badge")?.textContent).toBe(badge);
    expect(within(row("x")).queryByRole("button", { name: "更新" }) !== null).toBe(canUpdate);
  });

  it("an engine the client would refuse to run says why and what to do, in place of 已就位", async () => {
    const refusal = "引擎程序未通过安全检查，已拒绝运行：/eng 可被同组或其他用户写入";
    b.answer("get_engine_statuses", [status("llama_cpp", { installed: true, refused: refusal }), status("sd_cpp", { installed: true })]);
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(row("llama_cpp").querySelector(".badge")?.textContent).toBe("已拒绝运行");
    const why = within(row("llama_cpp")).getByTestId("engine-refused");
    expect(within(why).getByText(refusal)).toBeTruthy();
    expect(within(why).getByText("去掉其他用户的写权限，或换一个目录")).toBeTruthy();
    expect(row("sd_cpp").querySelector(".badge")?.textContent).toBe("已就位");
    expect(within(row("sd_cpp")).queryByTestId("engine-refused")).toBeNull();
  });

  it("an update's failure shows in its box, its success closes it", async () => {
    b.answer("get_engine_statuses", [status("llama_cpp", { installed: true, buildNo: 3, latestBuildNo: 4, latestVersion: "b4" })]);
    b.reject("update_engine", { message: "升级失败：磁盘已满" });
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "更新" }));
    await flush();
    expect(within(row("llama_cpp")).getByText("升级失败：磁盘已满")).toBeTruthy();
    b.answer("update_engine", null);
    fireEvent.click(screen.getByRole("button", { name: "更新" }));
    await flush();
    expect(within(row("llama_cpp")).queryByTestId("engine-progress")).toBeNull();
  });

  it("delete asks, and a failure goes to the native message dialog", async () => {
    b.answer("get_engine_statuses", [status("llama_cpp", { installed: true, buildNo: 3 })]);
    b.on("plugin:dialog|message", (a) => a.buttons === "OkCancel").reject("delete_engine", { message: "引擎正在运行" });
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    await flush();
    const dialogs = b.callsOf("plugin:dialog|message").map((c) => c.args);
    expect(dialogs[0]).toMatchObject({ message: "确认删除 LLAMA_CPP 引擎？删除后需重新安装才能继续共享", title: "确认删除" });
    expect(dialogs[1]).toMatchObject({ message: "引擎正在运行", kind: "error" });
  });
});

describe("machine card", () => {
  const metrics = (g: GpuInfo, over: Partial<MachineMetrics> = {}): MachineMetrics => ({
    gpuInfo: g,
    cpuUtil: 37,
    memUsedMb: 8192,
    memTotalMb: 16384,
    ...over,
  });

  it("an old NVIDIA driver on Vulkan shows the warning with 527.41 and the estimate block", async () => {
    const g = gpu({ backend: "Vulkan", cudaVersion: "11.8", driverVersion: "516.94" });
    b.answer("detect_gpu", g).answer("get_machine_metrics", metrics(g));
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("old-driver").textContent).toContain(
      "当前 CUDA 11.8（驱动 516.94）， Vulkan 模式可正常推理但性能低于 CUDA。 升级 NVIDIA 驱动至 527.41+ 后可启用 CUDA 12 模式。",
    );
    expect(screen.getByTestId("vram-block").textContent).toContain("显存（估算）");
  });

  it("a machine without GPU shows shared memory, no VRAM block, memory and CPU", async () => {
    const g = gpu({ backend: "Cpu", vramMb: 0, vendor: "", model: "CPU", cudaVersion: null });
    b.answer("detect_gpu", g).answer("get_machine_metrics", metrics(g));
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(screen.getByTestId("machine-card").textContent).toContain(" · CPU（无 GPU） · 共享内存");
    expect(screen.queryByTestId("vram-block")).toBeNull();
    expect(screen.getByTestId("mem-block")).toBeTruthy();
    expect(screen.getByTestId("cpu-block").textContent).toContain("37%");
  });

  it("CUDA without a measured VRAM use has no GPU block; with it, models and the rest share the bar", async () => {
    const g = gpu();
    b.answer("get_machine_metrics", metrics(g));
    const { unmount } = render(<SettingsSection navigate={() => {}} />);
    await flush();
    expect(screen.queryByTestId("vram-block")).toBeNull();
    unmount();
    useNodeStore.setState({
      loadedEngines: [{ model: "q", engineType: "llama_cpp", activeTasks: 0, effectiveConcurrency: 1, launchConcurrency: 1, port: 1 }],
      models: [{ name: "q", description: "", productCode: "", engineType: "llama_cpp", files: [], needsDownload: true, sizeMb: 1, minVramMb: 6144, localExists: true, loaded: true, prices: [], fit: null, refused: null, refusedKind: null }],
    });
    b.answer("get_machine_metrics", metrics(g, { vramUsedMb: 9216 }));
    render(<SettingsSection navigate={() => {}} />);
    await flush();
    const bars = screen.getByTestId("vram-block").querySelectorAll("[title]");
    expect(Array.from(bars).map((x) => x.getAttribute("title"))).toEqual(["q 约 6.0 G", "其他占用 3.0 G（引擎开销等）"]);
    expect((bars[0] as HTMLElement).style.width).toBe("50%");
  });
});

describe("client card", () => {
  const UPDATE: AppUpdate = {
    rid: 7,
    version: "0.5.0",
    currentVersion: "0.4.9",
    date: null,
    body: "<b>修复</b>\n更快",
    bundleType: "deb",
  };
  const PACKAGE = "/home/li/Downloads/orvanta_0.5.0_amd64.deb";
  const KEPT = { version: "0.5.0", path: PACKAGE, command: `sudo apt install ${PACKAGE}` };
  const card = () => screen.getByTestId("client-card");
  // The settings page as the main layout shows it: with the update dialog beside the sections.
  const renderPage = () =>
    render(
      <>
        <SettingsSection navigate={() => {}} />
        <UpdateDialog />
      </>,
    );

  it("says it is up to date, or offers the update with its notes as text; 立即更新 opens the update dialog, which installs it", async () => {
    b.answer("plugin:updater|check", null);
    renderPage();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    expect(screen.getByText("✓ 已是最新版本（v0.4.9）")).toBeTruthy();

    b.answer("plugin:updater|check", { ...UPDATE, bundleType: "bin" });
    const held = b.hold("plugin:updater|download_and_install");
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    expect(within(card()).getByText(/<b>修复<\/b>/)).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(within(card()).getByRole("button", { name: "立即更新" }));
    await flush();
    // The card downloads nothing itself: the dialog offers the update it found.
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText(/可更新到/).textContent).toContain("v0.5.0");
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole("button", { name: "立即更新" }));
    await flush();
    expect(b.callsOf("plugin:updater|download_and_install")[0].args).toEqual({ rid: 7 });
    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Progress", data: { chunkLength: 50 } }));
    expect(within(dialog).getByTestId("update-percent").textContent).toBe("25%");
    expect(within(card()).getByRole("button", { name: "更新中…" })).toHaveProperty("disabled", true);
    held[0].reject("签名校验失败");
    await flush();
    expect(within(dialog).getByText("更新失败：签名校验失败")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "稍后再说" }));
    expect(within(card()).getByText("更新失败：签名校验失败")).toBeTruthy();
    expect(within(card()).getByRole("button", { name: "重试" })).toHaveProperty("disabled", false);
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
  });

  // After a refusal the card names what the dialog offers from the shell's state, and leads there:
  // the kept package's password prompt again, nothing after a package of the other kind, the
  // restart once the program file was replaced. None downloads the package a second time.
  const DISMISSED = "系统授权已取消，更新未安装";
  const NO_PROGRAM = "本机没有系统授权程序 pkexec，无法弹出授权窗口，更新未安装";
  const OTHER_KIND = "更新服务器为 v0.5.0 提供的是程序文件，而本机的程序是用 Debian 软件包安装的，这个安装包不适用于本机";
  it.each([
    // name, the shell's state after the refusal, the refusal, whether the card shows it as a
    // failure, the card's button and the dialog's, what that calls
    ["a kept package", { keptPackage: KEPT, restartNeeded: false, otherKind: false, noPrompt: false }, DISMISSED, true, "重新授权安装", "plugin:updater|install_kept"],
    ["a package of the other kind", { keptPackage: null, restartNeeded: false, otherKind: true, noPrompt: false }, OTHER_KIND, true, null, null],
    ["the program file replaced", { keptPackage: KEPT, restartNeeded: true, otherKind: false, noPrompt: false }, DISMISSED, false, "重启", "plugin:process|restart"],
    // No prompt can come: the card leads to the command, and nothing asks for the password again;
    // the offer said so beforehand, so it is no failure.
    ["a kept package and no prompt to be had", { keptPackage: KEPT, restartNeeded: false, otherKind: false, noPrompt: true }, NO_PROGRAM, false, "查看安装命令", null],
  ] as const)("after a refusal with %s, the card leads where the dialog leads", async (_name, after, refusal, failureShown, action, call) => {
    let state: UpdateState = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.answer("plugin:updater|check", UPDATE);
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = after;
      return Promise.reject(refusal);
    });
    b.answer("plugin:updater|install_kept", null);
    renderPage();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    fireEvent.click(within(card()).getByRole("button", { name: "立即更新" }));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "立即更新" }));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "稍后再说" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    expect(within(card()).queryByText(/更新失败/) !== null).toBe(failureShown);
    for (const name of ["立即更新", "重试", "重新授权安装", "重启", "查看安装命令"]) {
      expect(within(card()).queryByRole("button", { name }) !== null).toBe(name === action);
    }
    if (action !== null) {
      fireEvent.click(within(card()).getByRole("button", { name: action }));
      await flush();
      const dialog = screen.getByRole("dialog");
      for (const name of ["立即更新", "重试"]) expect(within(dialog).queryByRole("button", { name })).toBeNull();
      if (call === null) {
        expect(within(dialog).getByTestId("kept-command").textContent).toBe(KEPT.command);
        expect(within(dialog).queryByRole("button", { name: "重新授权安装" })).toBeNull();
      } else {
        fireEvent.click(within(dialog).getByRole("button", { name: action }));
        await flush();
        expect(b.callsOf(call)).toHaveLength(1);
      }
    }
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
  });

  it("a check after the program file was replaced says the new version is installed and offers the restart, not the update", async () => {
    b.answer("plugin:updater|check", UPDATE);
    b.answer("plugin:updater|state", { keptPackage: null, restartNeeded: true, otherKind: false, noPrompt: false });
    renderPage();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    expect(within(card()).queryByText(/发现新版本/)).toBeNull();
    expect(within(card()).getByText(/已安装，重启应用后生效/).textContent).toBe("新版本 v0.5.0 已安装，重启应用后生效");
    expect(within(card()).queryByRole("button", { name: "立即更新" })).toBeNull();
    fireEvent.click(within(card()).getByRole("button", { name: "重启" }));
    await flush();
    expect(within(screen.getByRole("dialog")).getByText("新版本已安装")).toBeTruthy();
  });
});
