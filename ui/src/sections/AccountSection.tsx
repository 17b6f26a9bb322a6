// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function AccountSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="account">
      <div className="section-label">account</div>
      <h1 className="mt-2 font-display text-2xl">账户</h1>
    </div>
  );
}
