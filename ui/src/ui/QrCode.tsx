// A QR code drawn as SVG elements (the page's security policy allows no data: images made by
// script): black modules on white with a quiet zone of one module.
import { useMemo } from "react";
import QRCode from "qrcode";

export type QrLevel = "L" | "M" | "Q" | "H";

// The modules of `text` as rows of booleans (true = dark).
export function qrModules(text: string, level: QrLevel = "L"): boolean[][] {
  const qr = QRCode.create(text, { errorCorrectionLevel: level });
  const n = qr.modules.size;
  const rows: boolean[][] = [];
  for (let y = 0; y < n; y++) {
    const row: boolean[] = [];
    for (let x = 0; x < n; x++) row.push(qr.modules.get(y, x) === 1);
    rows.push(row);
  }
  return rows;
}

// One path of unit squares, offset by the quiet zone.
function modulesPath(rows: boolean[][], quiet: number): string {
  const parts: string[] = [];
  rows.forEach((row, y) => {
    row.forEach((dark, x) => {
      if (dark) parts.push(`M${x + quiet} ${y + quiet}h1v1h-1z`);
    });
  });
  return parts.join("");
}

export function QrCode({ text, size = 200, level = "L" }: { text: string; size?: number; level?: QrLevel }) {
  const rows = useMemo(() => qrModules(text, level), [text, level]);
  const quiet = 1;
  const extent = rows.length + 2 * quiet;
  return (
    <svg
      role="img"
      aria-label="QR"
      data-qr-modules={rows.length}
      width={size}
      height={size}
      viewBox={`0 0 ${extent} ${extent}`}
      shapeRendering="crispEdges"
    >
      <rect x={0} y={0} width={extent} height={extent} fill="#ffffff" />
      <path d={modulesPath(rows, quiet)} fill="#000000" />
    </svg>
  );
}
