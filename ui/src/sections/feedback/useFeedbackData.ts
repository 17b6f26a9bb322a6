// What the feedback page reads from and sends to the native side, in one place: the history and
// whether the platform asks for logs (read on entry; the history again after each report), the
// report itself and the log folder.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../../native";
import type { FeedbackHistoryItem } from "../../native";

export interface FeedbackData {
  history: FeedbackHistoryItem[];
  // Why the history could not be read, while no read has answered yet (a later failure keeps the
  // list read before, silently); null once one answers.
  historyError: string | null;
  // Whether the page offers the log folder.
  logOffered: boolean;
  // Reads the history again; a failed read keeps the list as it is.
  reloadHistory(): Promise<void>;
}

export function useFeedbackData(mounted: { readonly current: boolean }): FeedbackData {
  const [logOffered, setLogOffered] = useState(false);
  const [history, setHistory] = useState<FeedbackHistoryItem[]>([]);
  const [historyError, setHistoryError] = useState<string | null>(null);
  const historyRead = useRef(false);

  const reloadHistory = useCallback(async () => {
    try {
      const items = await invoke("get_feedback_history");
      if (!mounted.current) return;
      historyRead.current = true;
      setHistory(Array.isArray(items) ? items : []);
      setHistoryError(null);
    } catch (e) {
      if (mounted.current && !historyRead.current) setHistoryError(errorText(e));
    }
  }, [mounted]);

  useEffect(() => {
    invoke("is_feedback_log_enabled").then(
      (on) => {
        if (mounted.current) setLogOffered(on === true);
      },
      () => {
        if (mounted.current) setLogOffered(false);
      },
    );
    void reloadHistory();
  }, [reloadHistory, mounted]);

  return { history, historyError, logOffered, reloadHistory };
}

// Sends a report (its text trimmed); rejects with the native error.
export async function sendFeedback(content: string): Promise<void> {
  await invoke("submit_feedback", { content: content.trim() });
}

// Opens the log folder in the file manager; rejects with the native error.
export async function openLogDir(): Promise<void> {
  await invoke("open_log_dir");
}
