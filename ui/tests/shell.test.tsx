import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "../src/screens/App";
import { Logo } from "../src/ui/Logo";
import { useAuthStore } from "../src/stores/auth";
import { useShellStore } from "../src/stores/shell";
import { useUpdateStore } from "../src/stores/update";
import { UPDATE_STATE_POLL_MS } from "../src/stores/update";
import type { AppUpdate, UpdateState, UserInfo, VersionPolicyResult } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const UPDATE: AppUpdate = { rid: 3, version: "0.5.0", currentVersion: "0.4.9", date: null, body: null, bundleType: "bin" };
const policy = (mustUpdate: boolean, downloadUrl = "https://dl.example/orvanta"): VersionPolicyResult => ({
  minVersion: "0.5.0",
  latestVersion: "0.5.0",
  mustUpdate,
  downloadUrl,
});
const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

let b: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  b = installBridge().answer("get_app_version", "0.4.9");
});
afterEach(() => {
  vi.useRealTimers();
});

describe("choice of screen", () => {
  it("a restored login shows no login form until is_logged_in answers, then home", async () => {
    const held = b.hold("is_logged_in");
    render(<App />);
    await flush();
    // nothing to type into while the saved login is not known yet
    expect(screen.queryByPlaceholderText("手机号")).toBeNull();
    expect(screen.getByTestId("startup-mark")).toBeTruthy();
    expect(document.querySelector("[data-section]")).toBeNull();
    held[0].resolve(true);
    await flush();
    expect(screen.queryByPlaceholderText("手机号")).toBeNull();
    expect(document.querySelector('[data-section="home"]')).toBeTruthy();
    expect(b.commandsCalled()).toEqual(
      expect.arrayContaining(["get_user_info", "get_version_policy", "check_engine_update", "plugin:updater|check"]),
    );
  });

  it.each([
    ["no saved login", (h: { resolve(v: boolean): void; reject(e: unknown): void }) => h.resolve(false)],
    ["a question that failed", (h: { resolve(v: boolean): void; reject(e: unknown): void }) => h.reject({ message: "x" })],
  ])("%s shows the login page once answered", async (_name, settle) => {
    const held = b.hold("is_logged_in");
    render(<App />);
    await flush();
    expect(screen.queryByPlaceholderText("手机号")).toBeNull();
    settle(held[0]);
    await flush();
    expect(screen.getByPlaceholderText("手机号")).toBeTruthy();
    expect(screen.queryByTestId("startup-mark")).toBeNull();
  });

  it("a forced update shows its screen alone, even when the update check finds nothing", async () => {
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true)).answer("plugin:updater|check", null);
    render(<App />);
    await flush();
    expect(screen.getByText("必须更新到新版本")).toBeTruthy();
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(document.querySelector("[data-section]")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    expect(screen.getByText("更新失败：未发现可用更新，请稍后重试或联系管理员")).toBeTruthy();
    expect(screen.getByRole("button", { name: "立即更新" })).toHaveProperty("disabled", false);
    fireEvent.click(screen.getByRole("button", { name: "前往手动下载" }));
    expect(b.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://dl.example/orvanta" });
  });

  it("the forced-update screen drops its progress line after a failure", async () => {
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true)).answer("plugin:updater|check", UPDATE);
    const install = b.hold("plugin:updater|download_and_install");
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Progress", data: { chunkLength: 100 } }));
    expect(screen.getByTestId("update-percent").textContent).toBe("50%");
    install[0].reject("connection reset");
    await flush();
    expect(screen.getByText("更新失败：connection reset")).toBeTruthy();
    expect(screen.queryByTestId("update-percent")).toBeNull();
    expect(screen.getByRole("button", { name: "立即更新" })).toHaveProperty("disabled", false);
  });

  it("a forced update that kept the checked package shows its command on its own line with 复制", async () => {
    const command = "sudo apt install /home/li/Downloads/orvanta_0.5.0_amd64.deb";
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true)).answer("plugin:updater|check", UPDATE);
    let state: UpdateState = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = {
        keptPackage: { version: "0.5.0", path: "/home/li/Downloads/orvanta_0.5.0_amd64.deb", command },
        restartNeeded: false,
        otherKind: false,
        noPrompt: false,
      };
      return Promise.reject("无法弹出系统授权窗口，更新未安装");
    });
    render(<App />);
    await flush();
    expect(screen.queryByTestId("kept-command")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    expect(screen.getByText("更新失败：无法弹出系统授权窗口，更新未安装")).toBeTruthy();
    expect(screen.getByTestId("kept-command").textContent).toBe(command);
    fireEvent.click(screen.getByRole("button", { name: "复制" }));
    await flush();
    expect(b.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([{ text: command }]);
  });

  it("the manual download link needs a failure and an address", async () => {
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true, "")).answer("plugin:updater|check", null);
    render(<App />);
    await flush();
    expect(screen.queryByText("前往手动下载")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    expect(screen.getByText(/更新失败：/)).toBeTruthy();
    expect(screen.queryByText("前往手动下载")).toBeNull();
  });

  it.each([
    ["mustUpdate false", (bb: FakeBridge) => bb.answer("get_version_policy", policy(false))],
    ["the policy failing", (bb: FakeBridge) => bb.reject("get_version_policy", { message: "x" })],
  ])("%s shows the main layout", async (_n, arrange) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    arrange(b.answer("is_logged_in", true));
    render(<App />);
    await flush();
    expect(screen.getByRole("navigation")).toBeTruthy();
    expect(screen.queryByText("必须更新到新版本")).toBeNull();
    if (_n === "the policy failing") expect(warn).toHaveBeenCalledWith("版本策略检查失败，fail-open 放行", { message: "x" });
  });
});

