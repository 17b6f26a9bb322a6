// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function ModelsSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="models">
      <div className="section-label">models</div>
      <h1 className="mt-2 font-display text-2xl">模型</h1>
    </div>
  );
}
