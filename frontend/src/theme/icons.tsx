// The page's icon set: 16 px square with a 1.8 stroke unless the caller sets a size.
import type { ComponentType, SVGProps } from "react";
import { PanelLeft, ChevronLeft, SquareArrowOutUpRight, ChevronDown, ChevronRight, Search, SquareTerminal, Settings, Archive, ChartColumn, Folder, File, Ellipsis, Pin, X, Plus, ArrowUp, ArrowDown, GripVertical, Check, TriangleAlert, LoaderCircle, Clock, PanelRight, CircleUser, CornerLeftUp, Mic, Pause, Reply, type LucideProps } from "lucide-react";

interface IconProps extends Omit<LucideProps, "ref"> {
  size?: number;
}

function make(Glyph: ComponentType<LucideProps>, name: string) {
  const Icon = ({ size = 16, strokeWidth = 1.8, ...rest }: IconProps) => (
    <Glyph size={size} strokeWidth={strokeWidth} aria-hidden={rest["aria-label"] ? undefined : true} {...rest} />
  );
  Icon.displayName = name;
  return Icon;
}

export const IconSidebar = make(PanelLeft, "IconSidebar");
export const IconBack = make(ChevronLeft, "IconBack");
export const IconExternal = make(SquareArrowOutUpRight, "IconExternal");
export const IconChevronDown = make(ChevronDown, "IconChevronDown");
export const IconChevronRight = make(ChevronRight, "IconChevronRight");
export const IconSearch = make(Search, "IconSearch");
export const IconTerminal = make(SquareTerminal, "IconTerminal");
export const IconSettings = make(Settings, "IconSettings");
export const IconArchive = make(Archive, "IconArchive");
export const IconUsage = make(ChartColumn, "IconUsage");
export const IconFolder = make(Folder, "IconFolder");
export const IconFile = make(File, "IconFile");
export const IconDots = make(Ellipsis, "IconDots");
export const IconPin = make(Pin, "IconPin");
export const IconClose = make(X, "IconClose");
export const IconPlus = make(Plus, "IconPlus");
export const IconArrowUp = make(ArrowUp, "IconArrowUp");
export const IconArrowDown = make(ArrowDown, "IconArrowDown");
export const IconGrip = make(GripVertical, "IconGrip");
export const IconCheck = make(Check, "IconCheck");
export const IconWarning = make(TriangleAlert, "IconWarning");
export const IconLoader = make(LoaderCircle, "IconLoader");
export const IconClock = make(Clock, "IconClock");
export const IconPanelRight = make(PanelRight, "IconPanelRight");
export const IconUser = make(CircleUser, "IconUser");
export const IconParent = make(CornerLeftUp, "IconParent");
export const IconMic = make(Mic, "IconMic");
export const IconPause = make(Pause, "IconPause");
export const IconReply = make(Reply, "IconReply");

/** A filled 10 × 10 square with 2 px corners, centred in a 24 unit box. */
export function IconStop({ size = 16, ...rest }: SVGProps<SVGSVGElement> & { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="currentColor" aria-hidden {...rest}>
      <rect x="7" y="7" width="10" height="10" rx="2" />
    </svg>
  );
}
