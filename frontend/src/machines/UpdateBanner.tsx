// "Update ready" above the content once a client update is downloaded and installed.
import { useStore } from "zustand";
import { TextButton } from "../ui/buttons";
import { toast } from "../ui/toasts";
import { appUpdateStore, putOff, restartApp } from "./appUpdates";

export function UpdateBanner() {
  const status = useStore(appUpdateStore, (s) => s.status);
  const later = useStore(appUpdateStore, (s) => s.putOff);
  if (status.kind !== "ready" || later === status.version) return null;
  return (
    <div className="cx-m-banner" role="status">
      <span>Update ready (v{status.version})</span>
      <TextButton size={26} variant="primary" onClick={() => void restartApp().then((ok) => {
        if (!ok) toast("Couldn't restart — quit and reopen Palvenor to finish updating");
      })}>
        Restart to update
      </TextButton>
      <TextButton size={26} onClick={() => putOff(status.version)}>
        Later
      </TextButton>
    </div>
  );
}
