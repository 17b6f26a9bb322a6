import { useEffect, useState } from "react";
import { invoke } from "../../native";
import { avatarFallback } from "../../lib/account";

// What the client answered for an address: its image as a `data:` URL, or null when it gave none.
interface Fetched {
  url: string;
  image: string | null;
}

// The avatar: the image when there is one and it loaded, else the phone's last four digits.
// The address is the platform's, so the page never loads it: the client fetches the image and
// hands it over as a `data:` URL. A new address is asked for again.
export function Avatar({ url, phone }: { url: string | null; phone: string | null }) {
  const [fetched, setFetched] = useState<Fetched | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    if (url === null) return;
    let current = true;
    invoke("get_avatar", { url }).then(
      (image) => {
        if (current) setFetched({ url, image });
      },
      () => {
        if (current) setFetched({ url, image: null });
      },
    );
    return () => {
      current = false;
    };
  }, [url]);
  const answer = url !== null && fetched?.url === url ? fetched : null;
  const image = answer?.image != null && failed !== url ? answer.image : null;
  // What the avatar shows: no address, waiting for the client, the image, or the digits in its place.
  const state = url === null ? "none" : image !== null ? "image" : answer === null ? "loading" : "failed";
  return (
    <div
      className="flex h-14 w-14 shrink-0 items-center justify-center rounded-full bg-[image:var(--accent-grad)]"
      data-testid="avatar"
      data-state={state}
    >
      <div className="flex h-[52px] w-[52px] items-center justify-center overflow-hidden rounded-full bg-[var(--bg-elevated)]">
        {image !== null ? (
          <img src={image} alt="avatar" className="h-full w-full object-cover" onError={() => setFailed(url)} />
        ) : (
          <span className="font-mono text-lg font-bold text-[var(--accent-2)]">{avatarFallback(phone)}</span>
        )}
      </div>
    </div>
  );
}
