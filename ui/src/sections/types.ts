import type { Navigate } from "../stores/shell";

// What every section page receives from the page shell.
export interface SectionProps {
  navigate: Navigate;
}