describe("page-wide events", () => {
  it("auth-expired stops the node, then logs out, then shows the message", async () => {
    b.answer("is_logged_in", true).reject("stop_node", { message: "停止失败" });
    render(<App />);
    await flush();
    b.calls = [];
    act(() => b.emit("auth-expired", null));
    await flush();
    expect(b.commandsCalled().filter((c) => c === "stop_node" || c === "logout")).toEqual(["stop_node", "logout"]);
    expect(screen.getByRole("alert").textContent).toBe("登录已过期，请重新登录");
    expect(useAuthStore.getState().loggedIn).toBe(false);
  });

  it("app-quit stops the node", async () => {
    render(<App />);
    await flush();
    act(() => b.emit("app-quit", null));
    expect(b.commandsCalled()).toContain("stop_node");
  });

  it("deep links at launch and later go to the WeChat return flow, first address only", async () => {
    b.answer("plugin:deep-link|get_current", ["orvanta://x?wechat_bind=success", "orvanta://y?wechat_bind=success"]);
    render(<App />);
    await flush();
    expect(b.callsOf("get_user_info")).toHaveLength(1);
    act(() => b.emit("deep-link://new-url", ["orvanta://z?wechat_bind=success"]));
    act(() => b.emit("deep-link://new-url", []));
    await flush();
    expect(b.callsOf("get_user_info")).toHaveLength(2);
  });

  it("one listener per event after the app root is mounted again", async () => {
    const first = render(<App />);
    await flush();
    first.unmount();
    render(<App />);
    await flush();
    const events = b.listenedEvents();
    expect(events).toHaveLength(17);
    for (const e of events) expect(b.listenerCount(e)).toBe(1);
  });
});

describe("login-driven work", () => {
  it("the 3-hour update check runs while logged in and stops at logout", async () => {
    b.answer("is_logged_in", true);
    render(<App />);
    await flush();
    expect(b.callsOf("plugin:updater|check")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(10_800_000));
    expect(b.callsOf("plugin:updater|check")).toHaveLength(2);
    await act(() => useAuthStore.getState().logout());
    await act(() => vi.advanceTimersByTimeAsync(3 * 10_800_000));
    expect(b.callsOf("plugin:updater|check")).toHaveLength(2);
  });

  it("a failed update check keeps the pending update", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useUpdateStore.setState({ pendingUpdate: UPDATE });
    b.reject("plugin:updater|check", "offline");
    await useUpdateStore.getState().runCheck();
    expect(useUpdateStore.getState().pendingUpdate).toEqual(UPDATE);
    expect(console.warn).toHaveBeenCalledWith("应用更新检查失败", "offline");
  });

  it("a WeChat login with an unbound phone ends on account", async () => {
    const unbound: UserInfo = {
      userId: 1, nickname: null, phone: null, phoneBound: false, wechatBound: true, wechatPayStatus: null, avatarUrl: null,
    };
    b.answer("is_logged_in", false).answer("get_user_info", unbound);
    useShellStore.setState({ section: "models" });
    render(<App />);
    await flush();
    await act(() => useAuthStore.getState().loginWithWechat("T"));
    await flush();
    expect(document.querySelector('[data-section="account"]')).toBeTruthy();
    // Staying true does not force the section again.
    fireEvent.click(screen.getByTitle("模型"));
    await act(() => useAuthStore.getState().fetchProfile());
    expect(document.querySelector('[data-section="models"]')).toBeTruthy();
  });

  it("a login opens home", async () => {
    b.answer("is_logged_in", false);
    useShellStore.setState({ section: "feedback" });
    render(<App />);
    await flush();
    await act(() => useAuthStore.getState().login("1", "2"));
    expect(document.querySelector('[data-section="home"]')).toBeTruthy();
  });
});

