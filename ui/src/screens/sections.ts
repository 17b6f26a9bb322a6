// The six sections of the main layout, in sidebar order.
import type { ComponentType } from "react";
import { BadgeDollarSign, Cpu, House, MessageSquare, Settings, User } from "lucide-react";
import type { LucideIcon } from "lucide-react";
import { sectionOffered, useShellStore } from "../stores/shell";
import type { SectionId } from "../stores/shell";
import type { SectionProps } from "../sections/types";
import HomeSection from "../sections/home/HomeSection";
import SettingsSection from "../sections/settings/SettingsSection";
import ModelsSection from "../sections/models/ModelsSection";
import EarningsSection from "../sections/earnings/EarningsSection";
import AccountSection from "../sections/account/AccountSection";
import FeedbackSection from "../sections/feedback/FeedbackSection";

export interface SectionEntry {
  id: SectionId;
  label: string;
  icon: LucideIcon;
  page: ComponentType<SectionProps>;
}

export const SECTIONS: readonly SectionEntry[] = [
  { id: "home", label: "首页", icon: House, page: HomeSection },
  { id: "settings", label: "设置", icon: Settings, page: SettingsSection },
  { id: "models", label: "模型", icon: Cpu, page: ModelsSection },
  { id: "earnings", label: "提现", icon: BadgeDollarSign, page: EarningsSection },
  { id: "account", label: "账户", icon: User, page: AccountSection },
  { id: "feedback", label: "反馈", icon: MessageSquare, page: FeedbackSection },
];

// The sections offered now: without the data folder, those that keep their files there are not.
export function useOfferedSections(): readonly SectionEntry[] {
  const refusal = useShellStore((s) => s.dataFolderRefusal);
  return SECTIONS.filter((s) => sectionOffered(s.id, refusal));
}

// The section shown: the one chosen when it is offered, else the first offered.
export function shownSection(offered: readonly SectionEntry[], section: SectionId): SectionEntry {
  return offered.find((s) => s.id === section) ?? offered[0];
}
