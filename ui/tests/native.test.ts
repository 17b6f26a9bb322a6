import { describe, expect, it, vi } from "vitest";
import { BRIDGE_MISSING, errorText, invoke, listen } from "../src/native";
import { PAGE_FAILURE_TEXT } from "../src/native/bridge";
import { installBridge } from "./fakeBridge";

describe("errorText", () => {
  it.each([
    ["an AppError object", { message: "登录失败" }, "登录失败"],
    ["an object with an empty message", { message: "" }, ""],
    ["an object with a non-text message", { message: 42 }, "42"],
    ["a bare text", "invalid args `phone` for command `login`", "invalid args `phone` for command `login`"],
    ["an Error the page wrote in Chinese", new Error("未发现可用更新，请稍后重试或联系管理员"), "未发现可用更新，请稍后重试或联系管理员"],
    // script exceptions of the page itself never reach the user in English
    ["an Error", new Error("boom"), PAGE_FAILURE_TEXT],
    ["a URL parser's TypeError", new TypeError('"qrconnect?state=x" cannot be parsed as a URL.'), PAGE_FAILURE_TEXT],
    ["a script exception turned into text", "TypeError: JSON.stringify cannot serialize cyclic structures.", PAGE_FAILURE_TEXT],
    ["a native text that merely mentions an error", "Error loading model: file truncated", "Error loading model: file truncated"],
    ["an object without message", { code: 1 }, "[object Object]"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["a number", 7, "7"],
  ])("%s", (_name, value, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(errorText(value)).toBe(text);
  });
});

describe("bridge", () => {
  it("sends the name and the argument object, and resolves with the result", async () => {
    const b = installBridge().answer("get_app_version", "0.4.9");
    await expect(invoke("get_app_version")).resolves.toBe("0.4.9");
    await invoke("send_sms", { phone: "13800000000" });
    expect(b.calls).toEqual([
      { cmd: "get_app_version", args: {} },
      { cmd: "send_sms", args: { phone: "13800000000" } },
    ]);
  });

  it("rejects with the native error value unchanged", async () => {
    const err = { message: "发送失败" };
    installBridge().reject("send_sms", err);
    await expect(invoke("send_sms", { phone: "1" })).rejects.toBe(err);
  });

  it("refuses an unknown name as the native side does", async () => {
    installBridge();
    const call = (invoke as unknown as (c: string) => Promise<unknown>)("no_such_command");
    await expect(call).rejects.toBe("Command no_such_command not found");
  });

  it("rejects without a bridge instead of throwing", async () => {
    await expect(invoke("is_logged_in")).rejects.toBe(BRIDGE_MISSING);
    await expect(listen("app-quit", () => {})).rejects.toBe(BRIDGE_MISSING);
  });

  it("hands listeners the payload and stops after unlisten", async () => {
    const b = installBridge();
    const seen: unknown[] = [];
    const off = await listen("ws-status-changed", (p) => seen.push(p));
    b.emit("ws-status-changed", { status: "connected" });
    off();
    b.emit("ws-status-changed", { status: "disconnected" });
    expect(seen).toEqual([{ status: "connected" }]);
  });
});
