import { useState } from "react";
import { avatarFallback } from "../../lib/account";

// The avatar: the image when there is one and it loaded, else the phone's last four digits.
// A new address is tried again.
export function Avatar({ url, phone }: { url: string | null; phone: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  const showImage = url !== null && failed !== url;
  return (
    <div className="flex h-14 w-14 shrink-0 items-center justify-center rounded-full bg-[image:var(--accent-grad)]">
      <div className="flex h-[52px] w-[52px] items-center justify-center overflow-hidden rounded-full bg-[var(--bg-elevated)]">
        {showImage ? (
          <img src={url} alt="avatar" className="h-full w-full object-cover" onError={() => setFailed(url)} />
        ) : (
          <span className="font-mono text-lg font-bold text-[var(--accent-2)]">{avatarFallback(phone)}</span>
        )}
      </div>
    </div>
  );
}
