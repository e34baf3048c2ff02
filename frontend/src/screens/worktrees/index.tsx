// The Worktrees screen on demand, with an empty column of the screen's size while it loads.
import { lazy, Suspense } from "react";
import type { WorktreesScreenProps } from "./WorktreesScreen";

const Screen = lazy(() => import("./WorktreesScreen"));

export function LazyWorktreesScreen(props: WorktreesScreenProps) {
  return (
    <Suspense fallback={<div className="cx-m-column" />}>
      <Screen {...props} />
    </Suspense>
  );
}
