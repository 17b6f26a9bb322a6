// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function EarningsSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="earnings">
      <div className="section-label">earnings</div>
      <h1 className="mt-2 font-display text-2xl">提现</h1>
    </div>
  );
}
