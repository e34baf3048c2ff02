// A button whose first click arms it and whose second click acts; leaving it disarms it.
import { useState } from "react";
import { TextButton } from "./buttons";

interface TwoStepProps {
  idle?: string;
  armed?: string;
  busy?: string;
  busyNow?: boolean;
  title?: string;
  size?: 24 | 26 | 28 | 30;
  onConfirm: () => void;
}

export function TwoStepButton({ idle = "Remove", armed = "Confirm remove", busy = "Removing…", busyNow = false, title, size = 28, onConfirm }: TwoStepProps) {
  const [isArmed, setArmed] = useState(false);
  return (
    <TextButton
      size={size}
      title={title}
      disabled={busyNow}
      className={isArmed && !busyNow ? "cx-two-step-armed" : undefined}
      onBlur={() => setArmed(false)}
      onClick={() => {
        if (!isArmed) {
          setArmed(true);
          return;
        }
        setArmed(false);
        onConfirm();
      }}
    >
      {busyNow ? busy : isArmed ? armed : idle}
    </TextButton>
  );
}
