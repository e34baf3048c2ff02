// The options menu of a sidebar item: its "…" button, opened also by a right-click on the item
// (through the rail's view state, which holds the one open menu).
import type { ReactNode } from "react";
import { useStore } from "zustand";
import { IconDots } from "../../../theme/icons";
import { ActionMenu, type MenuAction } from "../../../ui/menu";
import { railView, setMenu } from "./railView";

export function RailMenu({ railKey, label, menuLabel, items, card }: {
  railKey: string;
  label: string;
  menuLabel: string;
  items: readonly MenuAction[];
  card?: ReactNode;
}) {
  const open = useStore(railView, (s) => s.menu === railKey);
  return <ActionMenu label={label} menuLabel={menuLabel} trigger={<IconDots size={13} />} items={items} card={card} open={open} onOpenChange={(o) => setMenu(o ? railKey : null)} />;
}
