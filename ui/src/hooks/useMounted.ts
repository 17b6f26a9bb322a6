// Whether the calling component is still on screen: work that finishes after it left (an
// answer, a confirmation) checks `.current` before it touches the component's state.
import { useEffect, useRef } from "react";

export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