describe("a refused data folder", () => {
  const REFUSAL =
    "数据目录 /srv/我的 It's/com.orvanta.supply-client 不安全：/srv/我的 It's 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件";
  // The steps as the native side gives them for the cause, one with its command.
  const COMMAND = "chmod go-w '/srv/我的 It'\\''s'";
  const MENDS = [
    { text: "去掉 /srv/我的 It's 的同组和其他用户写权限（现为 0777），可在终端中运行：", command: COMMAND },
    { text: "然后点“重启客户端”", command: null },
  ];
  const ANSWER = { text: REFUSAL, mends: MENDS, then: "restart" as const };
  const sidebarLabels = () =>
    within(screen.getByRole("navigation"))
      .getAllByRole("button")
      .map((e) => e.getAttribute("title"));

  it("is said before anything else; going on logs in without sharing, models, engines or a log folder", async () => {
    b.answer("get_data_folder_refusal", ANSWER).answer("is_logged_in", false).answer("is_feedback_log_enabled", true);
    b.answer("plugin:clipboard-manager|write_text", null);
    useShellStore.setState({ section: "models" });
    render(<App />);
    await flush();
    const shown = screen.getByTestId("data-folder-screen");
    expect(screen.getByTestId("data-folder-refusal").textContent).toBe(REFUSAL);
    // Each step in order, the command whole as it is given, and 复制 copies exactly that.
    const steps = within(screen.getByTestId("data-folder-mends")).getAllByRole("listitem");
    expect(steps.map((li) => li.querySelector("p")?.textContent)).toEqual(MENDS.map((m) => m.text));
    expect(within(steps[0]).getByTestId("kept-command").textContent).toBe(COMMAND);
    expect(within(steps[1]).queryByTestId("kept-command")).toBeNull();
    fireEvent.click(within(steps[0]).getByRole("button", { name: "复制" }));
    await flush();
    expect(b.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([{ text: COMMAND }]);
    expect(shown.textContent).toContain("每次启动都要重新登录，设置也不会保留");
    expect(shown.textContent).toContain("共享算力、下载模型和安装引擎都要用到这个目录，暂不提供");
    expect(screen.queryByPlaceholderText("手机号")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "暂不更换，继续使用" }));
    expect(screen.getByPlaceholderText("手机号")).toBeTruthy();
    await act(() => useAuthStore.getState().login("1", "2"));
    await flush();
    expect(document.querySelector('[data-section="account"]')).toBeTruthy();
    expect(sidebarLabels()).toEqual(["提现", "账户", "反馈"]);
    expect(screen.getByTestId("data-folder-strip").textContent).toContain(REFUSAL);
    expect(b.commandsCalled()).not.toContain("check_engine_update");
    // A section chosen before is not shown while it is not offered.
    useShellStore.getState().navigate("home");
    await flush();
    expect(document.querySelector('[data-section="home"]')).toBeNull();

    fireEvent.click(screen.getByTitle("反馈"));
    await flush();
    const note = screen.getByTestId("no-log-file").textContent ?? "";
    expect(note).toContain("没有写入日志文件");
    // A second orvanta hands over to the running one and ends: the way to the log goes through quitting.
    expect(note).toMatch(/先退出客户端.*再在终端运行\s*orvanta/);
    expect(screen.queryByRole("button", { name: "打开日志目录" })).toBeNull();
  });

  it("nothing to use shows until the answer; a sound folder shows no word of it", async () => {
    const held = b.hold("get_data_folder_refusal");
    b.answer("is_logged_in", true).answer("is_feedback_log_enabled", true);
    render(<App />);
    await flush();
    expect(screen.getByTestId("startup-mark")).toBeTruthy();
    expect(screen.queryByRole("navigation")).toBeNull();
    held[0].resolve(null);
    await flush();
    expect(document.querySelector('[data-section="home"]')).toBeTruthy();
    expect(sidebarLabels()).toEqual(["首页", "设置", "模型", "提现", "账户", "反馈"]);
    expect(screen.queryByTestId("data-folder-strip")).toBeNull();
    fireEvent.click(screen.getByTitle("反馈"));
    await flush();
    expect(screen.getByRole("button", { name: "打开日志目录" })).toBeTruthy();
    expect(screen.queryByTestId("no-log-file")).toBeNull();
  });

  // Another XDG_DATA_HOME is read when the client starts: a restart keeps the old one, so the
  // main action is to quit, on the screen and on the strip after going on without the folder.
  it("where the one way is another data folder, the main action quits the client", async () => {
    const xdg = {
      text: "数据目录 /tmp/shared/com.orvanta.supply-client 不安全：/tmp/shared 不属于当前用户或 root（uid 1001），其他用户可以替换其中的文件",
      mends: [{ text: "换一个数据目录：把环境变量 XDG_DATA_HOME 设为……", command: null }],
      then: "quit" as const,
    };
    b.answer("get_data_folder_refusal", xdg).answer("is_logged_in", false).reject("plugin:process|exit", "gone");
    render(<App />);
    await flush();
    expect(within(screen.getByTestId("data-folder-mends")).queryByTestId("kept-command")).toBeNull();
    expect(screen.queryByRole("button", { name: "重启客户端" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "退出客户端" }));
    await flush();
    // Hidden first: an exit asked while the window shows only hides it.
    expect(b.commandsCalled().filter((c) => c === "plugin:window|hide" || c === "plugin:process|exit")).toEqual([
      "plugin:window|hide",
      "plugin:process|exit",
    ]);
    expect(b.callsOf("plugin:process|restart")).toHaveLength(0);
    expect(screen.getByText("退出失败：gone")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "暂不更换，继续使用" }));
    await act(() => useAuthStore.getState().login("1", "2"));
    await flush();
    const strip = screen.getByTestId("data-folder-strip");
    expect(within(strip).queryByRole("button", { name: "重启客户端" })).toBeNull();
    fireEvent.click(within(strip).getByRole("button", { name: "退出客户端" }));
    await flush();
    expect(b.callsOf("plugin:process|exit")).toHaveLength(2);
  });

  it("a restart that fails says so and can be asked again", async () => {
    b.answer("get_data_folder_refusal", ANSWER).reject("plugin:process|restart", "exec failed");
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "重启客户端" }));
    await flush();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(1);
    expect(screen.getByText("重启失败：exec failed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重启客户端" })).toHaveProperty("disabled", false);
  });
});

