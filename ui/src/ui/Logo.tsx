// The product mark: three joined nodes. Each drawing gets its own prefix for its gradient and
// filter ids, so several on one page do not borrow each other's.
import { useId } from "react";

export interface LogoProps {
  size?: number;
  className?: string;
  title?: string;
}

export function Logo({ size = 36, className, title }: LogoProps) {
  const p = `logo${useId().replace(/[^A-Za-z0-9_-]/g, "")}`;
  const ids = { blue: `${p}-blue`, green: `${p}-green`, amber: `${p}-amber`, glow: `${p}-glow` };
  const ring = (cx: number, cy: number, r: number, width: number, opacity: number) => (
    <circle cx={cx} cy={cy} r={r} fill="none" stroke="#fff" strokeWidth={width} strokeOpacity={opacity} />
  );
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 200 200"
      role="img"
      aria-label="Orvanta orvanta"
      className={className}
    >
      {title ? <title>{title}</title> : null}
      <defs>
        <linearGradient id={ids.blue} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#4D6BFE" />
          <stop offset="1" stopColor="#6366F1" />
        </linearGradient>
        <linearGradient id={ids.green} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#10B981" />
          <stop offset="1" stopColor="#34D399" />
        </linearGradient>
        <linearGradient id={ids.amber} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#F59E0B" />
          <stop offset="1" stopColor="#FBBF24" />
        </linearGradient>
        <filter id={ids.glow} x="-50%" y="-50%" width="200%" height="200%">
          <feGaussianBlur stdDeviation="2.5" result="blur" />
          <feMerge>
            <feMergeNode in="blur" />
            <feMergeNode in="SourceGraphic" />
          </feMerge>
        </filter>
      </defs>
      <g strokeWidth="3" strokeLinecap="round" strokeDasharray="8 5" opacity="0.45">
        <line x1="100" y1="46" x2="48" y2="135" stroke={`url(#${ids.blue})`} />
        <line x1="48" y1="135" x2="152" y2="135" stroke="#10B981" />
        <line x1="152" y1="135" x2="100" y2="46" stroke={`url(#${ids.amber})`} />
      </g>
      <circle cx="100" cy="46" r="30" fill={`url(#${ids.blue})`} opacity="0.95" filter={`url(#${ids.glow})`} />
      {ring(100, 46, 30, 0.8, 0.12)}
      {ring(100, 46, 22, 2.2, 0.55)}
      {ring(100, 46, 14, 1.5, 0.35)}
      <circle cx="100" cy="46" r="5" fill="#fff" opacity="0.9" />
      <circle cx="48" cy="135" r="24" fill={`url(#${ids.green})`} opacity="0.95" filter={`url(#${ids.glow})`} />
      {ring(48, 135, 24, 0.8, 0.12)}
      {ring(48, 135, 16, 2, 0.55)}
      <g fill="#fff" opacity="0.7">
        <circle cx="36" cy="122" r="3" />
        <circle cx="60" cy="122" r="3" />
        <circle cx="48" cy="148" r="3" />
      </g>
      <circle cx="152" cy="135" r="24" fill={`url(#${ids.amber})`} opacity="0.95" filter={`url(#${ids.glow})`} />
      {ring(152, 135, 24, 0.8, 0.12)}
      {ring(152, 135, 16, 2, 0.55)}
      <g stroke="#fff" strokeWidth="2" strokeLinecap="round" opacity="0.65">
        <line x1="140" y1="135" x2="164" y2="135" />
        <line x1="152" y1="123" x2="152" y2="147" />
      </g>
    </svg>
  );
}
