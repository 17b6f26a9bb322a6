// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function SettingsSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="settings">
      <div className="section-label">settings</div>
      <h1 className="mt-2 font-display text-2xl">设置</h1>
    </div>
  );
}
