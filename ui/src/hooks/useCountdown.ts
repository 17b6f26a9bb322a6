// A whole-second countdown: start(n) shows n, n-1, ... 1, then 0 (stopped). Leaving stops it.
import { useCallback, useEffect, useRef, useState } from "react";

export function useCountdown(): [number, (seconds: number) => void] {
  const [left, setLeft] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const stop = () => {
    clearInterval(timer.current);
    timer.current = undefined;
  };
  const start = useCallback((seconds: number) => {
    stop();
    let n = seconds;
    setLeft(n);
    timer.current = setInterval(() => {
      if (n <= 1) {
        n = 0;
        stop();
      } else {
        n -= 1;
      }
      setLeft(n);
    }, 1_000);
  }, []);
  useEffect(() => stop, []);
  return [left, start];
}