describe("engine notice", () => {
  async function mainLayout() {
    b.answer("is_logged_in", true);
    render(<App />);
    await flush();
  }
  const upgraded = (version: string) => act(() => b.emit("engine-upgraded", { engineType: "llama_cpp", version }));
  const notice = () => screen.queryByRole("status")?.textContent ?? null;

  it("a new version re-arms the 6 s; the same version changes nothing", async () => {
    await mainLayout();
    upgraded("b1");
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    upgraded("b2");
    await act(() => vi.advanceTimersByTimeAsync(5_999));
    expect(notice()).toContain("b2");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(notice()).toBeNull();

    upgraded("b3");
    await act(() => vi.advanceTimersByTimeAsync(4_000));
    upgraded("b3");
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(notice()).toBeNull();
  });

  it("a click hides it at once", async () => {
    await mainLayout();
    upgraded("b1");
    fireEvent.click(screen.getByRole("status"));
    expect(notice()).toBeNull();
  });
});

describe("sidebar and update dialog", () => {
  async function mainLayout() {
    b.answer("is_logged_in", true).answer("plugin:updater|check", UPDATE);
    render(<App />);
    await flush();
  }

  it("without a pending update the version text does nothing, and the update's state is not watched", async () => {
    b.answer("is_logged_in", true).answer("plugin:updater|check", null);
    render(<App />);
    await flush();
    const version = screen.getByText("v0.4.9");
    expect(version.closest("button")).toBeNull();
    fireEvent.click(version);
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10 * UPDATE_STATE_POLL_MS));
    expect(b.callsOf("plugin:updater|state")).toHaveLength(0);
  });

  it("the node dot and the warning follow the link status", async () => {
    await mainLayout();
    expect(screen.getByTestId("node-dot").className).toContain("off");
    act(() => b.emit("ws-status-changed", { status: "connecting" }));
    expect(screen.getByTestId("node-dot").className).toContain("on");
    expect(screen.getByTestId("node-dot").title).toBe("共享中");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    expect(screen.getByText("当前正在共享算力，更新重启会中断进行中的任务。")).toBeTruthy();
    act(() => b.emit("ws-status-changed", { status: "disconnected" }));
    expect(screen.queryByText("当前正在共享算力，更新重启会中断进行中的任务。")).toBeNull();
  });

  it("shows the download, the installation and the end, and restarts", async () => {
    await mainLayout();
    const install = b.hold("plugin:updater|download_and_install");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "立即更新" }));
    await flush();
    expect(within(dialog).getByRole("button", { name: "更新中…" })).toHaveProperty("disabled", true);
    expect(within(dialog).getByRole("button", { name: "稍后再说" })).toHaveProperty("disabled", true);

    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Progress", data: { chunkLength: 50 } }));
    expect(screen.getByTestId("update-percent").textContent).toBe("25%");
    act(() => b.emit("updater-download", { event: "Finished", data: {} }));
    expect(screen.getByText("安装中…")).toBeTruthy();
    install[0].resolve(null);
    await flush();
    expect(screen.getByText("更新完成，即将重启…")).toBeTruthy();
    expect(b.commandsCalled().slice(-1)).toEqual(["plugin:process|restart"]);
  });

  it("a download without a length shows 0 %", async () => {
    await mainLayout();
    b.hold("plugin:updater|download_and_install");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    act(() => b.emit("updater-download", { event: "Started", data: {} }));
    act(() => b.emit("updater-download", { event: "Progress", data: { chunkLength: 5000 } }));
    expect(screen.getByTestId("update-percent").textContent).toBe("0%");
  });

  it("a failure after the download leaves no progress line claiming the installation goes on", async () => {
    await mainLayout();
    const install = b.hold("plugin:updater|download_and_install");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Finished", data: {} }));
    expect(screen.getByText("安装中…")).toBeTruthy();
    install[0].reject({ message: "signature mismatch" });
    await flush();
    expect(screen.getByText("更新失败：signature mismatch")).toBeTruthy();
    expect(screen.queryByText("安装中…")).toBeNull();
    expect(screen.queryByTestId("update-percent")).toBeNull();
  });

  it("the user cancels the download: no failure shown, the dialog closes and can install again", async () => {
    await mainLayout();
    const install = b.hold("plugin:updater|download_and_install");
    const cancel = b.hold("plugin:updater|cancel");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "立即更新" }));
    await flush();
    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Progress", data: { chunkLength: 50 } }));
    fireEvent.click(within(dialog).getByRole("button", { name: "取消更新" }));
    await flush();
    expect(b.callsOf("plugin:updater|cancel").map((c) => c.args)).toEqual([{ rid: 3 }]);
    expect(within(dialog).getByRole("button", { name: "正在取消…" })).toHaveProperty("disabled", true);
    expect(within(dialog).getByRole("button", { name: "稍后再说" })).toHaveProperty("disabled", true);

    cancel[0].resolve(null);
    install[0].reject("更新已取消");
    await flush();
    expect(screen.queryByText(/更新失败/)).toBeNull();
    expect(screen.queryByTestId("update-percent")).toBeNull();
    expect(within(dialog).queryByRole("button", { name: /取消/ })).toBeNull();
    expect(within(dialog).getByRole("button", { name: "立即更新" })).toHaveProperty("disabled", false);
    fireEvent.click(within(dialog).getByRole("button", { name: "稍后再说" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(0);

    // Installing again works as the first time.
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    install[1].resolve(null);
    await flush();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("cancel is offered while downloading only, and comes back when the cancel call fails", async () => {
    await mainLayout();
    b.hold("plugin:updater|download_and_install");
    b.reject("plugin:updater|cancel", "no shell");
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).queryByRole("button", { name: "取消更新" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "立即更新" }));
    await flush();
    fireEvent.click(within(dialog).getByRole("button", { name: "取消更新" }));
    await flush();
    expect(within(dialog).getByRole("button", { name: "取消更新" })).toHaveProperty("disabled", false);
    act(() => b.emit("updater-download", { event: "Started", data: { contentLength: 200 } }));
    act(() => b.emit("updater-download", { event: "Finished", data: {} }));
    expect(screen.getByText("安装中…")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "取消更新" })).toBeNull();
  });

  it("a failure shows its text, offers a retry and survives closing and reopening", async () => {
    await mainLayout();
    b.reject("plugin:updater|download_and_install", { message: "signature mismatch" });
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    expect(screen.getByText("更新失败：signature mismatch")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "稍后再说" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    expect(screen.getByText("更新失败：signature mismatch")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(0);
  });
});

