import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import FeedbackSection from "../src/sections/feedback/FeedbackSection";
import type { FeedbackHistoryItem } from "../src/native";
import { installBridge } from "./fakeBridge";
import type { FakeBridge } from "./fakeBridge";

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const row = (content: string, clientVersion: string | null = "0.4.9"): FeedbackHistoryItem => ({
  content,
  productCode: null,
  clientVersion,
  createdAt: new Date(2026, 2, 7, 0, 5).toISOString(),
});

let b: FakeBridge;
const area = () => screen.getByPlaceholderText("请描述你遇到的问题或建议…") as HTMLTextAreaElement;
const submit = () => screen.getByRole("button", { name: /^(提交反馈|提交中…)$/ });

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  b = installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the feedback page", () => {
  it("offers the log folder only when enabled, and lists the history with kept line breaks", async () => {
    b.answer("is_feedback_log_enabled", true).answer("get_feedback_history", [row("第一行\n第二行"), row("无版本", null)]);
    render(<FeedbackSection navigate={() => {}} />);
    await flush();
    expect(screen.getByRole("button", { name: "打开日志目录" })).toBeTruthy();
    const cells = Array.from(document.querySelectorAll("td.fb-content")).map((c) => c.textContent);
    expect(cells).toEqual(["第一行\n第二行", "无版本"]);
    expect(Array.from(document.querySelectorAll("td.fb-version")).map((c) => c.textContent)).toEqual(["v0.4.9", "—"]);
    expect(document.querySelector("td.fb-time")?.textContent).toBe("03/07 00:05");

    b.reject("open_log_dir", { message: "打开失败" });
    fireEvent.click(screen.getByRole("button", { name: "打开日志目录" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("打开失败");
  });

  it.each([
    ["false", (bb: FakeBridge) => bb.answer("is_feedback_log_enabled", false)],
    ["a rejection", (bb: FakeBridge) => bb.reject("is_feedback_log_enabled", "x")],
  ])("with %s there is no log-folder row; no list shows the empty state", async (_n, arrange) => {
    arrange(b);
    b.answer("get_feedback_history", null as unknown as FeedbackHistoryItem[]);
    render(<FeedbackSection navigate={() => {}} />);
    await flush();
    expect(screen.queryByText("打开日志目录")).toBeNull();
    expect(screen.getByText("暂无反馈记录")).toBeTruthy();
    expect(screen.getByText("提交过的反馈会显示在这里")).toBeTruthy();
  });

  it("keeps at most 500 characters, counts blanks, sends trimmed, thanks for 3 s and reloads the history", async () => {
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    b.answer("get_feedback_history", []);
    render(<FeedbackSection navigate={() => {}} />);
    await flush();
    expect(submit()).toHaveProperty("disabled", true);
    fireEvent.change(area(), { target: { value: "   " } });
    expect(submit()).toHaveProperty("disabled", true);
    expect(screen.getByTestId("feedback-counter").textContent).toBe("3/500");

    fireEvent.change(area(), { target: { value: "" } });
    await user.click(area());
    await user.paste("字".repeat(510));
    expect(area().value.length).toBe(500);
    await user.type(area(), "x");
    expect(area().value.length).toBe(500);
    expect(screen.getByTestId("feedback-counter").textContent).toBe("500/500");

    fireEvent.change(area(), { target: { value: "  显卡掉线了  " } });
    b.answer("get_feedback_history", [row("显卡掉线了")]);
    fireEvent.click(submit());
    await flush();
    expect(b.callsOf("submit_feedback")[0].args).toEqual({ content: "显卡掉线了" });
    expect(area().value).toBe("");
    expect(screen.getByText("感谢反馈，我们已收到")).toBeTruthy();
    expect(b.callsOf("get_feedback_history")).toHaveLength(2);
    expect(document.querySelector("td.fb-content")?.textContent).toBe("显卡掉线了");
    await advance(3_000);
    expect(screen.queryByText("感谢反馈，我们已收到")).toBeNull();
  });

  it("a history never read says its read failed, with 重试, never that there is none", async () => {
    b.answer("is_feedback_log_enabled", false).reject("get_feedback_history", { message: "网络连接失败" });
    render(<FeedbackSection navigate={() => {}} />);
    await flush();
    expect(screen.queryByText("暂无反馈记录")).toBeNull();
    expect(screen.queryByText("提交过的反馈会显示在这里")).toBeNull();
    expect(screen.getByTestId("feedback-history-error").textContent).toContain("反馈记录读取失败网络连接失败");

    b.answer("get_feedback_history", []);
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(b.callsOf("get_feedback_history")).toHaveLength(2);
    expect(screen.queryByTestId("feedback-history-error")).toBeNull();
    expect(screen.getByText("暂无反馈记录")).toBeTruthy();
  });

  it("a failed send shows the rejection's message; a failed history load keeps the list silently", async () => {
    b.answer("get_feedback_history", [row("旧的")]);
    render(<FeedbackSection navigate={() => {}} />);
    await flush();
    b.reject("submit_feedback", { message: "内容不能为空" }).reject("get_feedback_history", "boom");
    fireEvent.change(area(), { target: { value: "x" } });
    fireEvent.click(submit());
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("内容不能为空");
    expect(area().value).toBe("x");
    expect(document.querySelector("td.fb-content")?.textContent).toBe("旧的");
  });
});
