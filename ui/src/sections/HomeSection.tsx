// Placeholder until this section's page lands.
import type { SectionProps } from "./types";

export default function HomeSection(_props: SectionProps) {
  return (
    <div className="p-8" data-section="home">
      <div className="section-label">home</div>
      <h1 className="mt-2 font-display text-2xl">首页</h1>
    </div>
  );
}
