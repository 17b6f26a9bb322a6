// The feedback page's rules: the input limit and the time of a history row.

export const FEEDBACK_LIMIT = 500;

const pad2 = (n: number) => String(n).padStart(2, "0");

// "MM/DD HH:mm" in the local time zone, 24-hour clock with hours 00 to 23. A text that is not a
// time is shown as it came.
export function historyTime(createdAt: string): string {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return createdAt;
  return `${pad2(d.getMonth() + 1)}/${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}