describe("update dialog after a refusal", () => {
  const COMMAND = "sudo apt install '/home/li/My Downloads/orvanta_0.5.0_amd64.deb'";
  const KEPT = { version: "0.5.0", path: "/home/li/My Downloads/orvanta_0.5.0_amd64.deb", command: COMMAND };
  const NO_PROMPT = "未能取得系统授权（没有可用的授权窗口，或授权未通过），更新未安装";
  let state: UpdateState;

  // The dialog of a deb copy whose installation found no password prompt and kept the package.
  async function refused() {
    state = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.answer("is_logged_in", true).answer("plugin:updater|check", UPDATE);
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = { keptPackage: KEPT, restartNeeded: false, otherKind: false, noPrompt: false };
      return Promise.reject(NO_PROMPT);
    });
    render(<App />);
    await flush();
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    return screen.getByRole("dialog");
  }

  // A path that would read otherwise on screen (a right-to-left override in a folder's name) gets
  // no command to copy: the words say how to install it instead.
  it("offers no command the native side withheld", async () => {
    state = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.answer("is_logged_in", true).answer("plugin:updater|check", UPDATE);
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = { keptPackage: { ...KEPT, command: null }, restartNeeded: false, otherKind: false, noPrompt: false };
      return Promise.reject(NO_PROMPT);
    });
    render(<App />);
    await flush();
    fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).queryByTestId("kept-command")).toBeNull();
    expect(within(dialog).queryByRole("button", { name: "复制" })).toBeNull();
    expect(within(dialog).getByTestId("kept-no-command").textContent).toContain("这里不提供命令");
  });

  it("says only what holds: no automatic restart, the command on its own line with 复制", async () => {
    const dialog = await refused();
    expect(within(dialog).getByText(`更新失败：${NO_PROMPT}`)).toBeTruthy();
    expect(within(dialog).queryByText(/自动重启/)).toBeNull();
    const command = within(dialog).getByTestId("kept-command");
    expect(command.textContent).toBe(COMMAND);
    // Its own element, read whole: it wraps, with a break allowed after every "/", rather than
    // scroll sideways (the real window's test measures it).
    expect(command.className).toContain("whitespace-pre-wrap");
    expect(command.className).not.toContain("overflow-x-auto");
    expect(command.querySelectorAll("wbr")).toHaveLength(COMMAND.split("/").length - 1);
    expect(within(dialog).getByText(`更新失败：${NO_PROMPT}`).textContent).not.toContain("sudo");

    fireEvent.click(within(dialog).getByRole("button", { name: "复制" }));
    await flush();
    expect(b.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([{ text: COMMAND }]);
    expect(within(dialog).getByText("已复制")).toBeTruthy();
  });

  it("the retry asks for the password with the kept package and downloads nothing", async () => {
    const dialog = await refused();
    expect(within(dialog).queryByRole("button", { name: "重试" })).toBeNull();
    const again = b.hold("plugin:updater|install_kept");
    fireEvent.click(within(dialog).getByRole("button", { name: "重新授权安装" }));
    await flush();
    expect(within(dialog).getByText("安装中…")).toBeTruthy();
    expect(within(dialog).getByText(/正在更新到/).textContent).toContain("更新完成将自动重启应用");
    again[0].resolve(null);
    await flush();
    expect(b.callsOf("plugin:updater|install_kept")).toHaveLength(1);
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
    expect(b.commandsCalled().slice(-1)).toEqual(["plugin:process|restart"]);
  });

  it("a kept package that is no longer the checked one gives way to a retry that downloads", async () => {
    const dialog = await refused();
    const changed = "已保存的安装包已被改动或移走，不再使用，请重新下载更新";
    b.on("plugin:updater|install_kept", () => {
      state = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
      return Promise.reject(changed);
    });
    fireEvent.click(within(dialog).getByRole("button", { name: "重新授权安装" }));
    await flush();
    expect(within(dialog).getByText(`更新失败：${changed}`)).toBeTruthy();
    expect(within(dialog).queryByTestId("kept-command")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "重试" }));
    await flush();
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(2);
    expect(b.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("once the command has run, the program file replaced under the client asks for a restart", async () => {
    const dialog = await refused();
    expect(within(dialog).queryByText("新版本已安装")).toBeNull();
    state = { keptPackage: KEPT, restartNeeded: true, otherKind: false, noPrompt: false }; // the user ran the command in a terminal
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_STATE_POLL_MS));
    expect(within(dialog).getByText("新版本已安装")).toBeTruthy();
    expect(within(dialog).getByText(/重启应用后生效/)).toBeTruthy();
    // The failure of the earlier attempt no longer holds.
    expect(within(dialog).queryByText(new RegExp(NO_PROMPT))).toBeNull();
    expect(within(dialog).queryByTestId("kept-command")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "重启" }));
    await flush();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  // The package installed by hand (the command run in a terminal) after the dialog was closed:
  // whatever is on screen, the sidebar and the settings page's card come to the restart by
  // themselves, without a check or a click.
  it.each([
    ["首页", false],
    ["设置", true],
  ])("installed by hand with the dialog closed, on %s: the sidebar and the card say so by themselves", async (_where, onSettings) => {
    const dialog = await refused();
    fireEvent.click(within(dialog).getByRole("button", { name: "稍后再说" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    const card = async () => {
      fireEvent.click(screen.getByTitle("设置"));
      await flush();
      return screen.getByTestId("client-card");
    };
    if (onSettings) {
      const before = await card();
      // The card names the update the sidebar offers, with the failure, on entering.
      expect(within(before).getByText(/发现新版本/).textContent).toBe("发现新版本 v0.5.0");
      expect(within(before).getByText(`更新失败：${NO_PROMPT}`)).toBeTruthy();
    }
    state = { keptPackage: KEPT, restartNeeded: true, otherKind: false, noPrompt: false };
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_STATE_POLL_MS));
    expect(screen.getByTitle("新版本 v0.5.0 已安装，重启应用后生效")).toBeTruthy();
    expect(screen.queryByTitle("可更新到 v0.5.0")).toBeNull();
    const after = onSettings ? screen.getByTestId("client-card") : await card();
    expect(within(after).getByText(/已安装/).textContent).toBe("新版本 v0.5.0 已安装，重启应用后生效");
    expect(within(after).queryByText(/更新失败|发现新版本/)).toBeNull();
    expect(within(after).queryByRole("button", { name: "重新授权安装" })).toBeNull();
    fireEvent.click(within(after).getByRole("button", { name: "重启" }));
    await flush();
    expect(within(screen.getByRole("dialog")).getByText("新版本已安装")).toBeTruthy();
    expect(b.callsOf("plugin:updater|check")).toHaveLength(1); // the login's alone
  });

  it("once the new version is in place, the state is not read again", async () => {
    const dialog = await refused();
    fireEvent.click(within(dialog).getByRole("button", { name: "稍后再说" }));
    state = { keptPackage: KEPT, restartNeeded: true, otherKind: false, noPrompt: false };
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_STATE_POLL_MS));
    const reads = b.callsOf("plugin:updater|state").length;
    await act(() => vi.advanceTimersByTimeAsync(10 * UPDATE_STATE_POLL_MS));
    expect(b.callsOf("plugin:updater|state")).toHaveLength(reads);
  });

  it("a program file replaced before the check: the sidebar says the version is installed, the dialog shows the restart", async () => {
    b.answer("is_logged_in", true)
      .answer("plugin:updater|check", UPDATE)
      .answer("plugin:updater|state", { keptPackage: null, restartNeeded: true, otherKind: false, noPrompt: false });
    render(<App />);
    await flush();
    expect(screen.queryByTitle("可更新到 v0.5.0")).toBeNull();
    fireEvent.click(screen.getByTitle("新版本 v0.5.0 已安装，重启应用后生效"));
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("新版本已安装")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "立即更新" })).toBeNull();
    expect(within(dialog).getByRole("button", { name: "重启" })).toBeTruthy();
  });
});

