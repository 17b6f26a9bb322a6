// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function FeedbackSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="feedback">
      <div className="section-label">feedback</div>
      <h1 className="mt-2 font-display text-2xl">反馈</h1>
    </div>
  );
}
