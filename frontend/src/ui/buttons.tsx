// The shared button styles. Every button forwards the usual attributes; a caller's class
// names come after the style's own.
import { forwardRef, type ButtonHTMLAttributes, type HTMLAttributes, type ReactNode } from "react";
import "./buttons.css";

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement>;
const cls = (...names: Array<string | undefined | false>) => names.filter(Boolean).join(" ");

type Dim = 40 | 50 | 60 | "muted";

interface TextButtonProps extends ButtonProps {
  variant?: "primary" | "secondary";
  size?: 24 | 26 | 28 | 30;
  dim?: Dim;
}

export const TextButton = forwardRef<HTMLButtonElement, TextButtonProps>(function TextButton(
  { variant = "secondary", size = 26, dim, className, type = "button", ...rest },
  ref,
) {
  const d = dim ?? (variant === "primary" ? 40 : 50);
  return (
    <button
      ref={ref}
      type={type}
      data-size={size}
      data-dim={d}
      className={cls("cx-btn", `cx-btn-${variant}`, className)}
      {...rest}
    />
  );
});

interface LinkButtonProps extends ButtonProps {
  tone?: "accent" | "quiet";
}
export const LinkButton = forwardRef<HTMLButtonElement, LinkButtonProps>(function LinkButton(
  { tone = "accent", className, type = "button", ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cls("cx-link", `cx-link-${tone}`, className)} {...rest} />;
});

interface LargeButtonProps extends ButtonProps {
  variant?: "secondary" | "primary" | "pending";
}
export const LargeButton = forwardRef<HTMLButtonElement, LargeButtonProps>(function LargeButton(
  { variant = "secondary", className, type = "button", ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cls("cx-large", `cx-large-${variant}`, className)} {...rest} />;
});

type IconButtonProps = Omit<ButtonProps, "children"> & {
  label: string;
  children: ReactNode;
} & (
    | { variant?: "chrome" }
    | { variant: "glyph"; tone?: "text-2" | "text-3" | "icon" }
    | { variant: "rail"; held?: "pointer" | "touch" | true; thumb?: boolean }
    | {
        variant: "square";
        size?: 22 | 24 | 28 | 32;
        tone?: "text-2" | "text-3" | "icon" | "inverse" | "float";
        noShrink?: boolean;
        bordered?: boolean;
        touch?: "touch" | "sm" | "sm-lg";
        hoverText?: boolean;
        transition?: boolean;
        dim?: 30 | 35 | 40 | "muted";
        noDisabledHover?: boolean;
      }
  );

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(props, ref) {
  const { label, className, type = "button" } = props;
  const data: Record<string, string | undefined> = {};
  let own: ButtonProps;
  let style = "cx-icon-chrome";
  switch (props.variant) {
    case "glyph": {
      const { variant: _v, tone = "icon", label: _l, className: _c, ...r } = props;
      style = "cx-icon-glyph";
      data["data-tone"] = tone;
      own = r;
      break;
    }
    case "rail": {
      const { variant: _v, held, thumb, label: _l, className: _c, ...r } = props;
      style = "cx-icon-rail";
      data["data-held"] = held === undefined ? undefined : String(held);
      data["data-thumb"] = thumb ? "" : undefined;
      own = r;
      break;
    }
    case "square": {
      const {
        variant: _v, size = 28, tone = "text-2", noShrink, bordered, touch, hoverText, transition, dim, noDisabledHover,
        label: _l, className: _c, ...r
      } = props;
      style = "cx-icon-square";
      Object.assign(data, {
        "data-size": String(size),
        "data-tone": tone,
        "data-no-shrink": noShrink ? "" : undefined,
        "data-bordered": bordered ? "" : undefined,
        "data-touch": touch,
        "data-hover-text": hoverText ? "" : undefined,
        "data-transition": transition ? "" : undefined,
        "data-dim": dim === undefined ? undefined : String(dim),
        "data-no-disabled-hover": noDisabledHover ? "" : undefined,
      });
      own = r;
      break;
    }
    default: {
      const { variant: _v, label: _l, className: _c, ...r } = props;
      own = r;
    }
  }
  return <button ref={ref} {...own} {...data} type={type} aria-label={label} className={cls("cx-icon-btn", style, className)} />;
});

export function Chip({ className, ...rest }: HTMLAttributes<HTMLSpanElement>) {
  return <span className={cls("cx-chip-el", className)} {...rest} />;
}