describe("forced-update screen after a refusal", () => {
  const COMMAND = "sudo apt install /home/li/Downloads/orvanta_0.5.0_amd64.deb";
  const KEPT = { version: "0.5.0", path: "/home/li/Downloads/orvanta_0.5.0_amd64.deb", command: COMMAND };
  const DISMISSED = "系统授权已取消，更新未安装";
  let state: UpdateState;

  // A Debian copy that must update: the password prompt dismissed, the checked package kept.
  async function refused() {
    state = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true)).answer("plugin:updater|check", UPDATE);
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = { keptPackage: KEPT, restartNeeded: false, otherKind: false, noPrompt: false };
      return Promise.reject(DISMISSED);
    });
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    return screen.getByRole("dialog");
  }

  it("offers 重新授权安装 with the kept package: no second download, and a refusal brings the button back", async () => {
    const panel = await refused();
    expect(within(panel).getByText(`更新失败：${DISMISSED}`)).toBeTruthy();
    expect(within(panel).getByTestId("kept-command").textContent).toBe(COMMAND);
    expect(within(panel).queryByRole("button", { name: "立即更新" })).toBeNull();
    const again = b.hold("plugin:updater|install_kept");
    fireEvent.click(within(panel).getByRole("button", { name: "重新授权安装" }));
    await flush();
    expect(within(panel).getByRole("button", { name: "更新中…" })).toHaveProperty("disabled", true);
    again[0].reject(DISMISSED);
    await flush();
    expect(within(panel).getByRole("button", { name: "重新授权安装" })).toHaveProperty("disabled", false);
    expect(b.callsOf("plugin:updater|install_kept")).toHaveLength(1);
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
    expect(b.callsOf("plugin:updater|check")).toHaveLength(2); // the login's, and 立即更新's
  });

  it("follows the state: the command run in a terminal leads to the restart notice and 重启", async () => {
    const panel = await refused();
    expect(within(panel).queryByText("新版本已安装")).toBeNull();
    state = { keptPackage: KEPT, restartNeeded: true, otherKind: false, noPrompt: false };
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_STATE_POLL_MS));
    expect(within(panel).getByText("新版本已安装")).toBeTruthy();
    expect(within(panel).queryByText(new RegExp(DISMISSED))).toBeNull();
    expect(within(panel).queryByRole("button", { name: "立即更新" })).toBeNull();
    expect(within(panel).queryByRole("button", { name: "稍后再说" })).toBeNull(); // nowhere to go but the restart
    fireEvent.click(within(panel).getByRole("button", { name: "重启" }));
    await flush();
    expect(b.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("opened after the program file was replaced, it shows the restart at once", async () => {
    b.answer("is_logged_in", true)
      .answer("get_version_policy", policy(true))
      .answer("plugin:updater|check", UPDATE)
      .answer("plugin:updater|state", { keptPackage: null, restartNeeded: true, otherKind: false, noPrompt: false });
    render(<App />);
    await flush();
    expect(screen.getByText("新版本已安装")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重启" })).toBeTruthy();
  });

  it.each([
    ["no update found", (bb: FakeBridge) => bb.answer("plugin:updater|check", null), "未发现可用更新，请稍后重试或联系管理员"],
    ["the check failing", (bb: FakeBridge) => bb.reject("plugin:updater|check", "网络不可用"), "网络不可用"],
  ])("立即更新 with %s says so and can be pressed again", async (_n, arrange, text) => {
    b.answer("is_logged_in", true).answer("get_version_policy", policy(true));
    arrange(b);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await flush();
    expect(screen.getByText(`更新失败：${text}`)).toBeTruthy();
    expect(screen.getByRole("button", { name: "立即更新" })).toHaveProperty("disabled", false);
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
  });
});

// What the dialog and the forced-update screen both show of the one update state.
describe.each([
  ["update dialog", false],
  ["forced-update screen", true],
])("%s", (_name, forced) => {
  async function shown(update: AppUpdate) {
    b.answer("is_logged_in", true).answer("get_version_policy", policy(forced)).answer("plugin:updater|check", update);
    render(<App />);
    await flush();
    if (!forced) fireEvent.click(screen.getByTitle("可更新到 v0.5.0"));
    await flush();
    return screen.getByRole("dialog");
  }

  it("a package of the other kind is refused in the user's words, with no retry that would fail the same way", async () => {
    const text = "更新服务器为 v0.5.0 提供的是程序文件，而本机的程序是用 Debian 软件包安装的，这个安装包不适用于本机";
    let state: UpdateState = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: false };
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = { keptPackage: null, restartNeeded: false, otherKind: true, noPrompt: false };
      return Promise.reject(text);
    });
    const panel = await shown({ ...UPDATE, bundleType: "deb" });
    fireEvent.click(within(panel).getByRole("button", { name: "立即更新" }));
    await flush();
    expect(within(panel).getByText(`更新失败：${text}`)).toBeTruthy();
    for (const name of ["重试", "立即更新", "重新授权安装"]) expect(within(panel).queryByRole("button", { name })).toBeNull();
    // Somewhere to go all the same: the download page, or leaving the dialog.
    within(panel).getByRole("button", { name: forced ? "前往手动下载" : "稍后再说" });
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
  });

  // A Debian copy whose system has no authorization program: no prompt can come, so the kept
  // package's command is the one way offered and the words say why; the same state brings the
  // prompt back once the program is there.
  it("with no password prompt to be had, the command is the way offered, until the authorization program is there", async () => {
    const COMMAND = "sudo apt install '/home/li/下载/It'\\''s mine/orvanta_0.5.0_amd64.deb'";
    const KEPT = { version: "0.5.0", path: "/home/li/下载/It's mine/orvanta_0.5.0_amd64.deb", command: COMMAND };
    const NO_PROGRAM = "本机没有系统授权程序 pkexec，无法弹出授权窗口，更新未安装";
    let state: UpdateState = { keptPackage: null, restartNeeded: false, otherKind: false, noPrompt: true };
    b.on("plugin:updater|state", () => state);
    b.on("plugin:updater|download_and_install", () => {
      state = { ...state, keptPackage: KEPT };
      return Promise.reject(NO_PROGRAM);
    });
    const panel = await shown({ ...UPDATE, bundleType: "deb" });
    expect(within(panel).getByText(/不会弹出授权窗口/).textContent).toContain("需要在终端运行给出的命令安装");
    expect(within(panel).queryByText(/系统会弹出授权窗口/)).toBeNull();
    expect(within(panel).queryByText(/自动重启/)).toBeNull();
    fireEvent.click(within(panel).getByRole("button", { name: "立即更新" }));
    await flush();
    // What the screen said beforehand is no failure: no red line repeats it.
    expect(within(panel).queryByText(/更新失败/)).toBeNull();
    expect(within(panel).getByTestId("kept-command").textContent).toBe(COMMAND);
    expect(within(panel).getByText(/请在终端运行以下命令安装/).textContent).toContain("本机没有系统授权程序（pkexec）");
    // Nothing invites a press that would fail the same way, nor a second download.
    expect(within(panel).queryByText(/重新授权安装/)).toBeNull();
    for (const name of ["重试", "立即更新"]) expect(within(panel).queryByRole("button", { name })).toBeNull();
    fireEvent.click(within(panel).getByRole("button", { name: "复制" }));
    await flush();
    expect(b.callsOf("plugin:clipboard-manager|write_text").map((c) => c.args)).toEqual([{ text: COMMAND }]);

    state = { ...state, noPrompt: false }; // the authorization program installed meanwhile
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_STATE_POLL_MS));
    // Nothing says any more that there is none.
    expect(within(panel).queryByText(/没有系统授权程序/)).toBeNull();
    expect(within(panel).getByText(/也可以点“重新授权安装”/)).toBeTruthy();
    fireEvent.click(within(panel).getByRole("button", { name: "重新授权安装" }));
    await flush();
    expect(b.callsOf("plugin:updater|install_kept")).toHaveLength(1);
    expect(b.callsOf("plugin:updater|download_and_install")).toHaveLength(1);
  });

  it.each([
    ["deb", true],
    ["bin", false],
  ] as const)("the offer of a %s copy names the password prompt: %s; its notes are text", async (bundleType, asks) => {
    const panel = await shown({ ...UPDATE, bundleType, body: "<b>修复</b>\n更快" });
    expect(within(panel).queryByText(/要求输入管理员密码/) !== null).toBe(asks);
    const notes = within(panel).getByTestId("update-notes");
    expect(notes.textContent).toBe("<b>修复</b>\n更快");
    expect(notes.querySelector("b")).toBeNull();
  });
});

describe("Logo", () => {
  it("two drawings on one page each resolve their own gradient and filter ids", () => {
    render(
      <>
        <Logo size={36} />
        <Logo size={56} />
      </>,
    );
    const svgs = Array.from(document.querySelectorAll("svg"));
    expect(svgs).toHaveLength(2);
    const idsOf = (svg: Element) => Array.from(svg.querySelectorAll("[id]")).map((e) => e.id);
    const [a, c] = svgs.map(idsOf);
    expect(a.filter((id) => c.includes(id))).toEqual([]);
    for (const svg of svgs) {
      const refs = Array.from(svg.querySelectorAll("*")).flatMap((e) =>
        ["fill", "stroke", "filter"].map((attr) => e.getAttribute(attr)).filter((v): v is string => !!v?.startsWith("url(")),
      );
      expect(refs.length).toBeGreaterThanOrEqual(8);
      for (const ref of refs) {
        const id = /^url\(#(.+)\)$/.exec(ref)![1];
        expect(svg.querySelector(`[id="${id}"]`)).toBeTruthy();
      }
    }
  });
});
